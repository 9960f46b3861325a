#pragma once

// Model answers for tests that script a provider: a plain text answer and a tool call.

#include "base/json.hpp"
#include "providers/chat_types.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace tolvet::testing {

// An answer of one text block that ends the turn.
inline providers::ChatResponse says(std::string text, std::uint64_t in = 100) {
  providers::ChatResponse r;
  r.blocks = {Block::Text{std::move(text)}};
  r.stop_reason = "end_turn";
  r.input_tokens = in;
  r.output_tokens = 10;
  return r;
}

// An answer that calls one tool (id "call_<name>"), after `text` when it is not empty.
inline providers::ChatResponse calls(std::string name, Json input, std::string text = "", std::uint64_t in = 100) {
  providers::ChatResponse r;
  if (!text.empty()) r.blocks.push_back(Block::Text{std::move(text)});
  r.blocks.push_back(Block::ToolUse{"call_" + name, std::move(name), std::move(input)});
  r.stop_reason = "tool_use";
  r.input_tokens = in;
  r.output_tokens = 10;
  return r;
}

}  // namespace tolvet::testing
