#pragma once

#include "base/json.hpp"
#include "providers/chat_types.hpp"
#include "providers/stream_buffer.hpp"
#include "providers/stream_event.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Streamed Anthropic Messages answers: server-sent events back into the one message the same
// request would have returned unstreamed.
namespace tolvet::providers::anthropic {

class Assembler {
 public:
  // Block indexes past this are ignored rather than growing the list.
  static constexpr std::uint64_t kMaxBlocks = 4096;

  // Applies one parsed event; gives the piece of visible answer text it carried, if any.
  std::optional<std::string> event(const Json& ev);
  // Applies a "content_block_delta" of the type "text_delta", "thinking_delta" or
  // "input_json_delta" to the block at `index`; `piece` is the delta's text, null when it is none.
  std::optional<std::string> delta(std::optional<std::uint64_t> index, std::string_view type, std::string* piece);
  // The assembled message: a JSON object whose "content" lists the blocks in index order.
  Json finish() &&;

 private:
  std::vector<Json> blocks_;
  Json message_;
  std::map<std::uint64_t, std::string> partial_;
};

// Reads the bytes of one streamed answer: cuts them into events at blank lines, parses their
// "data:" lines, stops at an "error" event, and hands the rest to an `Assembler`, passing answer
// text on to the sender.
class StreamReader {
 public:
  explicit StreamReader(const DeltaSender* sender = nullptr) : sender_(sender) {}

  // Feeds a piece of the body as it came; false once a stream error arrived (stop reading).
  bool feed(std::string_view bytes);
  // The "error" event the stream ended with, if any.
  const std::optional<Json>& error() const { return error_; }
  // Whether any answer text came.
  bool produced_text() const { return produced_text_; }
  Json finish() && { return std::move(assembler_).finish(); }

 private:
  // Applies one "data:" payload; false when it was an "error" event.
  bool data(std::string_view payload);

  const DeltaSender* sender_;
  StreamBuffer buffer_;
  EventScan scan_{{"type"}, {"index"}, {"delta"}, {"delta", "type"}, {"delta", "text"}, {"delta", "thinking"},
                  {"delta", "partial_json"}};
  Assembler assembler_;
  std::optional<Json> error_;
  bool produced_text_ = false;
};

}  // namespace tolvet::providers::anthropic
