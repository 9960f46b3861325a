/*
 * Answers the interface's requests about connectors: adding and removing them, storing tokens,
 * signing in and out with a provider, and granting a project the use of a service. Each request is
 * checked first, then applied to the database, the token store or the sign-in code, and a bad one
 * ends in an Error. Changes to connectors, tokens and sign-ins are followed by a Roads event.
 * Signing in is the one request that goes on after its answer: a background task waits for the
 * provider while the caller already has the address.
 */
#include "dispatch/connectors.hpp"

#include "base/text.hpp"
#include "connectors/grants.hpp"
#include "connectors/logins.hpp"
#include "connectors/presets.hpp"
#include "connectors/providers.hpp"
#include "connectors/sign_in.hpp"
#include "connectors/writes.hpp"
#include "dispatch/connector_hooks.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

namespace tolvet::dispatch {

namespace {

// How the human allows writing, for each connector that has write actions.
const std::pair<const char*, const char*> kWriteHelp[] = {
    {"github", "A second fine-grained token with Issues: Read and write, for only the repositories agents may comment on."},
    {"gmail", "Allow writing with Google: Wendle asks to compose drafts (never to send) and to add calendar events."},
    {"google-calendar", "Allow writing with Google: Wendle asks to add events and to compose drafts (never to send)."},
    {"linear", "Allow writing with Linear (issues and comments only), or paste a second personal API key with Write access."},
    {"notion", "A second integration with Insert content, shared with only the pages agents may add to."},
    {"slack", "Allow writing with Slack (chat:write only), or paste a second token with chat:write."},
};

constexpr std::int64_t kLogEntries = 20;
// grant_add and grant_remove have to be given the same kind, or a revoke would miss the grant it
// is meant to end.
constexpr const char* kServiceGrant = "service";

// Names that no connector can have are refused before anything is touched.
void check_connector_name(const std::string& name) {
  if (!connectors::valid_name(name)) throw Error(fmt::format("no connector called {}", name));
}

// Without a project id, the grant belongs to the general project of the current settlement. A
// given id is passed on without a check here.
std::int64_t project_or_general(Tolvet& t, const std::optional<std::int64_t>& project_id) {
  if (project_id) return *project_id;
  const std::int64_t town = t.current_tolvet();
  return t.db()->general_project(town);
}

}  // namespace

Json arm(Tolvet& t, rpc::ConnectorSet&& r) {
  if (!connectors::valid_name(r.name))
    throw Error("a connector's name is short lowercase letters, digits and dashes");
  const connectors::Preset* preset = connectors::preset(r.name);
  std::string base;
  // A blank address counts as none, so "  " falls back to the preset's address. That works only
  // for a known preset without own_address; otherwise the human has to give one.
  if (r.base_url && !text::trim(*r.base_url).empty()) {
    base = *r.base_url;
  } else {
    if (!preset || preset->own_address) throw Error(fmt::format("give {}'s https address", r.name));
    base = preset->base_url;
  }
  connectors::valid_base(base);
  t.db()->connector_set(r.name, text::trim(base));
  t.emit(ev::Roads{});
  return {{"set", r.name}};
}

// The token goes to the vault as pasted and never appears in an answer, an event or an error.
Json arm(Tolvet& t, rpc::ConnectorToken&& r) {
  if (!t.db()->connector(r.name)) throw Error(fmt::format("add {} first", r.name));
  if (text::trim(r.token.expose()).empty()) throw Error("paste the token");
  // The write token is kept under a key of its own, so saving it leaves the read token in place. A
  // connector without write actions can't be given one.
  std::string key = r.name;
  if (r.write.value_or(false)) {
    if (connectors::write_actions(r.name).empty()) throw Error(fmt::format("{} has no write actions", r.name));
    key = connectors::write_token_name(r.name);
  }
  connectors::write_token(t.paths().home, key, r.token);
  t.emit(ev::Roads{});
  return {{"saved", r.name}};
}

// Only the form of the name is checked, not whether the connector exists, so a token can still be
// removed when its connector is no longer listed.
Json arm(Tolvet& t, rpc::ConnectorRemove&& r) {
  check_connector_name(r.name);
  t.db()->connector_remove(r.name);
  connectors::remove_token(t.paths().home, r.name);
  t.emit(ev::Roads{});
  return {{"removed", r.name}};
}

Json arm(Tolvet& t, rpc::ConnectorSignIn&& r) {
  // Shared ownership keeps the pending sign-in alive for the background task after this function
  // has returned. A failure to start is thrown to the caller here, before there is a task.
  auto pending = std::make_shared<oauth::PendingSignIn>(
      oauth::start_sign_in(t.paths().home, r.name, r.write.value_or(false), engine_broker(t)));
  // Copied before the task starts, because from then on the task works on the pending sign-in,
  // possibly at the same time as the lines below.
  const std::string url = pending->url;
  // The sign-in and its watcher: the grant stored, the provider's connectors added and the window
  // told; or the failure shown as a notice. A sign-in stopped by shutdown says nothing.
  t.background([pending](Tolvet engine) {
    const oauth::Provider& p = *pending->provider;
    try {
      // Waits for the provider's callback within sign_in_wait, and also takes the engine's stop
      // token so that shutdown can end the wait.
      oauth::finish_sign_in(*pending, oauth::CallbackLimits{engine.sign_in_wait()}, engine.closing());
    } catch (const std::exception& e) {
      if (engine.closing().stop_requested()) return;
      engine.emit(ev::Notice{fmt::format("{} sign-in: {}", p.title, error_text(e))});
      return;
    }
    for (const auto& service : p.services) {
      const connectors::Preset* preset = connectors::preset(service);
      if (!preset) continue;
      try {
        auto db = engine.db();
        // A connector that is already there keeps its address; signing in again doesn't put the
        // preset's back.
        if (!db->connector(service)) db->connector_set(service, preset->base_url);
      } catch (const std::exception&) {
        // One connector that can't be added leaves the others to try.
      }
    }
    engine.emit(ev::Roads{});
  });
  // The browser is sent to the address only after the watcher has been handed over. The address is
  // also in the answer, so the window can offer it itself.
  t.hooks().open_address(url);
  return {{"url", url}};
}

// The provider is looked up first and its own id used from there on, so an unknown name never
// reaches sign_out.
Json arm(Tolvet& t, rpc::ConnectorSignOut&& r) {
  const oauth::Provider* p = oauth::provider(r.provider);
  if (!p) throw Error(fmt::format("no sign-in called {}", r.provider));
  oauth::sign_out(t.paths().home, p->id);
  t.emit(ev::Roads{});
  return {{"signed_out", p->id}};
}

// At most kLogEntries writes, 20, are asked for.
Json arm(Tolvet& t, rpc::ConnectorLog&& r) {
  return {{"writes", t.db()->connector_log(r.name, kLogEntries)}};
}

// The presets, writes and help sentences come from tables in the program, while the providers'
// views are made anew for each request, from the data home and the current broker settings.
Json arm(Tolvet& t, rpc::ConnectorPresets&&) {
  Json presets = Json::array();
  for (const auto& p : connectors::presets()) presets.push_back(connectors::to_json(p));
  Json writes = Json::array();
  for (const auto& w : connectors::writes())
    writes.push_back({{"connector", w.connector}, {"name", w.name}, {"title", w.summary}});
  Json help = Json::object();
  for (const auto& [name, sentence] : kWriteHelp) help[name] = sentence;
  Json providers = Json::array();
  for (const auto& v : oauth::views(t.paths().home, engine_broker(t))) providers.push_back(oauth::to_json(v));
  return {{"presets", std::move(presets)},
          {"providers", std::move(providers)},
          {"write_help", std::move(help)},
          {"writes", std::move(writes)}};
}

// A grant lasts for this run of the engine: a restart drops it.
Json arm(Tolvet& t, rpc::GrantService&& r) {
  // Granting needs a connector that exists. Revoking checks only the name, so a grant can still be
  // withdrawn after its connector has been removed.
  if (!t.db()->connector(r.connector)) throw Error(fmt::format("no connector called {}", r.connector));
  const std::int64_t project = project_or_general(t, r.project_id);
  t.db()->grant_add(project, kServiceGrant, r.connector, t.boot_id());
  return {{"project_id", project}};
}

Json arm(Tolvet& t, rpc::RevokeService&& r) {
  check_connector_name(r.connector);
  const std::int64_t project = project_or_general(t, r.project_id);
  auto db = t.db();
  db->grant_remove(project, kServiceGrant, r.connector);
  // Read after the grant is gone: what was kept from the service stays until a separate
  // PurgeCopies request deletes it.
  return {{"kept", db->kept_from(r.connector)}};
}

Json arm(Tolvet& t, rpc::PurgeCopies&& r) {
  check_connector_name(r.connector);
  return {{"removed", t.db()->purge_kept(r.connector)}};
}

}  // namespace tolvet::dispatch
