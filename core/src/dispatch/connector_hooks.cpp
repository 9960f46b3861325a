#include "dispatch/connector_hooks.hpp"

#include "connectors/join.hpp"
#include "connectors/logins.hpp"
#include "connectors/writes.hpp"

#include <fmt/format.h>

namespace tolvet::dispatch {

namespace {

std::variant<PlannedWrite, std::string> plan_write(const Tolvet& t, const std::string& name, const std::string& base,
                                                   const std::string& action, const Json& params) {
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
    for (const auto& [param, help] : w->params) takes += fmt::format("{}{} ({})", takes.empty() ? "" : ", ", param, help);
    return fmt::format("{}. {} {} takes: {}", e.text(), name, action, takes);
  }
  std::string url;
  try {
    url = connectors::join(base, request.path);
  } catch (const Error& e) {
    return e.text();
  }
  return PlannedWrite{w->summary, connectors::to_json(request), std::move(url)};
}

}  // namespace

void fill_connector_hooks(EngineHooks& h) {
  h.connector_view = [](const Tolvet& t, const std::string& name, const std::string& base_url) {
    return connectors::to_json(connectors::ConnectorView::make(t.paths().home, name, base_url));
  };
  h.connector_plan_write = plan_write;
}

std::optional<oauth::Broker> engine_broker(Tolvet& t) {
  auto b = t.broker();
  if (!b) return std::nullopt;
  oauth::Broker out{b->first, Secret(b->second)};
  OPENSSL_cleanse(b->second.data(), b->second.size());
  return out;
}

}  // namespace tolvet::dispatch
