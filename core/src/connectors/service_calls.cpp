/*
 * Makes the two kinds of call that sign-ins need: a form posted to a token address, and a sealed
 * JSON request to Wendle's service for brokered providers. Both send through the connectors'
 * shared client, turn transport failures into a short `Error`, and overwrite text that held
 * secrets once it has been used. The sole state kept between calls is a map of replaced token
 * addresses, guarded by a mutex.
 */
#include "connectors/service_calls.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "connectors/client.hpp"
#include "seal.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace tolvet::oauth {

namespace {

// Guards the map from provider id to the address that replaces the table's.
std::mutex token_urls_mu;
std::map<std::string, std::string, std::less<>>& token_urls() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

}  // namespace

void append_form(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  // The byte must be unsigned: as a negative `char`, `c >> 4` would index before the table. "a
  // b/é" in UTF-8 becomes "a+b%2F%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

namespace {

// Goes down through objects and arrays and overwrites string values in place; member names and
// numbers stay.
void wipe_strings(Json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    OPENSSL_cleanse(s.data(), s.size());
  } else if (v.is_structured()) {
    for (auto& item : v) wipe_strings(item);
  }
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

// Returns a copy, so the text stays valid after the lock is released and the map changes. A
// brokered provider has an empty address unless one was set.
std::string token_url(const Provider& provider) {
  {
    std::lock_guard lock(token_urls_mu);
    auto& m = token_urls();
    if (auto it = m.find(provider.id); it != m.end()) return it->second;
  }
  return provider.token_url;
}

void set_token_url(std::string_view provider_id, std::string url) {
  std::lock_guard lock(token_urls_mu);
  // An empty address takes the replacement away, and the table's address counts again.
  if (url.empty())
    token_urls().erase(std::string(provider_id));
  else
    token_urls()[std::string(provider_id)] = std::move(url);
}

Json post_form(const std::string& url, const std::vector<std::pair<std::string, Secret>>& pairs) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  req.headers.push_back({"accept", "application/json"});
  req.timeout = std::chrono::seconds(20);
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body.push_back('&');
    append_form(body, name);
    body.push_back('=');
    append_form(body, value.expose());
  }
  req.body = std::move(body);
  http::Response res;
  try {
    res = connectors::client().send(req);
  } catch (const std::exception&) {
    // The body holds the secrets in plain form, so it is overwritten on the failing path as well
    // as after a reply.
    wipe(req.body);
    throw Error("couldn't reach the sign-in service");
  }
  wipe(req.body);
  auto parsed = json::try_parse(res.body);
  wipe(res.body);
  // The HTTP status is not looked at: a refusal with a JSON body is returned like a success, and
  // the caller has to tell them apart.
  if (!parsed) throw Error("the sign-in service answered oddly");
  return std::move(*parsed);
}

// `members` is this call's own copy, which is why it can be overwritten on each way out before the
// request is built.
Json broker_call(Json members, std::string_view provider_id, std::string_view action,
                 const std::optional<Broker>& broker) {
  if (!broker || broker->secret.empty()) {
    wipe_strings(members);
    throw Error("this Mac needs its Wendle address first (Settings → Phones)");
  }
  const std::optional<std::string> recipient = broker_key();
  if (!recipient) {
    wipe_strings(members);
    throw Error("this build of Wendle can't sign in through its service");
  }
  // A new key pair for each call. The public half travels inside the sealed text, and the private
  // half stays here to open the answer.
  const seal::Key key = seal::Key::generate();
  members["reply_key"] = key.public_key();
  members["at"] = std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
  // `Json` keeps its members sorted by name.
  std::string plain = members.dump();
  wipe_strings(members);
  std::string box;
  try {
    box = seal::seal(*recipient, plain, fmt::format("{}:{}", provider_id, action));
  } catch (const std::exception& e) {
    wipe(plain);
    // Rethrown as `Error`, so the caller meets the same type as for the other refusals.
    throw Error(e.what());
  }
  wipe(plain);

  http::Request req;
  req.method = "POST";
  std::string base = broker->url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = fmt::format("{}/v1/oauth/{}", base, action);
  req.headers.push_back({"content-type", "application/json"});
  req.secret_headers.emplace_back("authorization", http::bearer(broker->secret));
  req.body = Json{{"provider", std::string(provider_id)}, {"sealed", box}}.dump();
  req.timeout = std::chrono::seconds(25);
  http::Response res;
  try {
    res = connectors::client().send(req);
  } catch (const std::exception&) {
    throw Error("couldn't reach Wendle's service");
  }
  // A body that isn't JSON becomes null, so a refusal without a readable reason still ends in the
  // general sentence below.
  Json answer = json::try_parse(res.body).value_or(Json());
  if (!res.ok()) {
    if (answer.is_object())
      if (auto it = answer.find("error"); it != answer.end() && it->is_string()) throw Error(it->get<std::string>());
    throw Error("Wendle's service refused the sign-in");
  }
  std::string sealed;
  if (answer.is_object())
    if (auto it = answer.find("sealed"); it != answer.end() && it->is_string()) sealed = it->get<std::string>();
  std::string opened;
  try {
    opened = key.open(sealed, fmt::format("{}:answer", provider_id));
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  Json out;
  try {
    out = json::parse(opened);
  } catch (...) {
    // The opened text may hold tokens, so it is overwritten before the parse failure goes on
    // unchanged.
    wipe(opened);
    throw;
  }
  wipe(opened);
  return out;
}

}  // namespace tolvet::oauth
