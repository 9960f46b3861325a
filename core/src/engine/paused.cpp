/*
 * Admits a message to paused work only while its sender stays within a byte limit.
 */
#include "engine/paused.hpp"

namespace tolvet {

bool keep_paused(Db& db, std::int64_t agent_id, std::optional<std::int64_t> task_id, std::string_view origin,
                 std::string_view text, const std::vector<std::int64_t>& chain, std::string_view boot) {
  const auto size = static_cast<std::int64_t>(text.size());
  // Testing size first keeps the subtraction from going negative; exactly reaching the limit is
  // allowed.
  if (size > kPausedPerSender || db.paused_bytes_from(origin) > kPausedPerSender - size) return false;
  db.pause_work(agent_id, task_id, origin, text, chain, false, boot);
  return true;
}

}  // namespace tolvet
