// The rooms of core/src stay on the floors the code map gives them: no file includes a room on a
// higher floor, and every room of core/src is on the map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each room's floor from the rooms table of the code map: rows "| 2 | `store/` | ... |", a row may
// name several rooms ("`tools/`, `sandbox/`").
std::map<std::string, int> floors_of(const std::string& map_text) {
  std::map<std::string, int> floors;
  static const std::regex row(R"(^\| (\d+) \| ([^|]*)\|)");
  static const std::regex room("`([a-z_]+)/`");
  std::istringstream in(map_text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    const int floor = std::stoi(m[1].str());
    const std::string rooms = m[2].str();
    for (std::sregex_iterator it(rooms.begin(), rooms.end(), room), end; it != end; ++it)
      floors[(*it)[1].str()] = floor;
  }
  return floors;
}

struct Source {
  std::string room;  // the folder under core/src
  std::string path;
  std::string text;
};

// One line per broken rule: an include of a room on a higher floor, or a room the map does not name.
std::vector<std::string> faults_of(const std::map<std::string, int>& floors, const std::vector<Source>& sources) {
  std::vector<std::string> faults;
  static const std::regex include(R"(^\s*#\s*include\s*"([a-z_]+)/)");
  for (const Source& s : sources) {
    const auto own = floors.find(s.room);
    if (own == floors.end()) {
      faults.push_back(s.path + ": room " + s.room + " is on no floor");
      continue;
    }
    std::istringstream in(s.text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const auto other = floors.find(m[1].str());
      if (other != floors.end() && other->second > own->second)
        faults.push_back(s.path + ":" + std::to_string(n) + ": " + s.room + " (floor " + std::to_string(own->second) +
                         ") includes " + other->first + " (floor " + std::to_string(other->second) + ")");
    }
  }
  return faults;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The repository root, from the fixture folder the build names (core/tests/data).
fs::path repo_root() {
  const char* dir = std::getenv("TOLVET_TEST_DATA");
  return fs::weakly_canonical(fs::path(dir ? dir : "core/tests/data") / ".." / ".." / "..");
}

TEST(Floors, CoreSourceKeepsItsFloors) {
  const fs::path root = repo_root();
  const std::string map_text = read(root / "ARCHITECTURE.md");
  const auto floors = floors_of(map_text);
  ASSERT_GE(floors.size(), 15u) << "the rooms table was not found in " << (root / "ARCHITECTURE.md");
  EXPECT_EQ(floors.at("base"), 1);
  EXPECT_EQ(floors.at("pricing"), 2);
  EXPECT_EQ(floors.at("sandbox"), 4);
  std::vector<Source> sources;
  for (const auto& room : fs::directory_iterator(root / "core" / "src")) {
    if (!room.is_directory()) continue;
    for (const auto& file : fs::recursive_directory_iterator(room.path())) {
      if (!file.is_regular_file()) continue;
      sources.push_back({room.path().filename().string(), fs::relative(file.path(), root).string(), read(file.path())});
    }
  }
  ASSERT_GT(sources.size(), 100u);
  std::ostringstream all;
  for (const auto& f : faults_of(floors, sources)) all << f << "\n";
  EXPECT_EQ(all.str(), "");
}

TEST(Floors, ReportsEveryBrokenRule) {
  const auto floors = floors_of(
      "| floor | room | owns | may use |\n"
      "| 1 | `base/` | errors | platform |\n"
      "| 2 | `pricing/` | prices | base |\n"
      "| 3 | `providers/` | chat | floors 1-2 |\n"
      "| 4 | `tools/`, `sandbox/` | tools | floors 1-3 |\n");
  ASSERT_EQ(floors.size(), 5u);
  EXPECT_EQ(floors.at("sandbox"), 4);
  struct Case {
    Source source;
    std::string fault;  // empty: none
  };
  const std::vector<Case> cases = {
      {{"pricing", "pricing/a.cpp", "#include \"pricing/a.hpp\"\n#include \"providers/b.hpp\"\n"},
       "pricing/a.cpp:2: pricing (floor 2) includes providers (floor 3)"},
      {{"base", "base/c.hpp", "  #  include \"sandbox/run.hpp\"\n"}, "base/c.hpp:1: base (floor 1) includes sandbox (floor 4)"},
      {{"extras", "extras/d.cpp", ""}, "extras/d.cpp: room extras is on no floor"},
      {{"tools", "tools/e.cpp", "#include \"sandbox/x.hpp\"\n#include \"base/y.hpp\"\n#include <vector>\n"}, ""},
      {{"providers", "providers/f.cpp", "#include \"pricing/x.hpp\"\n#include \"platform/z.hpp\"\n"}, ""},
  };
  for (const auto& c : cases) {
    const auto faults = faults_of(floors, {c.source});
    if (c.fault.empty())
      EXPECT_TRUE(faults.empty()) << c.source.path << ": " << (faults.empty() ? "" : faults[0]);
    else
      EXPECT_EQ(faults, std::vector<std::string>{c.fault}) << c.source.path;
  }
}

}  // namespace
