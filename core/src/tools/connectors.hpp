#pragma once

#include "base/json.hpp"
#include "store/records.hpp"
#include "tools/executor.hpp"

#include <string_view>

namespace tolvet {
class Tolvet;
}

// The connector tools: reads from the services the human connected (they mark the turn with the
// connector's name), and writes that go to the human as "connector_write" petitions. The services
// themselves are reached through the engine's connector hooks; without them no connector can be
// used.
namespace tolvet::tools {

ToolOutcome connector_read(const Tolvet& t, const AgentRow& agent, std::string_view name, std::string_view path,
                           const Json& body);
ToolOutcome connector_write(const Tolvet& t, const AgentRow& agent, std::string_view name, std::string_view action,
                            const Json& params);

}  // namespace tolvet::tools
