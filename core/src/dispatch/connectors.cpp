#include "dispatch/connectors.hpp"

#include "connectors/grants.hpp"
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

}  // namespace

Json arm(Tolvet&, rpc::ConnectorSet&&) { not_available("connector_set"); }
Json arm(Tolvet&, rpc::ConnectorToken&&) { not_available("connector_token"); }
Json arm(Tolvet&, rpc::ConnectorRemove&&) { not_available("connector_remove"); }
Json arm(Tolvet& t, rpc::ConnectorSignIn&& r) {
  auto pending = std::make_shared<oauth::PendingSignIn>(
      oauth::start_sign_in(t.paths().home, r.name, r.write.value_or(false), engine_broker(t)));
  const std::string url = pending->url;
  // The sign-in and its watcher: the grant stored, the provider's connectors added and the window
  // told; or the failure shown as a notice. A sign-in stopped by shutdown says nothing.
  t.background([pending](Tolvet engine) {
    const oauth::Provider& p = *pending->provider;
    try {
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
        if (!db->connector(service)) db->connector_set(service, preset->base_url);
      } catch (const std::exception&) {
        // One connector that can't be added leaves the others to try.
      }
    }
    engine.emit(ev::Roads{});
  });
  t.hooks().open_address(url);
  return {{"url", url}};
}

Json arm(Tolvet& t, rpc::ConnectorSignOut&& r) {
  const oauth::Provider* p = oauth::provider(r.provider);
  if (!p) throw Error(fmt::format("no sign-in called {}", r.provider));
  oauth::sign_out(t.paths().home, p->id);
  t.emit(ev::Roads{});
  return {{"signed_out", p->id}};
}

Json arm(Tolvet&, rpc::ConnectorLog&&) { not_available("connector_log"); }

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

Json arm(Tolvet&, rpc::GrantService&&) { not_available("grant_service"); }
Json arm(Tolvet&, rpc::RevokeService&&) { not_available("revoke_service"); }
Json arm(Tolvet&, rpc::PurgeCopies&&) { not_available("purge_copies"); }

}  // namespace tolvet::dispatch
