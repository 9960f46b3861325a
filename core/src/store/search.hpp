#pragma once

#include <string>
#include <string_view>

// Turning outside text into search expressions that can only ever match, never command.
namespace tolvet::db {

// A LIKE pattern (for `ESCAPE '\'`) that finds `text` anywhere as it stands: "\" is escaped
// first, then "%" and "_", and the whole is wrapped in "%".
std::string like_contains(std::string_view text);

// A safe FTS5 query for any text: the text is split at every character that is not a Unicode
// letter or number, pieces shorter than two bytes are dropped, and each remaining piece is
// lower-cased and written as a quoted prefix ("piece"*), the pieces joined by " OR ". Empty when
// no piece is left.
std::string fts_query(std::string_view text);

}  // namespace tolvet::db
