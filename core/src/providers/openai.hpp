#pragma once

#include "net/http_client.hpp"
#include "base/json.hpp"
#include "providers/chat_types.hpp"
#include "providers/stream_buffer.hpp"
#include "providers/stream_event.hpp"
#include "base/secret.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The OpenAI-compatible Chat Completions client (OpenAI itself and a local Ollama server).
namespace tolvet::providers::openai {

// What a streamed answer has told so far.
struct Chunks {
  struct Call {
    std::string id;
    std::string name;
    std::string arguments;
  };
  // Tool call indexes past this are ignored rather than growing the map.
  static constexpr std::uint64_t kMaxCalls = 4096;

  std::string text;
  std::optional<std::string> finish_reason;
  Json usage;
  std::map<std::uint64_t, Call> calls;
  bool in_think = false;

  // Applies one parsed stream chunk; gives the piece of visible answer text it carried, if any.
  std::optional<std::string> chunk(const Json& c);
  // Applies a non-empty piece of answer text (hiding "<think>" spans from what is shown).
  std::optional<std::string> content(std::string piece);
  // The answer in the shape of an unstreamed completion.
  Json finish() &&;
};

// Reads the bytes of one streamed answer line by line: "data:" lines are parsed and given to
// `Chunks`, visible text goes to the sender, and "[DONE]" ends the reading.
class StreamReader {
 public:
  explicit StreamReader(const DeltaSender* sender = nullptr) : sender_(sender) {}
  // Feeds a piece of the body as it came; false once "[DONE]" was read.
  bool feed(std::string_view bytes);
  Json finish() && { return std::move(chunks_).finish(); }

 private:
  const DeltaSender* sender_;
  StreamBuffer buffer_;
  Chunks chunks_;
  EventScan scan_{{"usage"}, {"choices", std::size_t{0}, "finish_reason"}, {"choices", std::size_t{0}, "delta", "content"},
                  {"choices", std::size_t{0}, "delta", "tool_calls"}};
  bool done_ = false;
};

// Answers one request through "{base_url}/chat/completions" with `model` as the model name,
// streamed when the request has a sender. No retry. Throws `Error`: "{base_url} {status}:
// {message}" or the HTTP client's error (a key is sent only over https or to this computer).
ChatResponse chat(const http::Client& http, std::string_view base_url, const std::optional<Secret>& api_key,
                  std::string_view model, const ChatRequest& req, bool pictures);

// The "messages" member: the system message, then the conversation in the wire form.
Json to_wire(const ChatRequest& req, bool pictures);

// The text without "<think>...</think>" spans, trimmed.
std::string strip_think(std::string_view text);

// A completion document (streamed or not) as a `ChatResponse`.
ChatResponse read_completion(const Json& completion);

}  // namespace tolvet::providers::openai
