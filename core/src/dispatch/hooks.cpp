#include "dispatch/hooks.hpp"

#include "chats/hooks.hpp"
#include "sandbox/allow.hpp"
#include "village/hooks.hpp"
#include "user_service.hpp"

namespace tolvet::dispatch {

void install_program_hooks(EngineHooks& h) {
  village::install(h);
  h.service_installed = [] { return platform::service::installed(); };
  h.service_running = [] { return platform::service::running(); };
  chats::fill_hooks(h);
  h.add_suggested = [](const Tolvet& t, std::int64_t project, const Json& suggestion) {
    return static_cast<std::int64_t>(allow::add_suggested(t, project, suggestion));
  };
}

}  // namespace tolvet::dispatch
