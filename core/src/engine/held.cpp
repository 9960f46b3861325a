// Carrying out held actions. The commands, file operations, web requests and connector writes
// themselves come with the shell, file, web and connector tools; until then an approval reaches
// the agent with a plain "not yet" result, so nothing is reported as done that was not done.
#include "engine/held.hpp"

#include "engine/engine.hpp"
#include "tools/executor.hpp"

namespace tolvet::held {

namespace {
constexpr const char* kNotYet = "this approved action can't be carried out here yet; nothing was done";
}  // namespace

std::string failure_text(const std::exception& e) { return "failed: " + error_text(e); }

std::string sandbox(const Tolvet& t, const Petition& p) {
  if (!p.agent_id) throw Error("no agent");
  AgentRow agent = t.db()->agent(*p.agent_id);
  (void)t.workspace(agent);
  std::string tool = tools::arg_text(p.detail, "tool");
  if (tool == "shell" || tool == "read_file" || tool == "edit_file" || tool == "write_file" || tool == "list_files")
    return failure_text(Error(kNotYet));
  return "approved";
}

std::string web(const Tolvet&, const Json&) { return failure_text(Error(kNotYet)); }

std::string connector_write(const Tolvet&, const Petition&) { return failure_text(Error(kNotYet)); }

}  // namespace tolvet::held
