/*
 * Handles four requests an agent makes about its settlement: hiring another agent, pinning a plan,
 * proposing a merge and building. Each handler works through the engine's database, methods or
 * hooks and returns an outcome whose text the agent reads, which is why refusals suggest what to
 * do instead. Hiring and building act at once, while a plan or a merge only records a proposal for
 * the human to decide. Hiring also keeps a daily count in the key-value store and passes on the
 * source of outside content the hiring turn has read.
 */
#include "tools/found.hpp"

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "providers/route.hpp"
#include "store/time.hpp"
#include "tools/buildable.hpp"
#include "tools/slugify.hpp"
#include "tools/taint.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tolvet::tools {

namespace {

const std::vector<std::string>& hired_families() {
  static const std::vector<std::string> f = {"files", "web", "library", "mail", "notes", "petition"};
  return f;
}

// A stored count as decimal text; a leading "+" is accepted, anything unreadable counts 0.
std::int64_t read_count(const std::optional<std::string>& text) {
  // A missing key counts as 0, which is how the first hire of a day starts.
  if (!text) return 0;
  std::string_view s = *text;
  // `std::from_chars` takes a leading minus but not a plus, so "+3" must lose its sign to read as
  // 3.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be a number: "4x" stops at the x and gives 0, not 4, and a value too
  // large for 64 bits gives 0 as well.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

ToolOutcome hire(const Tolvet& engine, const AgentRow& me, std::string_view name, std::string_view role_in,
                 std::string_view prompt_in, std::string_view model_in) {
  Tolvet t = engine;
  // The slug is what gets compared and stored, so two spellings that give the same slug count as
  // the same name.
  const std::string slug = slugify(name);
  const std::string role(text::trim(role_in));
  if (slug.empty() || role.empty()) return err("give the new agent a name and a one-line role");

  std::size_t living = 0;
  for (const auto& a : t.db()->agents(false)) {
    if (a.tolvet_id != me.tolvet_id) continue;
    // Returning from inside the loop puts this refusal ahead of the limit below: a taken name is
    // reported as taken even when the settlement is full.
    if (a.slug == slug) return err("@" + slug + " already lives here; ask them instead");
    ++living;
  }
  // With 11 living agents the hire goes through and makes 12; with 12 it is refused.
  if (living >= kMaxAgents)
    return err(fmt::format("the wendle is full ({} cottages); use an existing neighbour, or petition the human to "
                           "remove one",
                           kMaxAgents));
  // The date is part of the key, so a new day finds no count and nothing has to reset the old one.
  const std::string day_key = fmt::format("hires:{}:{}", me.tolvet_id, db::today());
  const std::int64_t hired_today = read_count(t.db()->kv_get(day_key));
  if (hired_today >= kHiresPerDay)
    return err(fmt::format("you've built {} cottages today; use an existing neighbour", kHiresPerDay));

  const Settings s = t.settings();
  const std::string wanted(text::trim(model_in));
  const auto& configured = t.hooks().configured;
  const bool usable = !wanted.empty() && (configured ? configured(s, wanted) : providers::configured(s, wanted));
  // A model that isn't configured is no error: the default takes its place, and the reply names
  // the model actually used.
  const std::string model = usable ? wanted : s.default_model;

  const std::int64_t id = t.create_agent(me.tolvet_id, slug, role, text::trim(prompt_in), model, hired_families());
  t.agent_needs_placing(id);
  // The role and prompt may repeat what this turn read, so its source is stored under the key
  // `notes_write` uses for an agent's notes.
  if (auto source = turn_read(t, me.id)) t.db()->kv_set("notes_read:" + std::to_string(id), *source);
  // Written only after the agent exists, so a refused hire uses up none of the day's allowance.
  t.db()->kv_set(day_key, std::to_string(hired_today + 1));

  const AgentRow hired = t.db()->agent(id);
  // The new agent takes messages only once its cottage stands, so the caller is not told it is
  // ready before the human has placed it.
  return ok(fmt::format(
      "Built @{0} ({1}) on {2}. Its cottage waits for the human to place it in the village; once it stands, "
      "ask(@{0}, ...). Tell the human you hired it.",
      hired.slug, role, hired.model));
}

ToolOutcome plan_construction(const Tolvet& t, const AgentRow& me, const Json& input) {
  const Json detail = {{"prompt", arg_text(input, "prompt")}, {"role", arg_text(input, "role")}};
  const auto& plan_add = t.hooks().plan_add;
  if (!plan_add) return err("the Builder's board isn't open yet");
  std::int64_t id = 0;
  try {
    // The hook judges the kind and the other arguments; an `Error` it throws becomes the refusal
    // the agent reads.
    id = plan_add(t, me.tolvet_id, arg_text(input, "kind"), arg_text(input, "what"), detail, arg_text(input, "why"),
                  me.slug);
  } catch (const Error& e) {
    return err(e.message());
  }
  return ok(fmt::format(
      "Pinned plan #{} to the Builder's board. The human decides; once approved it's built when the stores can pay.",
      id));
}

ToolOutcome suggest_merge(const Tolvet& engine, const AgentRow& me, const Json& input) {
  Tolvet t = engine;
  std::optional<AgentRow> keep = t.db()->find_agent(me.tolvet_id, arg_text(input, "keep"));
  std::optional<AgentRow> absorb = t.db()->find_agent(me.tolvet_id, arg_text(input, "absorb"));
  if (!keep || !absorb) return err("no such agents in this wendle");
  // Compared by id after the lookup, so the same agent given twice is caught however it was named.
  if (keep->id == absorb->id || keep->is_mayor || absorb->is_mayor)
    return err("pick two different agents, neither of them the Mayor");
  // The sentence with the slugs is for the human; the ids in the JSON identify the two agents as
  // data.
  Petition p = t.file_petition(me.tolvet_id, me.id, "merge",
                               fmt::format("Merge @{} into @{}? {}", absorb->slug, keep->slug, arg_text(input, "reason")),
                               Json{{"absorb_id", absorb->id}, {"keep_id", keep->id}});
  return ok(fmt::format("Petition #{} asks the human to merge @{} into @{}. Carry on; their answer will come as a message.",
                        p.id, absorb->slug, keep->slug));
}

ToolOutcome build(const Tolvet& t, const AgentRow& me, const Json& input) {
  const std::string kind = arg_text(input, "kind");
  const bool landmark = is_landmark(kind);
  const auto& build_hook = t.hooks().build;
  if (!build_hook) return err(fmt::format("there's no {} in the catalog", kind));
  try {
    build_hook(t, me.tolvet_id, kind);
  } catch (const Error& e) {
    return err(e.message());
  }
  // For a landmark, a hook that returns without error may only have put goods in, so the stored
  // level decides the wording: 0 means unfinished, 1 or more means built.
  if (landmark) {
    std::int64_t level = 0;
    try {
      // If the lookup throws, the level stays 0 and the agent hears that the landmark isn't
      // finished.
      level = t.db()->building_level(me.tolvet_id, kind);
    } catch (const std::exception&) {
    }
    if (level < 1)
      return ok(fmt::format(
          "Put what the stores could give toward the {}. It isn't finished yet; it rises as more goods go in.", kind));
  }
  return ok(fmt::format("Built the {}. The village's stores have changed.", kind));
}

}  // namespace tolvet::tools
