#pragma once

#include "net/http_client.hpp"
#include "base/json.hpp"
#include "providers/chat_types.hpp"
#include "base/secret.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The Anthropic Messages API client.
namespace tolvet::providers::anthropic {

// Waits between attempts; returns early when the token asks to stop. Tests pass one that records
// the waits instead of sleeping.
using Pause = std::function<void(std::chrono::milliseconds, std::stop_token)>;

// Sleeps for the duration, or until the token asks to stop.
void real_pause(std::chrono::milliseconds how_long, std::stop_token stop);

// Answers one request through "{base_url}/v1/messages": streamed when the request has a sender,
// retried on overload and server errors (at most three requests in all), the beta features dropped
// for the rest of the process once the API refuses them. Throws `Error`: "no Anthropic API key; add
// one to settings.toml", "Anthropic {status}: {message}", "Anthropic stream: {message}", "the model
// declined this request ({category})", or the HTTP client's error.
ChatResponse chat(const http::Client& http, std::string_view base_url, const std::optional<Secret>& api_key,
                  const ChatRequest& req, const Pause& pause = real_pause);
// The same with the `anthropic` settings table.
ChatResponse chat(const http::Client& http, const AnthropicCfg& cfg, const ChatRequest& req,
                  const Pause& pause = real_pause);

// The "messages" member: old pictures noted as text, consecutive roles combined, blocks encoded.
Json to_wire(const ChatRequest& req);

// Whether the model gets adaptive thinking.
bool thinking_capable(std::string_view model);

// Removes the members that the beta features need ("fallbacks", the thinking "block_binding") and
// empties the beta list.
void strip_betas(Json& body, std::vector<std::string>& betas);

// Whether the API has refused the beta features in this process.
bool betas_rejected();
// Forgets that refusal (tests only).
void forget_betas_rejected();

// The answer's message object as a `ChatResponse` for the requested model.
ChatResponse read_message(const Json& msg, std::string_view requested_model);

}  // namespace tolvet::providers::anthropic
