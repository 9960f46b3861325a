/*
 * Splits a notice's targets into phone-app and browser ones and delivers to each group by its own
 * route. App targets go to the relay in one request, whose reply carries a count and the tokens
 * that are gone; browser targets each get their own encrypted message, authorised with the key
 * kept in the data home. Both routes clear a dead subscription through the same helper. Delivery
 * failures are collected while the remaining targets are tried, and one is thrown at the end only
 * if nothing was counted as sent.
 */
#include "notify/send.hpp"

#include "cloud/service.hpp"
#include "crypto/push.hpp"
#include "net/http_client.hpp"
#include "pricing/model.hpp"
#include "base/utf8.hpp"
#include "tools/web.hpp"

#include <cstdio>
#include <optional>

namespace tolvet::notify {

namespace {

constexpr std::size_t kRefusalRead = 4096;  // bytes of a refusal's body read at most

std::filesystem::path key_file(const Tolvet& t) { return t.paths().home / "push-key"; }

// Clears a subscription that is gone; its own failure is ignored.
void clear_gone(const Tolvet& t, std::int64_t device_id) {
  // Clearing is best effort: an exception from here would make a gone subscription look like a
  // failed delivery. The event below is outside the try and is emitted either way.
  try {
    t.db()->device_set_push(device_id, std::nullopt);
  } catch (const std::exception&) {
  }
  t.emit(ev::Devices{});
}

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

Error as_error(const std::exception& e) {
  // The cast keeps whatever an Error holds besides its what() text; other exceptions are reduced
  // to that text.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

// A subscription key as received: trailing "=" dropped, then URL-safe base64.
std::string key_bytes(std::string text, const char* what) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) throw Error(what, {"not URL-safe base64"});
  return *bytes;
}

http::Client web_push_client(const Tolvet& t) {
  http::Client::Options o;
  o.timeout = kWebPushTimeout;
  // The endpoint was supplied by the phone, so unless a hook replaces the test, an address counts
  // as reachable only if tools::public_ip accepts it.
  o.reachable = t.hooks().push_reachable ? t.hooks().push_reachable
                                         : [](const std::string& a) { return tools::public_ip(a); };
  o.ca_pem = t.hooks().push_ca_pem;
  return http::Client(o);
}

// One Web Push delivery: true when the push service accepted it, false when the subscription is
// gone (and now cleared).
bool web_push(const Tolvet& t, const http::Client& client, const push::Vapid& vapid, const std::string& subj,
              const PushTarget& target, const std::string& text) {
  const std::string p256dh = key_bytes(target.p256dh, "p256dh");
  const std::string auth = key_bytes(target.auth, "auth");
  // Encryption adds 86 + 1 + 16 = 103 bytes, so a text of 3993 bytes fills the 4096 exactly and
  // one of 3994 is refused here.
  if (text.size() > kPayloadMax)
    throw Error("the notice is too long for one push message (" + std::to_string(text.size()) + " bytes)");
  const std::string body = push::encrypt(text, p256dh, auth);

  http::Request req;
  req.method = "POST";
  req.url = target.endpoint;
  // TTL is in seconds: the push service may hold the message for one day while the phone is out of
  // reach.
  req.headers = {{"TTL", "86400"},
                 {"Urgency", "high"},
                 {"Content-Encoding", "aes128gcm"},
                 {"Content-Type", "application/octet-stream"}};
  // The authorization is computed from the endpoint, so it is made anew for each target and cannot
  // be shared between them.
  req.secret_headers.emplace_back("Authorization", Secret(vapid.authorization(target.endpoint, subj)));
  req.body = body;
  req.timeout = kWebPushTimeout;

  // Only the beginning of a refusal's body is read.
  std::string head;
  http::Stream bounded;
  bounded.wants_stream = [](const http::Response&) { return true; };
  bounded.on_chunk = [&head](std::string_view chunk) {
    // `head` never grows past kRefusalRead, so the subtraction cannot wrap. With 4000 bytes held,
    // a chunk of 500 adds only 96, and the full buffer then makes the callback return false.
    head.append(chunk.substr(0, kRefusalRead - head.size()));
    return head.size() < kRefusalRead;
  };
  const http::Response r = client.send(req, bounded);
  if (r.ok()) return true;
  // These two statuses mean the subscription no longer exists. Any other refusal may pass, so it
  // throws and leaves the subscription stored.
  if (r.status == 404 || r.status == 410) {
    clear_gone(t, target.device_id);
    return false;
  }
  // The cut at 4096 bytes can fall inside a character, so the text goes through utf8::lossy before
  // it is clipped by characters.
  throw Error("push service said " + std::to_string(r.status) + ": " +
              model::clip(utf8::lossy(head), kRefusalShown));
}

}  // namespace

std::string public_key(const Tolvet& t) { return push::Vapid::load_or_create(key_file(t)).public_key(); }

std::string subject(const Settings& s) {
  if (s.phone.public_url.starts_with("https://")) return s.phone.public_url;
  return kContact;
}

bool is_app_target(const PushTarget& target) { return target.endpoint.starts_with("apns"); }

std::string app_token(const std::string& endpoint) {
  std::string_view e = endpoint;
  // The development prefix is taken off once, the plain one as often as it is repeated:
  // "apns:apns:ab12" gives "ab12". An endpoint with neither prefix comes back unchanged.
  if (e.starts_with("apns-dev:")) return std::string(e.substr(9));
  while (e.starts_with("apns:")) e.remove_prefix(5);
  return std::string(e);
}

std::int64_t push_apns(const Tolvet& engine, const std::vector<PushTarget>& targets, const Payload& payload) {
  Tolvet t = engine;
  const Settings s = t.settings();
  if (s.cloud.tunnel_token.empty())
    throw Error("iPhone app notifications need a Wendle phone address (SETTINGS → Phones)");

  Json to = Json::array();
  // Removing the prefix loses the difference between the two kinds of token, so `sandbox` carries
  // it to the relay.
  for (const auto& target : targets)
    to.push_back({{"token", app_token(target.endpoint)}, {"sandbox", target.endpoint.starts_with("apns-dev:")}});
  Json body = {{"to", std::move(to)},
               {"title", payload.title},
               {"body", payload.body},
               {"url", payload.url},
               {"tag", payload.tag},
               {"group", json::opt(payload.group)}};

  http::Request req;
  req.method = "POST";
  req.url = cloud::url(s, "/v1/push");
  req.headers = {{"Content-Type", "application/json"}};
  req.secret_headers.emplace_back("Authorization", http::bearer(s.cloud.secret));
  req.body = json::dump(body);
  req.timeout = kRelayTimeout;
  const http::Response r = cloud::send(t, req);
  // Read before the status is checked, because a refusal's error text and a success's counts both
  // come from this body.
  const Json reply = cloud::body_json(r);
  if (!r.ok()) {
    const bool has_text = reply.is_object() && reply.contains("error") && reply["error"].is_string();
    throw Error("push relay: " + (has_text ? reply["error"].get<std::string>() : std::string("refused")));
  }

  // Only a token that matches exactly is cleared: a part of one names no phone.
  if (reply.is_object() && reply.contains("gone") && reply["gone"].is_array()) {
    // Each entry in `gone` clears the first matching target not yet cleared. If two devices share
    // a token, one entry clears the first and a second entry clears the other.
    std::vector<bool> cleared(targets.size(), false);
    for (const auto& gone : reply["gone"]) {
      if (!gone.is_string() || gone.get<std::string>().empty()) continue;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        if (cleared[i] || app_token(targets[i].endpoint) != gone.get<std::string>()) continue;
        cleared[i] = true;
        clear_gone(t, targets[i].device_id);
        break;
      }
    }
  }
  if (reply.is_object() && reply.contains("sent")) {
    const Json& sent = reply["sent"];
    // The JSON library keeps unsigned and signed integers apart, so both forms are accepted; a
    // negative, fractional or missing count falls through to 0.
    if (sent.is_number_unsigned()) return static_cast<std::int64_t>(sent.get<std::uint64_t>());
    if (sent.is_number_integer() && sent.get<std::int64_t>() >= 0) return sent.get<std::int64_t>();
  }
  return 0;
}

std::int64_t push_to(const Tolvet& engine, const std::vector<PushTarget>& targets, const Payload& payload) {
  Tolvet t = engine;
  std::vector<PushTarget> app, web;
  for (const auto& target : targets) (is_app_target(target) ? app : web).push_back(target);

  std::int64_t sent = 0;
  std::optional<Error> relay_failure, web_failure;
  // A relay failure is kept rather than thrown, so the browser targets below still get their turn.
  if (!app.empty()) {
    try {
      sent += push_apns(t, app, payload);
    } catch (const std::exception& e) {
      say("[push] iPhone app: " + error_text(e));
      relay_failure = as_error(e);
    }
  }
  if (!web.empty()) {
    // Key, subject, text and client are made once and shared by all browser deliveries. An
    // exception here is no single device's failure and leaves push_to directly.
    const push::Vapid vapid = push::Vapid::load_or_create(key_file(t));
    const std::string subj = subject(t.settings());
    const std::string text = payload_text(payload);
    const http::Client client = web_push_client(t);
    for (const auto& target : web) {
      try {
        if (web_push(t, client, vapid, subj, target, text)) ++sent;
      } catch (const std::exception& e) {
        say("[push] device " + std::to_string(target.device_id) + ": " + error_text(e));
        web_failure = as_error(e);
      }
    }
  }
  // Zero does not always mean failure: with no targets, or when each browser subscription turned
  // out to be gone, no error is held and 0 is returned.
  if (sent == 0) {
    if (web_failure) throw *web_failure;
    if (relay_failure) throw *relay_failure;
  }
  return sent;
}

}  // namespace tolvet::notify
