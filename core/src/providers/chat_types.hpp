#pragma once

#include "store/block.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

// The request and answer of one model call, shared by every provider client.
namespace tolvet::providers {

// One message of the conversation. The encoders treat "assistant" as the model's side and every
// other role as the user's side.
struct ChatMsg {
  std::string role;
  std::vector<Block> blocks;
  bool operator==(const ChatMsg&) const = default;
};

// One tool offered to a model: a fixed name and description of the tool catalogue, and the JSON
// Schema of the tool's input object.
struct ToolSpec {
  std::string name;
  std::string description;
  Json input_schema;
  bool operator==(const ToolSpec&) const = default;
};

// Receives each piece of visible answer text once, in order, as soon as it arrives. The caller owns
// the receiving side (typically the sending end of a channel): when nobody listens any more it drops
// the piece and returns, and the call goes on. It must not throw.
using DeltaSender = std::function<void(std::string)>;

// One model call's request. Built by the caller and lent to the client for the length of the call.
struct ChatRequest {
  // The model id with its routing prefix ("rehearsal", "ollama:...", "openai:...", "gpt-...", or a
  // bare Anthropic id).
  std::string model;
  std::string system;
  // The slug of the agent whose turn this is ("bookkeeper" for the bookkeeper's own call).
  std::string agent;
  std::vector<ChatMsg> messages;
  // Empty: no tools member is sent.
  std::vector<ToolSpec> tools;
  std::uint32_t max_tokens = 8000;
  // Sent only when present (for Anthropic, only to models without adaptive thinking).
  std::optional<double> temperature;
  // Effort for Anthropic models with adaptive thinking ("low" when absent).
  std::optional<std::string> effort;
  // When set, the answer is streamed and every piece of answer text goes here as it arrives; when
  // empty, the answer is requested in one piece.
  DeltaSender stream;
  // Cancels the call: a stop request ends a send or a stream read at once with an error.
  std::stop_token stop;
  // The data home's folder of attached files (`Paths::attachments_root`). A picture block's file is
  // read only when its real path lies inside it; empty: no picture is read.
  std::filesystem::path attachments;
};

// One model call's answer.
struct ChatResponse {
  // Text, tool_use and opaque blocks in the provider's order; opaque blocks go back unchanged on
  // the next call to the same provider.
  std::vector<Block> blocks;
  // As the provider gives it ("end_turn", "tool_use", an OpenAI finish reason, or empty).
  std::string stop_reason;
  // The model that really answered, only when it differs from the requested one.
  std::optional<std::string> served_model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  // How many "thinking_dropped" input transformations the API reported.
  std::uint64_t thinking_dropped = 0;
  bool operator==(const ChatResponse&) const = default;
};

}  // namespace tolvet::providers
