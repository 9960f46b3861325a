#pragma once

#include "providers/chat_types.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// What both wire encoders share: which pictures are still sent, how consecutive messages of one
// role are combined, and a picture file as base64 text.
namespace tolvet::providers {

// A block's place in the conversation: message index, block index.
using BlockPos = std::pair<std::size_t, std::size_t>;

// The positions of the 20 newest image blocks (PDFs included).
std::set<BlockPos> visuals_kept(const std::vector<ChatMsg>& messages);

// Copies of the messages in which every image block not kept is replaced by the text
// "[{name} was shown earlier in this chat]".
std::vector<ChatMsg> with_old_visuals_noted(const std::vector<ChatMsg>& messages);

// Consecutive messages of one role combined into one, tool results first, order kept within each
// group. A message left alone keeps its order.
std::vector<ChatMsg> merged(const std::vector<ChatMsg>& messages);

// The file as standard base64 with padding, or nothing when it can't be read, is above 20 MiB, or
// its real path does not lie inside `root` (the data home's attachments folder).
std::optional<std::string> image_b64(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tolvet::providers
