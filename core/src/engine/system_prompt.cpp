// The system prompt of an agent: a picture of the settlement at the moment a session begins.
#include "engine/engine.hpp"

#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tolvet {

namespace {

// Full Unicode case mapping under the root locale, so names come out the same whatever language
// the computer is set to: "i" becomes "I" under Turkish settings too. The length may change, as
// "ß" becomes "SS".
std::string cased(std::string_view text, bool upper) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) u.toUpper(icu::Locale::getRoot());
  else u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The newline goes between items only, so callers add the last one themselves, and an empty list
// gives an empty string.
std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += "\n";
    out += items[i];
  }
  return out;
}

constexpr std::string_view kMayor =
    "\nYou are the Mayor: the human talks to you unless they pick someone else. Do small things yourself. When an "
    "errand needs a skill no neighbour has, hire_agent a specialist (it's ready once the human places its cottage), "
    "then ask it, and tell the human you did.\nWhen an errand is simple (a lookup, a short summary, a tidy-up) and the neighbour runs on a "
    "dear model, pass a cheaper model from the same provider in ask or send. The village keeps what that saves as "
    "coins, which pay for buildings and cottages. Never do it for work that needs the neighbour's full model.\n";

}  // namespace

// run_turn calls this when a session has no stored prompt and keeps the text under the session's
// "sys:" key. Neighbours, notes and the library count are therefore those of that moment, and
// later changes to them reach the model with the next session.
std::string Tolvet::build_system(const AgentRow& agent) {
  std::string place;
  std::vector<std::string> neighbours;
  std::vector<std::string> others;
  std::string notes;
  std::int64_t library = 0;
  {
    // Everything needed from the store is copied out within this block, so the handle is gone
    // before the text is put together and workspace() is called.
    auto db = this->db();
    for (const auto& t : db->tolvets()) {
      // The agent's own settlement gives its name to `place`, which stays empty if no row matches.
      // The others are listed by the lower-case address of their mayor.
      if (t.id == agent.tolvet_id) place = t.name;
      else others.push_back("- @" + cased(t.name, false) + "/mayor runs the wendle " + t.name);
    }
    // The agent itself and the agents of other settlements are left out. The model is listed with
    // each neighbour because the Mayor's text asks for a cheaper one on simple errands.
    for (const auto& a : db->agents(false)) {
      if (a.tolvet_id != agent.tolvet_id || a.id == agent.id) continue;
      neighbours.push_back("- @" + a.slug + " (" + a.model + "): " + a.role);
    }
    notes = db->notes(agent.id);
    library = db->library_count(agent.tolvet_id);
  }

  auto has = [&](std::string_view family) {
    return std::find(agent.tools.begin(), agent.tools.end(), family) != agent.tools.end();
  };

  std::string out = "You are " + cased(agent.slug, true) + ", an agent who lives in a cottage in the tolvet of " +
                    place + ". A tolvet is a small village of AI agents working for one human.\nYour role: " +
                    agent.role + "\n\n" + agent.prompt +
                    "\n\nHow the tolvet works:\n- Every agent keeps its own memory. Nobody sees your conversation "
                    "unless you send it.\n- ask(to, question) when you need an answer back; send(to, message) for "
                    "a one-way note. Pass short summaries, never transcripts.\n- The library is shared (" +
                    std::to_string(library) +
                    " notes now). File durable facts with library_file. Before fetching or re-reading anything, try "
                    "library_search or bookkeeper.\n- Your NOTES (below) are your private scratchpad; keep them "
                    "short.\n- If only the human can decide or provide something, use petition. Commands that reach "
                    "beyond your sandbox become petitions automatically.\n- The whole tolvet shares one small daily "
                    "budget, shown with each message. Be terse. Don't repeat work. Hand errands to the cheapest "
                    "neighbour who can do them.\n";
  if (agent.is_mayor) out += kMayor;
  // Either family brings in the folder, while "net" changes only the wording about network access.
  if (has("shell") || has("files")) {
    const auto folder = workspace(agent);
    out += "\nYour workspace folder is " + folder.string() + ". Shell commands run there " +
           (has("net") ? "with network access" : "with no network") + ".\n";
  }
  // This heading is always present, with a placeholder when there is nobody, while the section on
  // other wendles is left out when empty.
  out += "\nNeighbours:\n" + (neighbours.empty() ? std::string("(none yet)") : lines(neighbours)) + "\n";
  if (!others.empty()) out += "\nOther wendles (reach them by road, sparingly):\n" + lines(others) + "\n";
  // Trimmed before the test, so notes made only of white space show as "(empty)".
  const std::string kept(text::trim(notes));
  out += "\nYour notes:\n" + (kept.empty() ? std::string("(empty)") : kept) + "\n";
  return out;
}

}  // namespace tolvet
