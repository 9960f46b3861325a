/*
 * Sends a chat request to the client its model's provider calls for, and tells whether a provider
 * can be used. The choice hangs on the string pricing::provider_of gives for the model id; a
 * string matching no branch ends at the rehearsal client in chat and counts as configured. The
 * three agent programs are refused in chat, while configured looks for them through the caller's
 * AccountChecks. The two Ollama probes share one request and turn a throwing send into false.
 */
#include "providers/route.hpp"

#include "providers/anthropic.hpp"
#include "providers/json_read.hpp"
#include "providers/openai.hpp"
#include "providers/rehearsal.hpp"

namespace tolvet::providers {

namespace {

// The text after every leading copy of `prefix`.
std::string_view without_leading(std::string_view text, std::string_view prefix) {
  while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  // "openai:openai:x" comes out as "x", a view into the caller's text. Without the empty-prefix
  // test the loop would never end, since every text starts with an empty prefix.
  return text;
}

// The GET of an Ollama server's model list.
http::Request ollama_tags(std::string_view base_url) {
  http::Request req;
  // Takes the server's root: chat appends "/v1" to its Ollama base URL, but the model list lies
  // beside that path, not below it.
  req.url = http::trim_slashes(base_url) + "/api/tags";
  req.timeout = std::chrono::milliseconds(800);
  return req;
}

// An Ollama model name with its tag: ":latest" added when the last part of the name has none.
std::string with_tag(std::string_view name) {
  // Only the part after the last slash is searched, so a port is not taken for a tag:
  // "host:5000/m" becomes "host:5000/m:latest", while "team/m:7b" stays as it is.
  const std::size_t last = name.rfind('/');
  const std::string_view tail = last == std::string_view::npos ? name : name.substr(last + 1);
  std::string out(name);
  if (tail.find(':') == std::string_view::npos) out += ":latest";
  return out;
}

}  // namespace

Clients Clients::real() {
  Clients c;
  c.anthropic = [](const http::Client& http, const AnthropicCfg& cfg, const ChatRequest& req) {
    return anthropic::chat(http, cfg.base_url, cfg.api_key, req);
  };
  c.openai = [](const http::Client& http, std::string_view base_url, const std::optional<Secret>& key,
                std::string_view model, const ChatRequest& req, bool pictures) {
    return openai::chat(http, base_url, key, model, req, pictures);
  };
  c.rehearsal = [](const ChatRequest& req) { return rehearsal::chat(req); };
  return c;
}

bool is_account(std::string_view model) {
  auto p = pricing::provider_of(model);
  // refusal and configured name the same three providers. One missing from refusal would be
  // answered by the rehearsal client in chat.
  return p == "claude-code" || p == "chatgpt" || p == "gemini";
}

std::optional<std::string> refusal(std::string_view model) {
  const std::string provider = pricing::provider_of(model);
  const std::string id(model);
  if (provider == "claude-code") return id + " runs only as an agent, through Claude Code";
  if (provider == "chatgpt") return id + " runs only as an agent, through the Codex CLI";
  if (provider == "gemini") return id + " runs only as an agent, through the Gemini CLI";
  return std::nullopt;
}

ChatResponse chat(const http::Client& http, const Settings& settings, const ChatRequest& req) {
  return chat(http, settings, req, Clients::real());
}

ChatResponse chat(const http::Client& http, const Settings& settings, const ChatRequest& req, const Clients& clients) {
  const std::string provider = pricing::provider_of(req.model);
  if (provider == "anthropic") return clients.anthropic(http, settings.anthropic, req);
  if (provider == "openai")
    return clients.openai(http, settings.openai.base_url, settings.openai.api_key,
                          without_leading(req.model, "openai:"), req, true);
  if (provider == "ollama") {
    // Kept in a local because the client receives the base URL as a view.
    std::string base = http::trim_slashes(settings.ollama.base_url) + "/v1";
    return clients.openai(http, base, std::nullopt, without_leading(req.model, "ollama:"), req, false);
  }
  // Has to come before the rehearsal call, which takes whatever provider is left.
  if (auto refused = refusal(req.model)) throw Error(*refused);
  return clients.rehearsal(req);
}

bool configured(const Settings& settings, std::string_view model, const AccountChecks& checks) {
  const std::string provider = pricing::provider_of(model);
  auto found = [&](std::string_view program, std::string_view env_var, std::vector<std::filesystem::path> dirs) {
    // Calling an empty std::function throws, so the member is tested first; the sign-in checks
    // below do the same.
    return checks.find_cli && checks.find_cli(program, env_var, dirs).has_value();
  };
  if (provider == "anthropic") return settings.anthropic.api_key.has_value();
  if (provider == "openai") return settings.openai.api_key.has_value();
  // Finding the program is enough here; the other two must also report a sign-in.
  if (provider == "claude-code") return found("claude", "TOLVET_CLAUDE", {".claude/local"});
  if (provider == "chatgpt")
    return found("codex", "TOLVET_CODEX", {}) && checks.codex_signed_in && checks.codex_signed_in();
  if (provider == "gemini")
    return found("gemini", "TOLVET_GEMINI", {}) && checks.gemini_signed_in && checks.gemini_signed_in();
  // Ollama counts as configured even when no server is running; ollama_reachable answers that.
  return true;  // ollama, rehearsal
}

bool ollama_reachable(const http::Client& http, std::string_view base_url) {
  // Only the status matters: the body is left unread.
  http::Stream status_only{[](const http::Response&) { return true; }, [](std::string_view) { return false; }};
  try {
    return http.send(ollama_tags(base_url), status_only).ok();
  } catch (...) {
    return false;
  }
}

bool ollama_lists(const http::Client& http, std::string_view base_url, std::string_view model) {
  std::string body;
  bool whole = true;
  http::Stream bounded;
  bounded.wants_stream = [](const http::Response&) { return true; };
  bounded.on_chunk = [&](std::string_view chunk) {
    // body never exceeds the limit, so the subtraction can't wrap. With 1,048,000 bytes held, 576
    // more fit and a chunk of 577 is refused whole.
    if (chunk.size() > kOllamaListMax - body.size()) return whole = false;
    body.append(chunk);
    return true;
  };
  try {
    // The status says nothing about a body that was cut short, so whole is checked too.
    if (!http.send(ollama_tags(base_url), bounded).ok() || !whole) return false;
  } catch (...) {
    return false;
  }
  const std::optional<Json> answer = json::try_parse(body);
  if (!answer) return false;
  const Json& models = json_read::at(*answer, "models");
  if (!models.is_array()) return false;
  // Both sides get a tag before comparing: "m" matches a listed "m:latest" but not "m:7b". An
  // "ollama:" prefix is not removed here, and its colon would pass for a tag.
  const std::string wanted = with_tag(model);
  for (const Json& entry : models)
    for (const char* member : {"name", "model"})
      if (const std::string* listed = json_read::text(json_read::at(entry, member)); listed && with_tag(*listed) == wanted)
        return true;
  return false;
}

}  // namespace tolvet::providers
