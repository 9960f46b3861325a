// The rooms of core/src and of platform/src stay on the floors the code map gives them: no file
// includes a room on a higher floor, every room is on the map, and every file is in a room.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The part of the map under the heading that starts with `heading`, up to the next heading of its
// level: one rooms table. Empty when the map has no such heading.
std::string section_of(const std::string& map_text, const std::string& heading) {
  std::istringstream in(map_text);
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) inside = line.starts_with(heading);
    else if (inside) out += line + "\n";
  }
  return out;
}

// Each room's floor from a rooms table of the code map: rows "| 2 | `store/` | ... |", a row may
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
  std::string room;  // the folder under the library's src/; empty for a file in no folder
  std::string path;
  std::string text;
};

// One line per broken rule: an include of a room on a higher floor, a room the map does not name, or
// a file in no room.
std::vector<std::string> faults_of(const std::map<std::string, int>& floors, const std::vector<Source>& sources) {
  std::vector<std::string> faults;
  static const std::regex include(R"(^\s*#\s*include\s*"([a-z_]+)/)");
  for (const Source& s : sources) {
    if (s.room.empty()) {
      faults.push_back(s.path + ": in no room");
      continue;
    }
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

// Every file under `src` (a library's source folder), each with its room.
std::vector<Source> sources_of(const fs::path& root, const fs::path& src) {
  std::vector<Source> sources;
  for (const auto& file : fs::recursive_directory_iterator(src)) {
    if (!file.is_regular_file()) continue;
    const fs::path inside = fs::relative(file.path(), src);
    const std::string room = std::next(inside.begin()) == inside.end() ? "" : inside.begin()->string();
    sources.push_back({room, fs::relative(file.path(), root).string(), read(file.path())});
  }
  return sources;
}

// The repository root, from the fixture folder the build names (core/tests/data).
fs::path repo_root() {
  const char* dir = std::getenv("TOLVET_TEST_DATA");
  return fs::weakly_canonical(fs::path(dir ? dir : "core/tests/data") / ".." / ".." / "..");
}

// Checks that every file of `library`/src keeps to the rooms table of that library: at least
// `rooms` rooms on the map, `known` among them on their floors, and more than `files` files read.
void keeps_its_floors(const std::string& library, std::size_t rooms, const std::map<std::string, int>& known,
                      std::size_t files) {
  const fs::path root = repo_root();
  const auto floors = floors_of(section_of(read(root / "ARCHITECTURE.md"), "## Rooms of `" + library + "/src`"));
  ASSERT_GE(floors.size(), rooms) << "the rooms table of " << library << "/src was not found in "
                                  << (root / "ARCHITECTURE.md");
  for (const auto& [room, floor] : known) EXPECT_EQ(floors.at(room), floor) << room;
  const std::vector<Source> sources = sources_of(root, root / library / "src");
  ASSERT_GT(sources.size(), files);
  std::ostringstream all;
  for (const auto& f : faults_of(floors, sources)) all << f << "\n";
  EXPECT_EQ(all.str(), "");
}

TEST(Floors, CoreSourceKeepsItsFloors) { keeps_its_floors("core", 15, {{"base", 1}, {"pricing", 2}, {"sandbox", 4}}, 100); }

TEST(Floors, PlatformSourceKeepsItsFloors) {
  keeps_its_floors("platform", 5, {{"files", 1}, {"confine", 2}, {"served", 3}}, 40);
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
      {{"", "g.cpp", "#include \"base/y.hpp\"\n"}, "g.cpp: in no room"},
  };
  for (const auto& c : cases) {
    const auto faults = faults_of(floors, {c.source});
    if (c.fault.empty())
      EXPECT_TRUE(faults.empty()) << c.source.path << ": " << (faults.empty() ? "" : faults[0]);
    else
      EXPECT_EQ(faults, std::vector<std::string>{c.fault}) << c.source.path;
  }
}

// Each library's rooms come from its own table only, and a file's room is the first folder under src/.
TEST(Floors, EachLibraryHasItsOwnTableAndRooms) {
  const std::string map_text =
      "## Rooms of `platform/src`, bottom floor first\n"
      "| 1 | `files/` | paths | nothing |\n"
      "| 2 | `confine/` | runs | files |\n"
      "## Rooms of `core/src`, bottom floor first\n"
      "| 1 | `base/` | errors | platform |\n"
      "| 2 | `store/` | database | base |\n"
      "## The way of a request\n"
      "| 9 | `later/` | not a room | |\n";
  const auto platform = floors_of(section_of(map_text, "## Rooms of `platform/src`"));
  const auto core = floors_of(section_of(map_text, "## Rooms of `core/src`"));
  EXPECT_EQ(platform, (std::map<std::string, int>{{"files", 1}, {"confine", 2}}));
  EXPECT_EQ(core, (std::map<std::string, int>{{"base", 1}, {"store", 2}}));
  EXPECT_TRUE(floors_of(section_of(map_text, "## Rooms of `app/src`")).empty());
  // A core room's include of a platform room is no fault of core's; the same include within the
  // platform is one when it goes up a floor.
  EXPECT_TRUE(faults_of(core, {{"base", "base/a.cpp", "#include \"confine/sandbox.hpp\"\n"}}).empty());
  EXPECT_EQ(faults_of(platform, {{"files", "files/b.cpp", "#include \"confine/sandbox.hpp\"\n"}}),
            std::vector<std::string>{"files/b.cpp:1: files (floor 1) includes confine (floor 2)"});

  const fs::path root = fs::temp_directory_path() / ("floors_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "src" / "confine" / "deeper");
  for (const char* f : {"src/loose.cpp", "src/confine/a.cpp", "src/confine/deeper/b.hpp"}) std::ofstream(root / f) << "x";
  std::map<std::string, std::string> rooms;
  for (const Source& s : sources_of(root, root / "src")) rooms[s.path] = s.room;
  fs::remove_all(root);
  EXPECT_EQ(rooms, (std::map<std::string, std::string>{
                       {"src/loose.cpp", ""}, {"src/confine/a.cpp", "confine"}, {"src/confine/deeper/b.hpp", "confine"}}));
}

}  // namespace
