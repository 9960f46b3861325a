#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet {
class Db;

namespace seed {

// The seeded agents: slug, role line, prompt and tool families.
struct Starter {
  const char* slug;
  const char* role;
  const char* prompt;
  std::vector<std::string> tools;
};
const Starter& mayor();
// typewriter, news-watcher, newsmaker, in that order.
const std::vector<Starter>& starters();

// Where the village view draws the cottage of an agent on `plot` (relative to the settlement's
// centre, turned to face the green): plot 0 south of the green, the others on a golden-angle spiral.
struct CottageSpot {
  double x = 0, z = 0, rot = 0;
};
CottageSpot plot_spot(std::int64_t plot);

// Creates a settlement with its Mayor and, when asked, the three starters, whose cottages are
// placed on their plots; makes it the current settlement when none is set. Runs on the caller's
// database hold. Answers the new id.
std::int64_t found_tolvet(Db& db, std::string_view name, std::string_view mayor_model,
                          std::string_view starter_model, bool with_starters, double x, double z);

// One-time tool migrations, each guarded by its key-value marker.
void give_everyone_the_web(Db& db);
void give_the_mayor_files(Db& db);

// Earlier seeded texts and the texts that replace them, in order.
const std::vector<std::pair<std::string, std::string>>& text_updates();
// Replaces each earlier text, in order, wherever it is an agent's whole role or prompt. Looks first:
// when no agent holds an earlier text nothing is written.
void update_texts(Db& db);

}  // namespace seed
}  // namespace tolvet
