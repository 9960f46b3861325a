#include "connectors/access.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "connectors/grants.hpp"
#include "connectors/service_calls.hpp"
#include "settings/vault.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvet::oauth {

namespace {

// A stored token is not handed out in its last two minutes.
constexpr std::int64_t kMargin = 120;

// One lock per login name, held while its grant is read and refreshed, so that two callers never
// spend the same rotating refresh token.
std::mutex refresh_locks_mu;
std::shared_ptr<std::mutex> refresh_lock(std::string_view login) {
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(refresh_locks_mu);
  auto& slot = locks[std::string(login)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
}

Json refresh(const Provider& p, const Grant& grant, const std::optional<Broker>& broker) {
  if (!p.direct()) {
    Json members = {{"refresh_token", grant.refresh_token->expose()}};
    return broker_call(std::move(members), p.id, "refresh", broker);
  }
  std::string id;
  std::optional<Secret> secret;
  if (grant.client_id && grant.client_secret) {
    id = *grant.client_id;
    secret = *grant.client_secret;
  } else {
    std::optional<std::string> built_in = client_id(p.id);
    if (!built_in) throw Error(fmt::format("this build can't refresh {}", p.title));
    id = *built_in;
    if (p.id == "google") secret = google_desktop_secret();
  }
  std::vector<std::pair<std::string, Secret>> form;
  form.emplace_back("grant_type", Secret("refresh_token"));
  form.emplace_back("client_id", Secret(id));
  form.emplace_back("refresh_token", *grant.refresh_token);
  if (secret) form.emplace_back("client_secret", *secret);
  return post_form(token_url(p), form);  // the form's values are wiped as `form` goes
}

}  // namespace

std::int64_t cache_seconds(std::optional<std::int64_t> expires_at, std::int64_t now) {
  if (!expires_at) return 3600;
  // Computed wide enough that no stored expiry can overflow it.
  const long double left = static_cast<long double>(*expires_at) - kMargin - static_cast<long double>(now);
  return static_cast<std::int64_t>(std::clamp<long double>(left, 60, 3600));
}

Secret access(const std::filesystem::path& home, std::string_view login, const std::optional<Broker>& broker) {
  if (auto token = remembered(login)) return *token;
  // A caller that waited here finds the token the running refresh left in memory.
  std::shared_ptr<std::mutex> one_at_a_time = refresh_lock(login);
  std::lock_guard refreshing(*one_at_a_time);
  if (auto token = remembered(login)) return *token;

  std::optional<Secret> stored = vault::get(home, login);
  if (!stored) throw Error("signed out; sign in again in Settings → Connectors");
  std::optional<Grant> grant = Grant::parse(stored->expose());
  if (!grant) throw Error("that sign-in needs doing again (Settings → Connectors)");
  const std::int64_t now = unix_now();
  if (grant->access_token && (!grant->expires_at || now + kMargin < *grant->expires_at)) {
    remember(login, *grant->access_token, cache_seconds(grant->expires_at, now));
    return *grant->access_token;
  }
  if (!grant->refresh_token) throw Error("that sign-in has run out; sign in again in Settings → Connectors");
  const Provider* p = provider(grant->provider);
  if (!p) throw Error("unknown sign-in");

  Json answer = refresh(*p, *grant, broker);
  std::optional<Grant> fresh;
  try {
    fresh = Grant::from_answer(p->id, answer, {});
  } catch (const Error&) {
    fresh.reset();
  }
  // The answer's copies of the tokens go now; `fresh` holds its own.
  for (auto& [name, value] : answer.items())
    if (value.is_string()) {
      auto& s = value.get_ref<std::string&>();
      OPENSSL_cleanse(s.data(), s.size());
    }
  if (!fresh) throw Error(fmt::format("{} refused the sign-in; sign in again in Settings → Connectors", p->title));
  if (!fresh->access_token) throw Error(fmt::format("{} gave no access", p->title));
  if (fresh->refresh_token) {
    Grant rotated = std::move(*grant);
    rotated.refresh_token = fresh->refresh_token;
    rotated.access_token.reset();
    rotated.expires_at.reset();
    vault::put(home, login, rotated.text());
  }
  remember(login, *fresh->access_token, cache_seconds(fresh->expires_at, now));
  return *fresh->access_token;
}

}  // namespace tolvet::oauth
