/*
 * Connects the engine to the parts built above it by filling its table of hooks with functions
 * from the village, chat, program, cloud, connector and notification code. The engine calls
 * through the table and so needs no knowledge of those parts. Settings get a similar table of
 * their own, built by install_account_view. Whether a model can be used is answered by two hooks
 * that share one rule but differ in where their facts come from.
 */
#include "dispatch/hooks.hpp"

#include "chats/hooks.hpp"
#include "cli/accounts.hpp"
#include "cli/codex.hpp"
#include "cli/gemini.hpp"
#include "cli/programs.hpp"
#include "cli/rehearsal.hpp"
#include "cli/turn.hpp"
#include "dispatch/connector_hooks.hpp"
#include "providers/route.hpp"
#include "cloud/hooks.hpp"
#include "notify/hooks.hpp"
#include "sandbox/allow.hpp"
#include "settings/neighbours.hpp"
#include "settings/settings.hpp"
#include "village/hooks.hpp"
#include "desktop/user_service.hpp"

namespace tolvet::dispatch {

// Builds a complete Neighbours and hands it over in one move. find_cli and account_status are the
// two questions settings can then ask about the programs.
void install_account_view(std::chrono::milliseconds refresh_every) {
  settings::Neighbours n;
  n.find_cli = [](std::string_view program, std::string_view env_var,
                  const std::vector<std::filesystem::path>& home_dirs) {
    return claude_code::find_cli(program, env_var, home_dirs);
  };
  // Asked on the neighbours' own thread; the view shows the last known status.
  n.account_status = [](std::string_view provider) { return accounts::status(provider); };
  n.refresh_every = refresh_every;
  settings::set_neighbours(std::move(n));
}

void install_program_hooks(EngineHooks& h) {
  village::install(h);
  h.service_installed = [] { return platform::service::installed(); };
  h.service_running = [] { return platform::service::running(); };
  chats::fill_hooks(h);
  h.claude_available = [] { return claude_code::available(); };
  // The sign-in is asked about only when the program is available, as && stops at the first false;
  // the Gemini hook works the same way.
  h.codex_ready = [] { return codex::available() && codex::signed_in(); };
  h.gemini_ready = [] { return gemini_cli::available() && gemini_cli::signed_in(); };
  h.plan_turn = claude_code::plan_turn;
  h.leave_rehearsal = [](const Tolvet& t) { return accounts::leave_rehearsal(t); };
  // Uses the default refresh_every of 10 seconds.
  install_account_view();
  // Looks for the programs and sign-ins at the time of the call, so the answer is current but may
  // take longer than connected's.
  h.configured = [](const Settings& s, const std::string& model) {
    providers::AccountChecks checks;
    checks.find_cli = [](std::string_view program, std::string_view env_var,
                         const std::vector<std::filesystem::path>& home_dirs) {
      return claude_code::find_cli(program, env_var, home_dirs);
    };
    checks.codex_signed_in = [] { return codex::signed_in(); };
    checks.gemini_signed_in = [] { return gemini_cli::signed_in(); };
    return providers::configured(s, model, checks);
  };
  // The same from the last known programs and sign-ins, for the interface state.
  h.connected = [](const Settings& s, const std::string& model) {
    providers::AccountChecks checks;
    checks.find_cli = [](std::string_view program, std::string_view env_var,
                         const std::vector<std::filesystem::path>& home_dirs) {
      return settings::known_program(program, env_var, home_dirs);
    };
    // The last known state is filed by account, so Codex's sign-in is looked up as "chatgpt".
    checks.codex_signed_in = [] { return settings::known_account("chatgpt").signed_in; };
    checks.gemini_signed_in = [] { return settings::known_account("gemini").signed_in; };
    return providers::configured(s, model, checks);
  };
  cloud::install(h);
  fill_connector_hooks(h);
  notify::install(h);
  h.add_suggested = [](const Tolvet& t, std::int64_t project, const Json& suggestion) {
    return static_cast<std::int64_t>(allow::add_suggested(t, project, suggestion));
  };
}

}  // namespace tolvet::dispatch
