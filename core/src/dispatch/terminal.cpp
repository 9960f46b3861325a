#include "dispatch/terminal.hpp"

#include "base/text.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/run.hpp"

namespace tolvet::dispatch {

OJson terminal_log(const Tolvet& t) {
  OJson lines = OJson::array();
  for (const auto& l : t.term_lines()) {
    OJson line;
    to_json(line, l);
    lines.push_back(std::move(line));
  }
  return lines;
}

Json arm(Tolvet& t, rpc::TerminalLog&&) {
  Json lines = Json::array();
  for (const auto& l : t.term_lines()) lines.push_back(l);
  return lines;
}

// The human's own command: always in the sandbox, whatever the settings say, in the agent's
// workspace. A command that fails to run is no error of the request: its line says what happened.
TermLine terminal_run(Tolvet& t, rpc::TerminalRun&& r) {
  std::string command(text::trim(r.command));
  if (command.empty()) throw Error("type a command");
  AgentRow agent = t.db()->agent(r.agent_id);
  auto folder = t.workspace(agent);
  std::uint64_t id = t.term_start(agent, "you", command);
  sandbox::RunOptions options;
  options.hide = {t.paths().home};
  try {
    sandbox::Output out = sandbox::run("seatbelt", command, folder, false, false, options);
    std::string shown = out.stdout_text;
    if (!text::trim(out.stderr_text).empty()) {
      if (!shown.empty() && !shown.ends_with('\n')) shown += '\n';
      shown += out.stderr_text;
    }
    std::optional<std::string> note;
    if (sandbox::looks_blocked(out)) note = "the sandbox stopped this (no network, no writes outside the workspace)";
    t.term_finish(id, shown, out.code, note);
  } catch (const std::exception& e) {
    t.term_finish(id, "", std::nullopt, error_text(e));
  }
  for (const auto& l : t.term_lines())
    if (l.id == id) return l;
  throw Error("the terminal lost that line");
}

Json arm(Tolvet& t, rpc::TerminalRun&& r) { return terminal_run(t, std::move(r)); }

Json arm(Tolvet& t, rpc::Ledger&&) { return Json(t.db()->ledger_today()); }

}  // namespace tolvet::dispatch
