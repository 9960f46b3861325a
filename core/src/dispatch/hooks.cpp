#include "dispatch/hooks.hpp"

#include "chats/hooks.hpp"
#include "sandbox/allow.hpp"
#include "village/hooks.hpp"

namespace tolvet::dispatch {

void install_program_hooks(EngineHooks& h) {
  village::install(h);
  chats::fill_hooks(h);
  h.add_suggested = [](const Tolvet& t, std::int64_t project, const Json& suggestion) {
    return static_cast<std::int64_t>(allow::add_suggested(t, project, suggestion));
  };
}

}  // namespace tolvet::dispatch
