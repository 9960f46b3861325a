#pragma once

#include "store/records.hpp"
#include "tools/executor.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet {
class Tolvet;
}

namespace tolvet::tools {

struct ShellOptions {
  // How long the command may run, and how long the call waits for the human's answer.
  std::chrono::milliseconds deadline{300000};
  std::chrono::milliseconds wait{600000};
};

// The `shell` tool: runs the command in the agent's workspace (or in `cwd`), confined by the
// settings' sandbox mode, shown live in the terminal. A command the pre-check objects to, one the
// sandbox refused and a folder outside the workspace go to the human as a "sandbox" petition unless
// a standing rule covers them; a command that program rules cover runs as an approved one, with the
// file system as it is but for the secret folders. A failure to start or a command past its
// deadline throws `Error`.
ToolOutcome shell(const Tolvet& engine, const AgentRow& agent, std::string_view command,
                  const std::optional<std::string>& cwd, const ShellOptions& options = {});

}  // namespace tolvet::tools
