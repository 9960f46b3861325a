#include "engine/kept_from_runs.hpp"

#include "engine/engine.hpp"

#include <filesystem>
#include <optional>

namespace tolvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTold = "kept_from_runs_told";
// Where a version before this one kept the folder's path while its notice was shown.
constexpr std::string_view kShownBefore = "kept_from_runs";

}  // namespace

std::string kept_from_runs_line(std::string_view folder) {
  return "Earlier versions of Wendle moved what agents' commands seemed to make among your home folders' hidden "
         "files into " +
         std::string(folder) +
         ". Wendle no longer moves anything, and leaves that folder as it is: look through it, and delete it when "
         "you no longer need it.";
}

void tell_of_kept_from_runs(Tolvet& t) {
  if (t.db()->kv_get(kTold)) return;
  std::error_code ec;
  const fs::path kept = fs::absolute(t.paths().home / "kept-from-runs", ec).lexically_normal();
  if (ec || !fs::is_directory(kept, ec)) return;

  const std::int64_t town = t.current_tolvet();
  auto g = t.db();
  std::optional<std::int64_t> mayor;
  for (const AgentRow& a : g->agents(false))
    if (a.is_mayor && a.tolvet_id == town) mayor = a.id;
  if (!mayor) return;

  // Shown to the person in the chat and never sent to a model: a line of kind "system" without blocks.
  Tx tx = g->transaction();
  const std::int64_t session = g->current_session(*mayor);
  g->add_message(session, *mayor, "user", "system", std::nullopt, kept_from_runs_line(kept.string()), {});
  g->kv_set(kTold, "1");
  g->kv_del(kShownBefore);
  tx.commit();
}

}  // namespace tolvet
