#pragma once

#include "base/json.hpp"
#include "providers/chat_types.hpp"
#include "store/records.hpp"

#include <memory>
#include <string>
#include <vector>

// The tools offered to models: each family's fixed names, descriptions and input schemas.
namespace tolvet::tools {

// The tool list of an agent: the tools of every family its `tools` names, families in the fixed
// order mail, library, notes, shell, files, web, petition, found. Reads only `tools` and
// `is_mayor` (the Mayor's `ask` and `send` take an extra `model`). Never fails.
std::vector<providers::ToolSpec> specs_for(const AgentRow& agent);
// The same list, built once per set of families (and Mayor or not) and then shared: never changed
// after it is made. Never fails.
std::shared_ptr<const std::vector<providers::ToolSpec>> shared_specs(const AgentRow& agent);
// The same list built afresh.
std::vector<providers::ToolSpec> build_specs(const AgentRow& agent);

// An input schema: {"properties": ..., "required": [...], "type": "object"}; `required` is always
// present.
Json obj(Json properties, const std::vector<std::string>& required);

}  // namespace tolvet::tools
