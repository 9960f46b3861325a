/*
 * Prepares a conversation for sending: finds the newest pictures, puts a note in place of older
 * ones, joins neighbouring messages of one role and encodes picture files. The messages passed in
 * are left as they were. Positions from visuals_kept are plain indexes, so they fit only the list
 * they were counted on, not one that merged has rearranged.
 */
#include "providers/wire_helpers.hpp"
#include "files/stream.hpp"

#include "base/paths.hpp"

#include "crypto/crypto.hpp"

#include <fmt/format.h>

#include <deque>
#include <iterator>

namespace tolvet::providers {

namespace {
constexpr std::size_t kVisualsKept = 20;
}

std::set<BlockPos> visuals_kept(const std::vector<ChatMsg>& messages) {
  std::deque<BlockPos> last;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    for (std::size_t b = 0; b < messages[m].blocks.size(); ++b) {
      if (!messages[m].blocks[b].as<Block::Image>()) continue;
      last.emplace_back(m, b);
      // Dropping from the front leaves the newest: of 23 pictures, the first three go.
      if (last.size() > kVisualsKept) last.pop_front();
    }
  }
  return {last.begin(), last.end()};
}

std::vector<ChatMsg> with_old_visuals_noted(const std::vector<ChatMsg>& messages) {
  const auto kept = visuals_kept(messages);
  std::vector<ChatMsg> out = messages;
  for (std::size_t m = 0; m < out.size(); ++m) {
    for (std::size_t b = 0; b < out[m].blocks.size(); ++b) {
      const auto* img = out[m].blocks[b].as<Block::Image>();
      // One block replaces one block, so the remaining positions in kept still hold.
      if (img && !kept.count({m, b}))
        out[m].blocks[b] = Block::Text{fmt::format("[{} was shown earlier in this chat]", img->name)};
    }
  }
  return out;
}

std::vector<ChatMsg> merged(const std::vector<ChatMsg>& messages) {
  std::vector<ChatMsg> out;
  for (const auto& msg : messages) {
    if (out.empty() || out.back().role != msg.role) {
      out.push_back(msg);
      continue;
    }
    std::vector<Block> results, others;
    const auto split = [&](const std::vector<Block>& blocks) {
      for (const auto& b : blocks) (b.as<Block::ToolResult>() ? results : others).push_back(b);
    };
    // The earlier message goes first, which keeps the order within each group: text a, result 1
    // followed by result 2, text b gives result 1, result 2, a, b.
    split(out.back().blocks);
    split(msg.blocks);
    results.insert(results.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    out.back().blocks = std::move(results);
  }
  return out;
}

std::optional<std::string> image_b64(const std::filesystem::path& given, const std::filesystem::path& root) {
  // A stored block may name any file (a restored archive or a loaded save wrote it): only the
  // attachments of this data home are read.
  const auto real = real_path_inside(given, root);
  if (!real) return std::nullopt;
  // From here on the resolved path is used, the one compared with root, not the path given.
  const std::filesystem::path& path = *real;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  // No picture a model takes comes near this; a larger file is treated as unreadable rather than
  // read whole into memory on every call.
  constexpr std::uintmax_t kLargest = 20u << 20;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kLargest) return std::nullopt;
  platform::InFile in(path);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read that broke off must not pass as a complete picture.
  if (in.bad()) return std::nullopt;
  return crypto::base64_encode(bytes);
}

}  // namespace tolvet::providers
