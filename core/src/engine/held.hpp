#pragma once

#include "base/json.hpp"
#include "store/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvet {
class Tolvet;

// Carrying out what an approved petition held: a command or file operation outside the sandbox, a
// web search or fetch after a read, a connector write. Each gives the result text the agent reads
// after the approval; a failure of the action's own work is that text ("failed: ..."), not an error.
namespace held {

// What carrying out an approved "sandbox" petition came to.
struct Carried {
  // The result the agent reads; when held again, what changed and the new petition.
  std::string text;
  // The new petition when the command did not run because a path it names leads elsewhere than
  // the petition showed, or when it ran and the sandbox refused it a path the petition did not show.
  std::optional<std::int64_t> held_again;
  // False when the command was not run at all (held again, or its paths are known only when it
  // runs); `text` then says why.
  bool ran = true;
  // The command failed: it ended with an exit status other than 0, or could not run to its end.
  bool failed = false;
};

// An approved "sandbox" petition. A command runs alone among the agent's commands (the agent's own
// running one is stopped first), in the folder it was asked for ("there's no folder at {}" when
// that is gone), and only while its paths lead where the petition showed, looked at once nothing of
// the agent runs; otherwise it is held again in a new petition that names the change. Throws only for the
// failures that end the answer: "no agent", the store's error reading the agent, the error finding
// its workspace.
Carried sandbox(const Tolvet& t, const Petition& p);
// An approved "web_after_read" petition. Never throws.
std::string web(const Tolvet& t, const Json& detail);
// An approved "connector_write" petition. Never throws.
std::string connector_write(const Tolvet& t, const Petition& p);

// The result text of a failed action: "failed: " and the error's message with its causes.
std::string failure_text(const std::exception& e);

}  // namespace held
}  // namespace tolvet
