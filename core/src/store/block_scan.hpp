#pragma once

#include "store/block.hpp"

#include <optional>
#include <string_view>
#include <vector>

// The quick reading of stored block lists. Lists as the store writes them (and most others) are
// read straight into blocks; anything unusual is declined and read by the general reader.
namespace tolvet::blocks {

// The list read directly, or nullopt when the text is not of the plain shapes this reader takes:
// then `parse` gives the answer (a list or its error). Whenever this gives a list it equals what
// `parse` gives for the same text, down to the kind of each number.
std::optional<std::vector<Block>> scan(std::string_view text);

// The general reader behind `blocks_from_text`: the text parsed whole, every rule checked.
std::vector<Block> parse(std::string_view text);

}  // namespace tolvet::blocks
