#pragma once

#include "net/http_client.hpp"
#include "providers/chat_types.hpp"
#include "pricing/provider_of.hpp"
#include "base/secret.hpp"
#include "settings/settings.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one chat operation of the system: a model id picks the provider, and the request goes to that
// provider's client unchanged.
namespace tolvet::providers {

// The clients a request can be routed to. `chat` without them uses the real ones; tests put in
// their own to see what each would be given.
struct Clients {
  std::function<ChatResponse(const http::Client&, const AnthropicCfg&, const ChatRequest&)> anthropic;
  // (client, base URL, key, model name to send, request, whether pictures may be sent)
  std::function<ChatResponse(const http::Client&, std::string_view, const std::optional<Secret>&, std::string_view,
                             const ChatRequest&, bool)>
      openai;
  std::function<ChatResponse(const ChatRequest&)> rehearsal;

  static Clients real();
};

// Answers one request through the provider of its model. Models of the coding-agent programs are
// refused before any network use ("{model} runs only as an agent, through Claude Code", "... the
// Codex CLI", "... the Gemini CLI"); the clients' errors pass up unchanged.
ChatResponse chat(const http::Client& http, const Settings& settings, const ChatRequest& req);
ChatResponse chat(const http::Client& http, const Settings& settings, const ChatRequest& req, const Clients& clients);

// Whether the model runs through an outside coding-agent program on the user's own plan.
bool is_account(std::string_view model);
// For such a model, the sentence that refuses it here: "{model} runs only as an agent, through
// Claude Code" (or "the Codex CLI", "the Gemini CLI"); nothing for any other model.
std::optional<std::string> refusal(std::string_view model);

// What `configured` asks about the coding-agent programs on this computer. An empty member answers
// "not found" or "not signed in".
struct AccountChecks {
  std::function<std::optional<std::filesystem::path>(std::string_view program, std::string_view env_var,
                                                     const std::vector<std::filesystem::path>& home_dirs)>
      find_cli;
  std::function<bool()> codex_signed_in;
  std::function<bool()> gemini_signed_in;
};

// Whether the model's provider can be used now. Sends nothing.
bool configured(const Settings& settings, std::string_view model, const AccountChecks& checks = {});

// Whether a server answers GET "{base_url}/api/tags" with a 2xx status within 800 ms. Never fails.
bool ollama_reachable(const http::Client& http, std::string_view base_url);

// The local model agents start on when the Ollama server has it, and the name Ollama lists it by.
inline constexpr std::string_view kOllamaStarter = "ollama:qwen3.6:35b-a3b";
inline constexpr std::string_view kOllamaStarterName = kOllamaStarter.substr(7);

// Whether the Ollama server at `base_url` has `model`: the same GET, answered with a 2xx status and
// {"models": [{"name": ..., "model": ...}, ...]} in which an entry's name or model is `model`, a name
// without a tag standing for its ":latest". At most `kOllamaListMax` bytes of the answer are read.
// Never fails: no answer, another status, a longer answer or one of another shape has no model.
inline constexpr std::size_t kOllamaListMax = 1u << 20;
bool ollama_lists(const http::Client& http, std::string_view base_url, std::string_view model);

}  // namespace tolvet::providers
