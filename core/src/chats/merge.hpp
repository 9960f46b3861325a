#pragma once

// Merging two agents into one house: the kept agent takes over the absorbed agent's role, prompt,
// tools, notes, files and routes, and the absorbed agent leaves.

#include "base/json.hpp"
#include "store/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvet {

class Tolvet;
struct Settings;

namespace merge {
// `b` when its output price is higher than `a`'s ("rehearsal" counts below every price), else `a`.
std::string stronger_model(const std::string& a, const std::string& b, const Settings& settings);
}  // namespace merge

namespace chats {

// What a merge would make: {"files_moved","model","name","notes_added_chars","removed","role","tools"}.
Json merge_preview(const Tolvet& t, std::int64_t keep_id, std::int64_t absorb_id, const std::optional<std::string>& name);
// Performs the merge and answers the kept agent as stored afterwards.
AgentRow merge_agents(const Tolvet& t, std::int64_t keep_id, std::int64_t absorb_id,
                      const std::optional<std::string>& name);

}  // namespace chats
}  // namespace tolvet
