/*
 * Works out which stored login a connector can use, by asking the vault for a key and, where a
 * scope is needed, looking for it among those granted to that key. A connector's own token is
 * looked for before a provider's sign-in, and the two can exist side by side. No state is kept
 * here: answers are worked out from `home` at each call, and a changed token reaches the vault
 * before its cached access is dropped.
 */
#include "connectors/logins.hpp"

#include "connectors/grants.hpp"
#include "connectors/presets.hpp"
#include "connectors/providers.hpp"
#include "connectors/writes.hpp"
#include "settings/vault.hpp"

#include <algorithm>

namespace tolvet::connectors {

namespace {

// The scope a read of the connector needs: its preset's sign-in scope; none when it needs none.
std::optional<std::string> read_scope(std::string_view name) {
  const Preset* p = preset(name);
  if (!p || p->auth.kind != Auth::Kind::sign_in || p->auth.scope.empty()) return std::nullopt;
  return p->auth.scope;
}

// One Google write login serves both connectors, so each needs its own scope in it. For others,
// such as "slack", having a write login is enough.
std::optional<std::string> write_scope(std::string_view name) {
  if (name == "google-calendar") return std::string(kGoogleScopes) + "calendar.events";
  if (name == "gmail") return std::string(kGoogleScopes) + "gmail.compose";
  return std::nullopt;
}

// A login with no record of its scopes fails a scoped check. A Google login granted just
// calendar.readonly covers "google-calendar" but not "gmail".
bool covered(const std::filesystem::path& home, const std::string& key, const std::optional<std::string>& scope) {
  if (!vault::has(home, key)) return false;
  if (!scope) return true;
  auto scopes = oauth::granted(home, key);
  return scopes && std::find(scopes->begin(), scopes->end(), *scope) != scopes->end();
}

}  // namespace

bool signed_in_for(const std::filesystem::path& home, std::string_view name, bool write) {
  const oauth::Provider* p = oauth::provider_for(name);
  if (!p) return false;
  if (write) {
    // The write login is shared by the provider's connectors, so its presence alone would make one
    // without write actions look writable.
    if (write_actions(name).empty()) return false;
    return covered(home, oauth::login_name(p->id, true), write_scope(name));
  }
  return covered(home, oauth::login_name(p->id, false), read_scope(name));
}

// A Google write login granted just gmail.compose gives false for "gmail", whose preset needs
// gmail.readonly.
bool write_login_reads(const std::filesystem::path& home, std::string_view name) {
  const oauth::Provider* p = oauth::provider_for(name);
  if (!p) return false;
  return covered(home, oauth::login_name(p->id, true), read_scope(name));
}

bool can_write(const std::filesystem::path& home, std::string_view name) {
  return vault::has(home, write_token_name(name)) || signed_in_for(home, name, true);
}

void write_token(const std::filesystem::path& home, std::string_view key, const Secret& value) {
  vault::put(home, key, value);
  oauth::forget_access(key);
}

void remove_token(const std::filesystem::path& home, std::string_view name) {
  // A failed removal of the read token must not keep the write token in place, so the try sits
  // inside the loop.
  for (const std::string& key : {std::string(name), write_token_name(name)}) {
    try {
      vault::remove(home, key);
    } catch (const std::exception&) {
    }
    oauth::forget_access(key);
  }
}

ConnectorView ConnectorView::make(const std::filesystem::path& home, std::string_view name, std::string_view base_url) {
  ConnectorView v;
  v.name = std::string(name);
  v.base_url = std::string(base_url);
  if (const Preset* p = preset(name)) v.title = p->title;
  if (const oauth::Provider* p = oauth::provider_for(name)) v.sign_in = p->id;
  // An own token outranks a sign-in, even when both exist.
  if (vault::has(home, name)) {
    v.token = true;
    v.via_sign_in = false;
  } else {
    v.token = v.via_sign_in = signed_in_for(home, name, false);
  }
  v.write = can_write(home, name);
  return v;
}

Json to_json(const ConnectorView& v) {
  return {{"name", v.name},
          {"base_url", v.base_url},
          {"token", v.token},
          {"title", json::opt(v.title)},
          {"sign_in", json::opt(v.sign_in)},
          {"via_sign_in", v.via_sign_in},
          {"write", v.write}};
}

}  // namespace tolvet::connectors
