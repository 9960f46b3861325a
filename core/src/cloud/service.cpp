/*
 * Talks to the service and keeps this computer's login in step with it. Requests get their address
 * from `url` and go out through `send`; answers are read with `body_json` and refusals turned into
 * errors with `refusal`. Joining yields only an identity and a secret, while registering also
 * yields a phone address and a tunnel token. In each flow the service answers first and local
 * state changes afterwards, so a refusal leaves the stored login as it was.
 */
#include "cloud/service.hpp"

#include "base/text.hpp"
#include "cloud/locate.hpp"

#include <mutex>
#include <utility>

namespace tolvet::cloud {

namespace {

// One join at a time in the whole process.
std::mutex& joining() {
  static std::mutex mu;
  return mu;
}

// The named members of a success answer, in order; the first missing or not text is refused.
std::vector<std::string> members_of(const Json& body, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* name : names) {
    // A body that wasn't JSON arrives here as null and is refused by the object test, under the
    // first name asked for.
    if (!body.is_object() || !body.contains(name) || !body[name].is_string())
      throw Error(std::string("the Wendle service sent no ") + name);
    out.push_back(body[name].get<std::string>());
  }
  return out;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string url(const Settings& s, std::string_view path) {
  std::string base = http::trim_slashes(s.cloud.url);
  if (!http::secure_or_loopback(base))
    throw Error("the Wendle service address must start with https:// (plain http only to this computer): " + base);
  return base + std::string(path);
}

http::Response send(const Tolvet& t, const http::Request& req) {
  try {
    return t.http().send(req);
  } catch (const std::exception& e) {
    throw Error::wrap("couldn't reach the Wendle service", e);
  }
}

Json body_json(const http::Response& r) {
  if (auto v = json::try_parse(r.body)) return *v;
  return nullptr;
}

Error refusal(const http::Response& r, std::string otherwise) {
  Json body = body_json(r);
  if (body.is_object() && body.contains("error") && body["error"].is_string())
    return Error(body["error"].get<std::string>());
  return Error(std::move(otherwise));
}

std::string status_line(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {400, "Bad Request"},         {401, "Unauthorized"},          {402, "Payment Required"},
      {403, "Forbidden"},           {404, "Not Found"},             {405, "Method Not Allowed"},
      {408, "Request Timeout"},     {409, "Conflict"},              {410, "Gone"},
      {413, "Payload Too Large"},   {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},   {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"},         {503, "Service Unavailable"},   {504, "Gateway Timeout"},
      {300, "Multiple Choices"},    {301, "Moved Permanently"},     {302, "Found"},
      {303, "See Other"},           {304, "Not Modified"},          {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},  {100, "Continue"},              {101, "Switching Protocols"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status);
}

Secret secret(Tolvet t) {
  // The common case needs no lock. The settings are read again under the lock because another
  // caller may have joined in the meantime; without that second look each waiting caller would
  // join once more.
  if (Settings s = t.settings(); !s.cloud.secret.empty()) return s.cloud.secret;
  std::lock_guard permit(joining());
  Settings s = t.settings();
  if (!s.cloud.secret.empty()) return s.cloud.secret;

  http::Request req;
  req.method = "POST";
  req.url = url(s, "/v1/join");
  req.headers.push_back({"content-type", "application/json"});
  req.body = "{}";
  req.timeout = kJoinTimeout;
  http::Response r = send(t, req);
  if (!is_2xx(r.status))
    throw refusal(r, "the Wendle service refused to let this Mac join (" + status_line(r.status) + ")");
  auto got = members_of(body_json(r), {"mac_id", "secret"});
  CloudLogin login{got[0], Secret(got[1]), Secret()};
  // The strings in `got` are plain copies of what `login` now holds, so they are wiped instead of
  // being left in freed memory.
  OPENSSL_cleanse(got[1].data(), got[1].size());
  Settings::save_cloud(t.paths().settings, login);

  // The settings are read again because the request may have taken up to 20 seconds; saving the
  // earlier `s` could undo a change made meanwhile.
  Settings now = t.settings();
  now.cloud.mac_id = login.mac_id;
  now.cloud.secret = login.secret;
  now.cloud.tunnel_token = Secret();
  t.save_settings(now);
  return login.secret;
}

std::string register_mac(Tolvet t, std::string_view invite) {
  Settings s = t.settings();
  if (!s.cloud.tunnel_token.empty()) throw Error("this Mac already has a phone address: " + s.phone.public_url);
  // Checked before the request, so no address is registered for a computer that has no program to
  // serve it.
  if (!cloudflared()) throw Error(std::string(kCloudflaredMissing));

  http::Request req;
  req.method = "POST";
  req.url = url(s, "/v1/register");
  req.headers.push_back({"content-type", "application/json"});
  // A computer that joined earlier identifies itself with its secret. One that didn't needs no
  // separate join, because the answer brings an identity and a secret along.
  if (!s.cloud.secret.empty()) req.secret_headers.emplace_back("authorization", http::bearer(s.cloud.secret));
  Json body = {{"invite", std::string(text::trim(invite))}, {"name", computer_name()}, {"port", s.phone.port}};
  req.body = body.dump();
  req.timeout = kRegisterTimeout;
  http::Response r = send(t, req);
  if (!is_2xx(r.status)) throw refusal(r, "the Wendle service refused");
  auto got = members_of(body_json(r), {"public_url", "mac_id", "secret", "tunnel_token"});
  CloudLogin login{got[1], Secret(got[2]), Secret(got[3])};
  OPENSSL_cleanse(got[2].data(), got[2].size());
  OPENSSL_cleanse(got[3].data(), got[3].size());
  Settings::save_cloud(t.paths().settings, login);

  // Read after the login is saved: `s` dates from before it, and the address has to be added to
  // settings that include the new credentials.
  Settings fresh = t.settings_fresh();
  fresh.phone.public_url = got[0];
  t.save_settings(fresh);
  // This comes last because the hook takes the tunnel token from the settings and does nothing
  // when there is none.
  t.hooks().start_tunnel(t);
  return got[0];
}

void leave(Tolvet t) {
  Settings s = t.settings();
  if (s.cloud.tunnel_token.empty()) throw Error("this Mac has no Wendle phone address");
  http::Request req;
  req.method = "DELETE";
  req.url = url(s, "/v1/mac");
  req.secret_headers.emplace_back("authorization", http::bearer(s.cloud.secret));
  req.timeout = kRegisterTimeout;
  http::Response r = send(t, req);
  // Any other refusal ends the call here with the tunnel still running and the login still stored,
  // so giving up the address can be tried again.
  if (!is_2xx(r.status) && r.status != 401) throw refusal(r, "the Wendle service refused");

  t.hooks().stop_tunnel(t);
  // The whole login is dropped, secret included, so the next call that needs a secret joins
  // afresh.
  Settings::save_cloud(t.paths().settings, std::nullopt);
  Settings fresh = t.settings_fresh();
  fresh.phone.public_url.clear();
  t.save_settings(fresh);
}

}  // namespace tolvet::cloud
