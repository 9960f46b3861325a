/*
 * Runs an OAuth code sign-in in two halves that share one PendingSignIn. start_sign_in settles
 * provider, scopes and client, binds the listener, and puts a fresh state and a hash of the
 * verifier into the address to open. finish_sign_in takes the code from that listener, trades it
 * directly or through the broker, and stores the grant in the vault. Each object serves one
 * finish_sign_in, which closes its listener and wipes its verifier.
 */
#include "connectors/sign_in.hpp"

#include "base/error.hpp"
#include "connectors/grants.hpp"
#include "connectors/service_calls.hpp"
#include "connectors/url.hpp"
#include "crypto/crypto.hpp"
#include "settings/vault.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvet::oauth {

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += separator;
    out += s;
  }
  return out;
}

}  // namespace

// Encodes the raw digest, not its hex text, as S256 requires.
std::string code_challenge(std::string_view verifier) {
  return crypto::base64url_encode(crypto::sha256(verifier));
}

PendingSignIn start_sign_in(const std::filesystem::path& home, std::string_view name, bool write,
                            std::optional<Broker> broker) {
  const Provider* p = provider(name);
  // A provider id wins over a connector name.
  if (!p) p = provider_for(name);
  if (!p) throw Error(fmt::format("Wendle can't sign in to {}", name));
  if (auto why = ready(home, *p, broker)) throw Error(*why);
  std::vector<std::string> scopes;
  if (write) {
    if (p->write_scopes.empty()) throw Error(fmt::format("{} has no writing to allow", p->title));
    scopes = p->write_scopes;
  } else {
    scopes = p->read_scopes;
  }
  std::optional<std::string> id;
  std::optional<OwnClient> own;
  // The build's Google client id comes first; the user's own client is read only when the build
  // has none. `own` stays empty otherwise, and finish_sign_in picks the client secret by it.
  if (p->id == "google") {
    id = client_id("google");
    if (!id) {
      own = own_google_client(home);
      if (own) id = own->client_id;
    }
  }
  if (!id) id = client_id(p->id);
  if (!id) throw Error(fmt::format("no {} sign-in in this build", p->title));

  // Bound before the address is built, because the port goes into the redirect or the state.
  Listener listener = Listener::bind();
  const std::uint16_t port = listener.port();
  std::string state = crypto::base64url_encode(crypto::random_bytes(24));
  std::string redirect;
  if (p->direct()) {
    redirect = fmt::format("http://{}:{}", *p->loopback_host, port);
  } else {
    // The relay's redirect isn't given the port, so the state carries it: port 50123 gives
    // "50123." and then the random text.
    state = fmt::format("{}.{}", port, state);
    redirect = relay(broker ? broker->url : std::string());
  }
  // 48 random bytes become 64 characters, within PKCE's range of 43 to 128.
  Secret verifier(crypto::base64url_encode(crypto::random_bytes(48)));

  if (!connectors::parse_url(p->authorize_url)) throw Error("the sign-in address isn't a valid address");
  std::vector<std::pair<std::string, std::string>> query = {
      {"client_id", *id}, {"redirect_uri", redirect}, {"response_type", "code"}, {"state", state}};
  if (!scopes.empty()) query.emplace_back(p->scope_param, joined(scopes, p->scope_separator));
  if (p->pkce) {
    query.emplace_back("code_challenge", code_challenge(verifier.expose()));
    query.emplace_back("code_challenge_method", "S256");
  }
  for (const auto& pair : p->extra_params) query.push_back(pair);
  std::string url = p->authorize_url;
  // An authorization address that already holds a query is continued with "&" instead of getting a
  // second "?".
  char glue = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : query) {
    url.push_back(glue);
    glue = '&';
    append_form(url, k);
    url.push_back('=');
    append_form(url, v);
  }

  PendingSignIn out{home,     p,        write, std::move(scopes), *id,   std::move(own), std::move(redirect),
                    Secret(state), std::move(verifier), std::move(broker), std::move(listener), std::move(url)};
  return out;
}

void finish_sign_in(PendingSignIn& s, const CallbackLimits& limits, std::stop_token stop) {
  // Runs on every way out, exceptions included, so a failed attempt can't be finished again and
  // needs a new start_sign_in.
  struct CloseAfter {
    PendingSignIn& s;
    ~CloseAfter() {
      s.listener.close();
      s.verifier.wipe();
    }
  } close_after{s};
  const Provider& p = *s.provider;

  Secret code = callback(s.listener, s.state.expose(), limits, stop);
  // Closed before the exchange, so the port isn't held while the network call runs.
  s.listener.close();

  Json answer;
  if (p.direct()) {
    std::vector<std::pair<std::string, Secret>> form;
    form.emplace_back("grant_type", Secret("authorization_code"));
    form.emplace_back("code", code);
    form.emplace_back("client_id", Secret(s.client_id));
    form.emplace_back("redirect_uri", Secret(s.redirect_uri));
    if (p.pkce) form.emplace_back("code_verifier", s.verifier);
    if (s.own_client) {
      // The secret must belong to the client id sent above: the user's own pair, or else the
      // build's.
      form.emplace_back("client_secret", s.own_client->client_secret);
    } else if (p.id == "google") {
      form.emplace_back("client_secret", google_desktop_secret().value_or(Secret()));
    }
    answer = post_form(token_url(p), form);  // the form's values are wiped as `form` goes
  } else {
    Json members = {{"code", code.expose()}, {"redirect_uri", s.redirect_uri}};
    if (p.pkce) members["verifier"] = s.verifier.expose();
    answer = broker_call(std::move(members), p.id, "exchange", s.broker);
  }
  code.wipe();

  std::optional<Grant> grant;
  // The answer can hold tokens as plain strings, so they are overwritten on the failure path too,
  // before the error travels on.
  try {
    grant = Grant::from_answer(p.id, answer, s.scopes);
  } catch (...) {
    for (auto& [k, v] : answer.items())
      if (v.is_string()) OPENSSL_cleanse(v.get_ref<std::string&>().data(), v.get_ref<std::string&>().size());
    throw;
  }
  for (auto& [k, v] : answer.items())
    if (v.is_string()) OPENSSL_cleanse(v.get_ref<std::string&>().data(), v.get_ref<std::string&>().size());
  // A grant that expires needs a refresh token; one without an expiry is accepted as it is.
  if (grant->expires_at && !grant->refresh_token) throw Error(fmt::format("{} didn't give a lasting sign-in", p.title));
  // A refresh token is bound to the client that obtained it, so the user's own client is kept with
  // the grant.
  if (s.own_client) {
    grant->client_id = s.own_client->client_id;
    grant->client_secret = s.own_client->client_secret;
  }
  // Reached only after the checks above, so a refused exchange doesn't overwrite a stored grant.
  const std::string login = login_name(p.id, s.write);
  forget_access(login);
  vault::put(s.home, login, grant->text());
}

}  // namespace tolvet::oauth
