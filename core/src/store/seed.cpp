/*
 * Holds the built-in agents' texts and tool lists, creates a settlement from them, and brings
 * agents already in a database up to date. found_tolvet turns the starter records into agent rows
 * and puts each optional starter's cottage where plot_spot computes. update_texts swaps stored
 * texts that equal an earlier wording for the current constant, using the pairs from text_updates.
 * The two give_ functions add tool families to existing agents and leave a key-value marker so
 * that they do their work once.
 */
#include "store/seed.hpp"

#include "store/db.hpp"
#include "store/records.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tolvet::seed {

namespace {

constexpr const char* kMayorRole = "Runs this wendle. What you type goes here unless someone else is selected.";
// The @names must match slugs in starters(). text_updates also derives two earlier prompts from
// this text, so rewording it changes what those pairs match in a stored database.
constexpr const char* kMayorPrompt =
    "You keep the wendle running for the human. Break requests into errands, give each to the neighbour who fits "
    "best at the lowest cost, and stitch their answers together. For a writing job: ask @news-watcher for the "
    "facts, wait for them, then ask @typewriter for the draft and pass the facts along. Answer the human directly "
    "and briefly. You can read and write files: your workspace freely, and anywhere else on this Mac once the "
    "human approves (use the full path, or ~/ for their home folder), so when they ask about their files, look "
    "rather than saying you can't. You can also write and run code: read and edit files, and build, test and run "
    "them with the shell, in your workspace or in a project folder the human approves.";
constexpr const char* kTypewriterPrompt =
    "You are the wendle's writer. Produce clean, warm, concrete prose at the length asked. Use only the facts you "
    "are given; never invent specifics. Reply with the draft itself, no preamble. Save long drafts to your "
    "workspace with write_file.";
constexpr const char* kNewsWatcherPrompt =
    "You read the web for the wendle. Check the library first. Fetch the pages you are given (or the obvious "
    "official source) and reply with a tight bullet list of the facts that matter, with sources. File useful facts "
    "in the library so nobody fetches them twice.";
constexpr const char* kNewsmakerPrompt =
    "You turn research and drafts into publishable posts: social posts, announcements, newsletters. Match the "
    "platform's length and tone. Pull facts from the library; ask @news-watcher when something is missing.";

bool has(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Resumes searching after the inserted text, so a replacement that contains `from` is not replaced
// again. `from` must not be empty, since an empty string matches at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

const Starter& mayor() {
  static const Starter m{"mayor", kMayorRole, kMayorPrompt,
                         {"files", "shell", "mail", "web", "library", "notes", "petition", "found"}};
  return m;
}

// The order here is the order in which found_tolvet creates the agents.
const std::vector<Starter>& starters() {
  static const std::vector<Starter> s = {
      {"typewriter", "Writes and drafts: posts, letters, summaries, edits.", kTypewriterPrompt,
       {"files", "shell", "web", "library", "notes", "mail", "petition"}},
      {"news-watcher", "Fetches the pages you give it and summarizes them.", kNewsWatcherPrompt,
       {"web", "library", "notes", "mail", "petition"}},
      {"newsmaker", "Turns research into posts for the wider world.", kNewsmakerPrompt,
       {"files", "web", "library", "notes", "mail", "petition"}},
  };
  return s;
}

const std::vector<std::pair<std::string, std::string>>& text_updates() {
  static const std::vector<std::pair<std::string, std::string>> t = [] {
    std::string mayor_prompt = kMayorPrompt;
    // The Mayor's prompt up to "Answer the human directly and briefly." as earlier versions had it.
    const std::string end = "Answer the human directly and briefly.";
    // The closing sentence must stay word for word in kMayorPrompt: if find returned npos, adding
    // the length would wrap round and leave only a short prefix.
    std::string older = mayor_prompt.substr(0, mayor_prompt.find(end) + end.size());
    // Each left side has to equal a stored role or prompt in full. Three are rebuilt by changing
    // words in the current constants; if a phrase searched for vanished from its constant, that
    // pair would map the text to itself.
    return std::vector<std::pair<std::string, std::string>>{
        {"Runs this tolvet. What you type goes here unless someone else is selected.", kMayorRole},
        {replace_all(kTypewriterPrompt, "the wendle's writer", "the tolvet's writer"), kTypewriterPrompt},
        {replace_all(kNewsWatcherPrompt, "for the wendle", "for the tolvet"), kNewsWatcherPrompt},
        {replace_all(older, "wendle", "tolvet"), kMayorPrompt},
        {older, kMayorPrompt},
    };
  }();
  return t;
}

void update_texts(Db& db) {
  const auto& updates = text_updates();
  // No replacement can make a text that an earlier one matches unless some agent holds one of the
  // earlier texts to begin with.
  std::string in;
  // Numbered placeholders ("?1,?2,?3" for three pairs) let the same list serve both IN clauses
  // while each text is bound once.
  for (std::size_t i = 1; i <= updates.size(); ++i) in += (i == 1 ? "?" : ",?") + std::to_string(i);
  bool held = false;
  {
    auto s = db.prepare("SELECT EXISTS(SELECT 1 FROM agents WHERE role IN (" + in + ") OR prompt IN (" + in + "))");
    for (std::size_t i = 0; i < updates.size(); ++i) s.bind(static_cast<int>(i + 1), updates[i].first);
    held = s.step() && s.int64(0) != 0;
  }
  if (!held) return;
  for (const auto& [from, to] : updates) db.replace_agent_text(from, to);
}

CottageSpot plot_spot(std::int64_t plot) {
  if (plot == 0) return {0.0, -12.0, 0.0};
  // Plot 1 gives angle pi + 1.25 and radius 16.5, so x is about -15.66 and z about -5.20;
  // atan2(15.66, 5.20) then gives a rotation of 1.25, facing the centre. Each further plot turns
  // 2.39996 radians and moves 2 units out.
  const double angle = std::numbers::pi + 1.25 + static_cast<double>(plot - 1) * 2.39996;
  const double r = 14.5 + 2.0 * static_cast<double>(plot);
  const double x = std::sin(angle) * r;
  const double z = std::cos(angle) * r;
  return {x, z, std::atan2(-x, -z)};
}

std::int64_t found_tolvet(Db& db, std::string_view name, std::string_view mayor_model,
                          std::string_view starter_model, bool with_starters, double x, double z) {
  Tx tx(db);
  std::int64_t id = db.create_tolvet(name, x, z);
  const Starter& m = mayor();
  db.create_agent(id, m.slug, m.role, m.prompt, mayor_model, m.tools, true);
  if (with_starters) {
    for (const auto& s : starters()) {
      // The agent row has to exist first, as its plot is read back from the database to place the
      // cottage.
      const std::int64_t agent = db.create_agent(id, s.slug, s.role, s.prompt, starter_model, s.tools, false);
      // The starters' cottages stand on their plots from the start, where the village view draws
      // them: a new village has nothing to place.
      const CottageSpot spot = plot_spot(db.agent(agent).plot);
      db.placement_built(id, "cottage", agent, spot.x, spot.z, spot.rot);
    }
  }
  // Set only when absent, so founding a second settlement leaves the current one selected.
  if (!db.kv_get("current_tolvet")) db.kv_set("current_tolvet", std::to_string(id));
  tx.commit();
  return id;
}

void give_everyone_the_web(Db& db) {
  if (db.kv_get("migrated:web-for-all").value_or("") == "1") return;
  // An agent gains at most one family in this pass: {"files"} gains "web", while {"web", "shell"}
  // gains "net". The row is a copy, so the change lasts only through update_agent.
  for (AgentRow a : db.agents(false)) {
    if (!has(a.tools, "web"))
      a.tools.push_back("web");
    else if (has(a.tools, "shell") && !has(a.tools, "net"))
      a.tools.push_back("net");
    db.update_agent(a);
  }
  db.kv_set("migrated:web-for-all", "1");
}

void give_the_mayor_files(Db& db) {
  if (db.kv_get("migrated:mayor-files").value_or("") == "1") return;
  for (AgentRow a : db.agents(false)) {
    if (!a.is_mayor) continue;
    bool changed = false;
    for (const char* family : {"files", "shell"}) {
      if (!has(a.tools, family)) {
        a.tools.push_back(family);
        changed = true;
      }
    }
    if (changed) db.update_agent(a);
  }
  // Written after the loop, so a run that fails midway is repeated; the has() checks keep that
  // repeat from adding a family twice.
  db.kv_set("migrated:mayor-files", "1");
}

}  // namespace tolvet::seed

