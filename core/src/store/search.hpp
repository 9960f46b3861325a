#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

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

// The most characters (Unicode scalar values) a substring search may look for.
inline constexpr std::size_t kMostSearchChars = 256;

// Refuses a search text of more than `kMostSearchChars` characters with "a search can look for at
// most 256 characters; try a shorter one".
void check_search_length(std::string_view text);

// Rows whose text is longer than this many characters are left out of the trigram indexes
// (`message_grams`, `note_grams`), and a search reads those few whole through the partial indexes
// `messages_large` and `library_large`. The schema writes the number into its SQL; a query writes
// it into its text too, never as a bound parameter, so that SQLite can use those partial indexes.
inline constexpr std::int64_t kMostGramChars = 32768;

// A query for the trigram indexes (`message_grams`, `note_grams`) that every text holding `text`
// matches: each distinct run of three characters of it, quoted, joined by " AND ". The index folds
// case, so it may match more than a substring search; the rows it finds are checked with
// `contains_text`. Empty when the text has fewer than three characters or is not valid UTF-8: the
// index cannot narrow such a search.
std::string gram_query(std::string_view text);

// A message longer than `kMostGramChars` is indexed in pieces (`message_pieces`, `piece_grams`): its
// text cut every `kPieceBytes` bytes, each piece running on `kPieceOverlapBytes` bytes into the
// next, so that any text a search may look for (at most 256 characters of at most 4 bytes) lies
// whole within one piece. Pieces begin and end on whole characters.
inline constexpr std::size_t kPieceBytes = 32768;
inline constexpr std::size_t kPieceOverlapBytes = 4 * kMostSearchChars;

// The pieces of `text`, in order (none for an empty text).
std::vector<std::string_view> text_pieces(std::string_view text);

// Whether `text` holds `needle` as LIKE '%needle%' finds it: ASCII letters compared without case,
// every other character exactly ("%", "_" and "\" are themselves). Linear in the two lengths.
bool contains_text(std::string_view text, std::string_view needle);

// The most bytes of a hit's text a search answers with, and how many of them come before the match
// in a longer text.
inline constexpr std::size_t kHitBytes = 1024;
inline constexpr std::size_t kHitLead = 40;

// What a search answers of a hit's text: the text itself up to `kHitBytes` bytes; of a longer one,
// `kHitBytes` bytes from a little before its first match of `needle` as `contains_text` finds it
// (from its start where there is none), on whole characters, with "…" where it was cut.
std::string hit_text(std::string_view text, std::string_view needle);

// `hit_text` of a long message's text read from its pieces (`text_pieces`) alone: `piece` the first
// of them that holds `needle`, `before` and `after` the pieces either side of it (nullopt where
// `piece` begins or ends the text). Equal to `hit_text` of the whole text, as the text's first match
// lies whole in the first piece that holds one. A match across the cut between two pieces lies in
// the bytes they share, so in both, and is cut from the earlier, whose stretch runs on into the
// piece after where it reaches past the earlier's end; a match that runs past the shared bytes lies
// in the later piece alone, and where it begins so close to that piece's start that its lead does
// not fit (the longest texts a search may look for), the lead comes from the piece before.
std::string piece_hit_text(std::optional<std::string_view> before, std::string_view piece,
                           std::optional<std::string_view> after, std::string_view needle);

// Makes `contains_text` callable from SQL on a connection as contains_text(text, needle): 1 or 0,
// NULL when either is NULL; and `text_pieces` as text_pieces(text): the pieces as a JSON array of
// strings, for json_each ("[]" for NULL); `hit_text` as hit_text(text, needle); and `piece_hit_text`
// as piece_hit_text(before, piece, after, needle), with NULL for a side that has no piece.
void add_search_functions(sqlite3* db);

}  // namespace tolvet::db
