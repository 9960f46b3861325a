/*
 * Converts sign-ins between a provider's answer, the vault's JSON text and `Grant`, and caches
 * what callers ask for often. `from_answer` builds a grant, `text` serialises it and `parse` reads
 * it back. `granted` tries the scope cache before the vault, while access tokens enter and leave
 * memory through `remember` and `remembered`. Each cache has its own mutex, and no function here
 * holds both at once, so there is no lock order to keep. `sign_out` clears the vault entry and
 * then both caches.
 */
#include "connectors/grants.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "settings/vault.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>

namespace tolvet::oauth {

namespace {

struct Access {
  Secret token;
  clock::Time until;
};

// The access tokens in memory, by login name.
std::mutex access_mu;
// Hold `access_mu` for as long as the returned reference or an iterator into it is in use.
// `std::less<>` lets a `string_view` be looked up without building a string.
std::map<std::string, Access, std::less<>>& access_cache() {
  static std::map<std::string, Access, std::less<>> m;
  return m;
}

// The granted scopes, by data-home path, "|" and login name.
std::mutex granted_mu;
// Guarded by `granted_mu`. A key looks like "/data|signin.google"; `forget_access` relies on the
// login coming last.
std::map<std::string, std::vector<std::string>, std::less<>>& granted_cache() {
  static std::map<std::string, std::vector<std::string>, std::less<>> m;
  return m;
}

// A missing member and one of the wrong type both give none, so a caller that must tell them apart
// checks the type itself.
std::optional<Secret> secret_member(const Json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return Secret(it->get_ref<const std::string&>());
}

// Wipes every string of a parsed value that held secrets.
void wipe_strings(Json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    OPENSSL_cleanse(s.data(), s.size());
  } else if (v.is_structured()) {
    for (auto& item : v) wipe_strings(item);
  }
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
}

}  // namespace

// Null members count as absent, but a wrong type in a known member refuses the whole grant: a
// valid refresh token next to "expires_at": "soon" gives none. Failures are gathered in `ok`
// instead of returning early, so that `wipe_strings` still runs on the parsed copy.
std::optional<Grant> Grant::parse(std::string_view text) {
  auto parsed = json::try_parse(text);
  if (!parsed) return std::nullopt;
  Json& o = *parsed;
  std::optional<Grant> out;
  if (o.is_object()) {
    Grant g;
    bool ok = true;
    if (auto it = o.find("provider"); it != o.end() && !it->is_null()) {
      if (it->is_string())
        g.provider = it->get<std::string>();
      else
        ok = false;
    }
    for (const char* name : {"access_token", "refresh_token", "client_id", "client_secret"})
      if (auto it = o.find(name); it != o.end() && !it->is_null() && !it->is_string()) ok = false;
    g.access_token = secret_member(o, "access_token");
    g.refresh_token = secret_member(o, "refresh_token");
    if (auto it = o.find("expires_at"); it != o.end() && !it->is_null()) {
      // An unsigned value above the signed 64-bit maximum would turn negative in the conversion,
      // so it is refused. So are fractions such as 1.5.
      if (it->is_number_integer() && !(it->is_number_unsigned() &&
                                       it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
        g.expires_at = it->get<std::int64_t>();
      else
        ok = false;
    }
    if (auto it = o.find("scopes"); it != o.end() && !it->is_null()) {
      // A value that isn't an array still reaches the loop, but `ok` is already false and nothing
      // collected there is used.
      if (!it->is_array()) ok = false;
      for (const auto& s : *it) {
        if (!s.is_string()) {
          ok = false;
          break;
        }
        g.scopes.push_back(s.get<std::string>());
      }
    }
    if (auto it = o.find("client_id"); it != o.end() && it->is_string()) g.client_id = it->get<std::string>();
    g.client_secret = secret_member(o, "client_secret");
    if (ok && (g.access_token || g.refresh_token)) out = std::move(g);
  }
  wipe_strings(o);
  return out;
}

Grant Grant::from_answer(std::string_view provider, const Json& answer, const std::vector<std::string>& default_scopes) {
  Grant g;
  g.provider = std::string(provider);
  if (answer.is_object()) {
    g.access_token = secret_member(answer, "access_token");
    g.refresh_token = secret_member(answer, "refresh_token");
  }
  // The reason is the provider's `error_description` if it is a string, else its `error`, else the
  // fixed words. Past this block `answer` is known to be an object, since only an object can have
  // supplied a token.
  if (!g.access_token && !g.refresh_token) {
    std::string reason = "no token came back";
    if (answer.is_object()) {
      if (auto it = answer.find("error_description"); it != answer.end() && it->is_string())
        reason = it->get<std::string>();
      else if (auto e = answer.find("error"); e != answer.end() && e->is_string())
        reason = e->get<std::string>();
    }
    throw Error(fmt::format("the sign-in didn't finish: {}", reason));
  }
  // Splits on spaces and commas and skips empty pieces: "read, write" gives "read" and "write". An
  // empty `scope` string means no scopes at all; the defaults apply only when the member is absent
  // or not a string.
  if (auto it = answer.find("scope"); it != answer.end() && it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    std::string piece;
    for (char c : s) {
      if (c == ' ' || c == ',') {
        if (!piece.empty()) g.scopes.push_back(std::move(piece));
        piece.clear();
      } else {
        piece.push_back(c);
      }
    }
    if (!piece.empty()) g.scopes.push_back(std::move(piece));
  } else {
    g.scopes = default_scopes;
  }
  // Turns a lifetime into a moment: at 1700000000, an `expires_in` of 3600 gives 1700003600. The
  // limit is compared by subtraction because `now + n` could itself overflow; a lifetime too large
  // to add leaves `expires_at` unset, as does one sent as a string.
  if (auto it = answer.find("expires_in"); it != answer.end() && it->is_number_integer()) {
    const std::int64_t now = unix_now();
    if (it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      if (n <= std::uint64_t(std::numeric_limits<std::int64_t>::max() - now)) g.expires_at = now + std::int64_t(n);
    } else {
      const auto n = it->get<std::int64_t>();
      if (n <= std::numeric_limits<std::int64_t>::max() - now) g.expires_at = now + n;
    }
  }
  return g;
}

Secret Grant::text() const {
  OJson o;
  o["provider"] = provider;
  if (access_token) o["access_token"] = access_token->expose();
  if (refresh_token) o["refresh_token"] = refresh_token->expose();
  if (expires_at) o["expires_at"] = *expires_at;
  o["scopes"] = scopes;
  if (client_id) o["client_id"] = *client_id;
  if (client_secret) o["client_secret"] = client_secret->expose();
  std::string written = json::dump(o);
  // `written` and the strings inside `o` are plain copies of the tokens, so both are wiped once
  // `out` exists. The loop reaches only top-level strings, which is where the secrets are; the
  // scopes sit in a nested array.
  Secret out(written);
  OPENSSL_cleanse(written.data(), written.size());
  for (auto& [key, value] : o.items())
    if (value.is_string()) {
      auto& s = value.get_ref<std::string&>();
      OPENSSL_cleanse(s.data(), s.size());
    }
  return out;
}

std::string login_name(std::string_view provider_id, bool write) {
  return write ? fmt::format("signin.{}.write", provider_id) : fmt::format("signin.{}", provider_id);
}

// The lock is released during the vault read, so a slow vault doesn't hold up other logins; two
// threads may then both read it. A miss isn't cached, so a sign-in stored later is found on the
// next call. A hit is returned without looking at the vault again until `forget_access` drops it.
std::optional<std::vector<std::string>> granted(const std::filesystem::path& home, std::string_view login) {
  const std::string key = home.string() + "|" + std::string(login);
  {
    std::lock_guard lock(granted_mu);
    auto& m = granted_cache();
    if (auto it = m.find(key); it != m.end()) return it->second;
  }
  std::optional<Secret> stored = vault::get(home, login);
  if (!stored) return std::nullopt;
  std::optional<Grant> grant = Grant::parse(stored->expose());
  if (!grant) return std::nullopt;
  {
    std::lock_guard lock(granted_mu);
    granted_cache()[key] = grant->scopes;
  }
  return grant->scopes;
}

void remember(std::string_view login, const Secret& token, std::int64_t seconds) {
  std::lock_guard lock(access_mu);
  auto& slot = access_cache()[std::string(login)];
  slot.token = token;  // the old token is wiped by the assignment
  slot.until = clock::now() + std::chrono::seconds(seconds);
}

std::optional<Secret> remembered(std::string_view login) {
  std::lock_guard lock(access_mu);
  auto& m = access_cache();
  auto it = m.find(login);
  // The end moment itself is already too late: a token kept for 60 seconds from 100 is gone at
  // 160. Zero or negative seconds therefore give nothing back. An expired entry stays in the map
  // until it is replaced or forgotten.
  if (it == m.end() || clock::now() >= it->second.until) return std::nullopt;
  return it->second.token;
}

void forget_access(std::string_view login) {
  {
    std::lock_guard lock(access_mu);
    auto& m = access_cache();
    if (auto it = m.find(login); it != m.end()) m.erase(it);  // the token is wiped as it goes
  }
  // The bar anchors the match to a whole login: "|signin.google" matches "/data|signin.google" but
  // not "/data|signin.google.write".
  const std::string suffix = "|" + std::string(login);
  std::lock_guard lock(granted_mu);
  auto& m = granted_cache();
  for (auto it = m.begin(); it != m.end();) {
    const std::string& k = it->first;
    if (k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0)
      it = m.erase(it);
    else
      ++it;
  }
}

void sign_out(const std::filesystem::path& home, std::string_view provider_id) {
  for (bool write : {false, true}) {
    const std::string login = login_name(provider_id, write);
    try {
      // Goes before `forget_access`: with the caches cleared first, `granted` could refill them
      // from the entry still stored. The try sits inside the loop so that a failure on the read
      // login doesn't skip the write login.
      vault::remove(home, login);
    } catch (const std::exception&) {
      // Signing out always finishes; a keyring that refuses leaves only its own copy behind.
    }
    forget_access(login);
  }
}

}  // namespace tolvet::oauth
