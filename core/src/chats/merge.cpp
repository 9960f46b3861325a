/*
 * Folds one agent into another: the kept agent takes on the other's role, prompt, tools, notes,
 * routes and files, and the absorbed one is removed. merge_preview reports the outcome without
 * changing anything; merge_agents checks, stops the absorbed agent, and changes the rows in one
 * transaction. A failure there restarts the absorbed agent and is passed on. After the commit,
 * errors in sweeping sessions, moving files and removing keys are only reported to stderr, and the
 * kept agent is restarted near the end.
 */
#include "chats/merge.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "chats/projects.hpp"
#include "engine/copy_into.hpp"
#include "engine/engine.hpp"
#include "pricing/pricing.hpp"
#include "settings/settings.hpp"
#include "store/time.hpp"
#include "tools/slugify.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace tolvet {

// The output price stands for strength. With prices 15 and 75 the dearer model wins, a tie keeps
// a, and "rehearsal" scores -1 to rank below any model priced at zero or more.
std::string merge::stronger_model(const std::string& a, const std::string& b, const Settings& settings) {
  auto score = [&](const std::string& model) {
    if (model == "rehearsal") return -1.0;
    return pricing::price_for(model, settings.prices).output;
  };
  return score(b) > score(a) ? b : a;
}

namespace chats {

namespace {

struct Pair {
  AgentRow keep;
  AgentRow absorb;
};

Pair load(const Tolvet& t, std::int64_t keep_id, std::int64_t absorb_id) {
  AgentRow keep = t.db()->agent(keep_id);
  AgentRow absorb = t.db()->agent(absorb_id);
  return {std::move(keep), std::move(absorb)};
}

// Order is kept: [x, y] with [y, z] gives [x, y, z].
std::vector<std::string> tool_union(const AgentRow& keep, const AgentRow& absorb) {
  std::vector<std::string> tools = keep.tools;
  for (const std::string& tool : absorb.tools)
    if (std::find(tools.begin(), tools.end(), tool) == tools.end()) tools.push_back(tool);
  return tools;
}

std::string joined_role(const AgentRow& keep, const AgentRow& absorb) {
  // Final full stops go so that the joint supplies one: "Baker." and "Miller." become "Baker.
  // Also: Miller."
  std::string_view kept = text::trim(keep.role);
  while (!kept.empty() && kept.back() == '.') kept.remove_suffix(1);
  return std::string(kept) + ". Also: " + std::string(text::trim(absorb.role));
}

std::string joined_prompt(const AgentRow& keep, const AgentRow& absorb) {
  return std::string(text::trim(keep.prompt)) + "\n\nYou also do the work of @" + absorb.slug +
         ", who has joined your house. Their instructions:\n" + std::string(text::trim(absorb.prompt));
}

// Leading white space stays. For "  ab " the trimmed view starts at offset 2 with size 2, so the
// first 4 characters are returned. This needs text::trim to return a view into s.
std::string_view trim_end(std::string_view s) {
  const std::string_view both = text::trim(s);
  if (both.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(both.data() - s.data()) + both.size());
}

void report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

Json merge_preview(const Tolvet& t, std::int64_t keep_id, std::int64_t absorb_id, const std::optional<std::string>& name) {
  const Pair p = load(t, keep_id, absorb_id);
  if (keep_id == absorb_id || p.keep.is_mayor || p.absorb.is_mayor || p.keep.tolvet_id != p.absorb.tolvet_id)
    throw Error("those two can't be merged");
  const std::vector<std::string> tools = tool_union(p.keep, p.absorb);
  const fs::path folder = t.workspace(p.absorb);
  std::int64_t files = 0;
  std::error_code ec;
  // Direct entries only, a folder counting as one; an error on the way gives 0 rather than a
  // partial count.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++files;
  if (ec) files = 0;
  std::string slug = p.keep.slug;
  if (name) {
    // A name that slugifies to nothing leaves the present slug.
    std::string wanted = tools::slugify(*name);
    if (!wanted.empty()) slug = std::move(wanted);
  }
  Tolvet copy = t;
  const std::string model = merge::stronger_model(p.keep.model, p.absorb.model, copy.settings());
  const std::string notes = t.db()->notes(absorb_id);
  return Json{{"files_moved", files},
              {"model", model},
              {"name", slug},
              {"notes_added_chars", char_count(text::trim(notes))},
              {"removed", p.absorb.slug},
              {"role", joined_role(p.keep, p.absorb)},
              {"tools", tools}};
}

AgentRow merge_agents(const Tolvet& handle, std::int64_t keep_id, std::int64_t absorb_id,
                      const std::optional<std::string>& name) {
  Tolvet t = handle;
  if (keep_id == absorb_id) throw Error("pick two different agents");
  const Pair p = load(t, keep_id, absorb_id);
  const AgentRow& keep = p.keep;
  const AgentRow& absorb = p.absorb;
  if (keep.removed_at || absorb.removed_at) throw Error("one of them has already left the wendle");
  if (keep.is_mayor || absorb.is_mayor) throw Error("the Mayor can't be merged");
  if (keep.tolvet_id != absorb.tolvet_id) throw Error("both agents must live in the same wendle");
  // An agent without a known state counts as quiet.
  for (const AgentRow* a : {&keep, &absorb}) {
    const auto state = t.state_of(a->id);
    if (state && (state->first == AgentState::thinking || state->first == AgentState::working))
      throw Error("@" + a->slug + " is busy; merge them once both are quiet");
  }

  std::optional<std::string> new_slug;
  if (name) {
    std::string wanted = tools::slugify(*name);
    if (!wanted.empty() && wanted != keep.slug) {
      const auto taken = t.db()->find_agent(keep.tolvet_id, wanted);
      // The absorbed agent's own name is allowed, as that agent leaves in this merge.
      if (taken && taken->id != absorb.id) throw Error("there is already a cottage called " + wanted);
      new_slug = std::move(wanted);
    }
  }
  const std::string model = merge::stronger_model(keep.model, absorb.model, t.settings());
  // Taken from the row with the old slug, since the folder must still be found after the rename.
  const fs::path old_home = t.workspace(keep);

  // The absorbed agent stops first, so nothing it still runs writes after its work has moved.
  t.despawn_agent(absorb.id);
  // On a throw, tx and db end before the handler runs, so spawn_agent is called with the
  // transaction abandoned and the handle released.
  try {
    auto db = t.db();
    auto tx = db->transaction();
    if (new_slug) db->rename_agent(keep.id, *new_slug);
    // Read after the rename so that update_agent does not write the old slug back.
    AgentRow changed = db->agent(keep.id);
    changed.role = joined_role(keep, absorb);
    changed.prompt = joined_prompt(keep, absorb);
    changed.tools = tool_union(keep, absorb);
    changed.model = model;
    db->update_agent(changed);
    std::vector<std::string> merged = keep.merged;
    auto add = [&](const std::string& slug) {
      if (std::find(merged.begin(), merged.end(), slug) == merged.end()) merged.push_back(slug);
    };
    // Earlier merges are carried along: merged [a] absorbing b, whose own list is [a, c], gives
    // [a, b, c].
    add(absorb.slug);
    for (const std::string& slug : absorb.merged) add(slug);
    db->set_merged(keep.id, merged);
    const std::string kept_notes = db->notes(keep.id);
    const std::string absorbed_notes = db->notes(absorb.id);
    const std::string_view added = text::trim(absorbed_notes);
    // Blank notes add no heading.
    if (!added.empty())
      db->set_notes(keep.id, std::string(trim_end(kept_notes)) + "\n\n## From @" + absorb.slug + "\n" +
                                 std::string(added));
    // The open sessions end here; empty ones are swept (with their files) once this has committed.
    db->run("UPDATE sessions SET ended_at=? WHERE agent_id IN (?,?) AND ended_at IS NULL", tolvet::db::now(),
            keep.id, absorb.id);
    db->move_routes(absorb.id, keep.id);
    db->remove_agent(absorb.id);
    // Confirms that removed_at was set before committing; otherwise the throw abandons the whole
    // merge.
    if (!db->one<std::string>("SELECT removed_at FROM agents WHERE id=?", absorb.id))
      throw Error("@" + absorb.slug + " could not be moved out");
    tx.commit();
  } catch (...) {
    // Nothing changed: the absorbed agent goes back to work.
    t.spawn_agent(absorb.id);
    throw;
  }

  // The merge is committed from here on, so a failed sweep is reported and the rest still runs.
  for (const std::int64_t id : {keep.id, absorb.id}) {
    try {
      t.db()->end_session(id);
    } catch (const std::exception& e) {
      report(std::string("merge: empty chats of a merged agent weren't swept: ") + e.what());
    }
  }

  // The kept agent's files follow it to its new name.
  const AgentRow kept = t.db()->agent(keep.id);
  if (new_slug) {
    const fs::path new_home = t.paths().workspaces / (std::to_string(kept.tolvet_id) + "-" + kept.slug);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as taken. A free place
    // gets a rename; a taken one is merged into by copying.
    if (!fs::exists(fs::symlink_status(new_home, ec))) {
      fs::rename(old_home, new_home, ec);
      if (ec) report("merge: @" + kept.slug + "'s files stayed under the old name: " + ec.message());
    } else {
      try {
        merge::copy_into(old_home, new_home);
      } catch (const std::exception& e) {
        report("merge: some of @" + kept.slug + "'s own files didn't follow the new name: " + e.what());
      }
    }
  }
  try {
    const fs::path home = t.workspace(kept);
    const fs::path from = t.workspace(absorb);
    // A subfolder of its own keeps the absorbed files from mixing with kept files of the same
    // name.
    merge::copy_into(from, home / ("from-" + absorb.slug));
  } catch (const std::exception& e) {
    report("merge: some of @" + absorb.slug + "'s files weren't copied: " + e.what());
  }

  // Keys, the absorbed agent's task (already stopped) and the "agents" event of a removal.
  try {
    t.remove_agent(absorb.id);
  } catch (const std::exception& e) {
    report(std::string("merge: the absorbed agent's keys weren't removed: ") + e.what());
  }
  // Restarted only after its row, notes and files have been dealt with.
  t.despawn_agent(keep.id);
  t.spawn_agent(keep.id);
  t.emit(ev::Notes{keep.id});
  t.emit(ev::Session{keep.id});
  t.emit(ev::Agents{});
  return t.db()->agent(keep.id);
}

}  // namespace chats
}  // namespace tolvet
