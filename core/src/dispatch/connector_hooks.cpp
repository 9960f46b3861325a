/*
 * Carries agents' connector calls out to the services and hands the engine the functions for it as
 * hooks. A read goes out at once: read joins the path to the base address, authorizes the request
 * and turns a refusal into a reply. A write takes two steps: plan_write checks the action and
 * returns the request as JSON with nothing sent, and send later rebuilds the request from such
 * JSON and performs it. Both senders take the broker settings from engine_broker and scrub the
 * response body before returning it.
 */
#include "dispatch/connector_hooks.hpp"

#include "base/text.hpp"
#include "connectors/authorize.hpp"
#include "connectors/client.hpp"
#include "connectors/guards.hpp"
#include "connectors/join.hpp"
#include "connectors/logins.hpp"
#include "connectors/presets.hpp"
#include "connectors/writes.hpp"
#include "pricing/model.hpp"
#include "tools/web.hpp"

#include <fmt/format.h>
#include <strings.h>

namespace tolvet::dispatch {

namespace {

std::variant<PlannedWrite, std::string> plan_write(const Tolvet& t, const std::string& name, const std::string& base,
                                                   const std::string& action, const Json& params) {
  // The checks run in order: action name, write access, parameters, address. A failed check
  // returns a sentence for the agent instead of a plan, so the caller has to look at which
  // alternative the variant holds.
  const connectors::WriteAction* w = connectors::write_action(name, action);
  if (!w) {
    std::string names;
    for (const auto* a : connectors::write_actions(name)) names += (names.empty() ? "" : ", ") + a->name;
    return fmt::format("no action called {}; {}", action,
                       names.empty() ? fmt::format("{} has no write actions", name)
                                     : fmt::format("{} can: {}", name, names));
  }
  if (!connectors::can_write(t.paths().home, name))
    return fmt::format("{} has no write access yet; ask the human to add it in Settings → Connectors", name);
  connectors::WriteRequest request;
  try {
    request = w->request(params);
  } catch (const Error& e) {
    std::string takes;
    // Lists what the action accepts, so the agent can correct its call: parameters a and b with
    // help texts x and y become "a (x), b (y)".
    for (const auto& [param, help] : w->params) takes += fmt::format("{}{} ({})", takes.empty() ? "" : ", ", param, help);
    return fmt::format("{}. {} {} takes: {}", e.text(), name, action, takes);
  }
  std::string url;
  try {
    url = connectors::join(base, request.path).url;
  } catch (const Error& e) {
    return e.text();
  }
  return PlannedWrite{w->summary, connectors::to_json(request), std::move(url)};
}

// An HTTP method: one token of RFC 9110's characters.
bool valid_method(std::string_view m) {
  // The loop below would pass an empty string, so it is refused first.
  if (m.empty()) return false;
  // "PATCH" passes, while "GET /x" fails at the space, so a method can't bring further parts into
  // the request line.
  for (char c : m)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return false;
  return true;
}

// The two flags of the reply say whether it is an error and whether a request was sent. A refused
// path or a failed authorization gives true, false; a 404 from the service gives true, true.
ConnectorReply read(const Tolvet& engine, const AgentRow&, const std::string& name, const std::string& base,
                    const std::string& path, const std::optional<Json>& body) {
  // engine_broker takes a non-const Tolvet, so this works on a copy.
  Tolvet t = engine;
  const connectors::Preset* preset = connectors::preset(name);
  if (preset && text::trim(path) == "/")
    return {fmt::format("{} at {}. Try: {}", preset->title, base, preset->example), false, false};
  http::Request req;
  try {
    // The guard judges the path as it goes out, not as the agent wrote it.
    const connectors::Joined joined = connectors::join(base, path);
    req.url = joined.url;
    // A body makes the read a POST, which has to pass read_post_allowed for this connector and the
    // joined path before it is built. Without a body the request keeps its default method.
    if (body) {
      connectors::read_post_allowed(name, joined.path, *body);
      req.method = "POST";
      req.headers.push_back({"content-type", "application/json"});
      req.body = body->dump();
    }
  } catch (const Error& e) {
    return {e.text(), true, false};
  }
  connectors::Authorized authorized;
  try {
    authorized = connectors::authorize(std::move(req), t.paths().home, name, engine_broker(t));
  } catch (const Error& e) {
    return {e.text(), true, false};
  }
  // Looked for after authorize, which may have set its own accept header; the default is added
  // only when there is none. The length test keeps names such as "accept-language" from matching.
  bool has_accept = false;
  for (const auto& h : authorized.request.headers)
    if (h.name.size() == 6 && strncasecmp(h.name.c_str(), "accept", 6) == 0) has_accept = true;
  if (!has_accept) authorized.request.headers.push_back({"accept", "application/json, text/plain;q=0.9"});
  authorized.request.headers.push_back({"user-agent", std::string(tools::kWebUserAgent)});
  authorized.request.timeout = std::chrono::seconds(20);
  http::Response res = connectors::client().send(authorized.request);
  // Scrubbing comes before clipping, so that scrub sees the whole body and not one cut off in the
  // middle of something it should find.
  const std::string shown = model::clip(authorized.scrub(res.body), 6000);
  return {fmt::format("{} {}\n\n{}", res.status, path, shown), !res.ok(), true};
}

// Unlike read, this reports a refusal by throwing, and it returns the scrubbed body at full
// length.
std::pair<long, std::string> send(const Tolvet& engine, const std::string& name, const std::string& base,
                                  const Json& held) {
  Tolvet t = engine;
  const connectors::WriteRequest write = connectors::WriteRequest::from_json(held);
  http::Request req;
  req.url = connectors::join(base, write.path).url;
  // The method comes from held JSON rather than straight from a write action, so its form is
  // checked again before use.
  if (!valid_method(write.method)) throw Error("that isn't an HTTP method");
  req.method = write.method;
  if (!write.body.is_null()) {
    req.headers.push_back({"content-type", "application/json"});
    req.body = write.body.dump();
  }
  req.headers.push_back({"user-agent", "Wendle"});
  req.timeout = std::chrono::seconds(20);
  connectors::Authorized authorized = connectors::authorize_write(std::move(req), t.paths().home, name, engine_broker(t));
  http::Response res = connectors::client().send(authorized.request);
  return {res.status, authorized.scrub(res.body)};
}

}  // namespace

void fill_connector_hooks(EngineHooks& h) {
  h.connector_view = [](const Tolvet& t, const std::string& name, const std::string& base_url) {
    return connectors::to_json(connectors::ConnectorView::make(t.paths().home, name, base_url));
  };
  h.connector_plan_write = plan_write;
  h.connector_read = read;
  h.connector_send = send;
}

std::optional<oauth::Broker> engine_broker(Tolvet& t) {
  auto b = t.broker();
  if (!b) return std::nullopt;
  oauth::Broker out{b->first, Secret(b->second)};
  // Secret has been built from the string by now, so the plain copy is wiped. OPENSSL_cleanse is
  // used because a compiler may drop an ordinary memset on memory that isn't read again.
  OPENSSL_cleanse(b->second.data(), b->second.size());
  return out;
}

}  // namespace tolvet::dispatch
