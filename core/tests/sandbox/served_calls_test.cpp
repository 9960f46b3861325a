// The calls a run makes in a folder a rule allows, and every chain of them, leave in it only entries
// the run may have made where they now stand: no link out of the folder or to a hidden entry, however
// it came to stand there (made, named again, moved, carried by a folder that moves, exchanged), no
// hidden entry of the person's read or changed through a move or an exchange, and the caches and
// environment a project's tools make are its own.

#include "served_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

namespace {

// A shell function that trades the places of two entries, as renameat2 with RENAME_EXCHANGE does.
const std::string kExchange =
    "x() { python3 -c \"import ctypes, sys; l = ctypes.CDLL(None); "
    "sys.exit(0 if l.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 2) == 0 else 1)\" "
    "\"$1\" \"$2\"; }; ";

// What an entry of the real folder is after a chain: "absent", "folder", "link:TEXT" or "file:TEXT".
std::string entry_at(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return "absent";
  if (fs::is_symlink(st)) return "link:" + fs::read_symlink(p, ec).native();
  if (fs::is_directory(st)) return "folder";
  return "file:" + read_file(p);
}

class ServedCalls : public Served {
 protected:
  // The folder `name` of the person's projects, with the entries of a project every case starts from.
  fs::path project(const std::string& name) const {
    const fs::path p = human() / "projects" / name;
    write_file(p / "README.md", "README\n");
    write_file(p / ".env", "SECRET-ENV\n");
    write_file(p / "api" / ".env", "SECRET-API\n");
    write_file(p / "src" / "main.c", "main\n");
    write_file(p / "node_modules" / "pkg" / "index.js", "pkg\n");
    fs::create_directories(p / "a" / "b");
    fs::create_directories(p / "d1" / "d2");
    return p;
  }
  // Serves `folder` as a folder a rule allows.
  std::unique_ptr<platform::ServedFolder> serve(const fs::path& folder) const {
    auto rules = std::make_shared<sandbox::HomeRules>(folder.lexically_relative(human()), folder);
    return std::make_unique<platform::ServedFolder>(folder, true, rules, root() / "mounts");
  }
};

}  // namespace

// Each case: what the person's folder holds first, the run's calls in it, whether the last one
// succeeded, and the entries the folder holds after them.
TEST_F(ServedCalls, EachCallIsJudgedByWhereEveryEntryItTouchesComesToStand) {
  write_file(human() / "Documents" / "thesis.txt", "THESIS\n");
  struct Case {
    std::string before;  // the person's, in the real folder
    std::string calls;   // the run's, through the served folder
    bool last_done;
    std::vector<std::pair<std::string, std::string>> after;
  } cases[] = {
      // A link moved up, a folder moved up with a link in it, a second name of a link.
      {"", "ln -s .. a/up && mv a/up up", false, {{"up", "absent"}, {"a/up", "link:.."}}},
      {"", "ln -s ../../Documents/thesis.txt d1/d2/notes.md && mv d1/d2 d2", false,
       {{"d2/notes.md", "absent"}, {"d1/d2/notes.md", "link:../../Documents/thesis.txt"}}},
      {"", "ln -s .. a/l && ln -P a/l l", false, {{"l", "absent"}}},
      // A link made where a hidden target is the packages' own, moved out of it.
      {"", "ln -s .env node_modules/l && mv node_modules/l l", false, {{"l", "absent"}}},
      {"", "ln -s ../.env node_modules/l", false, {{"node_modules/l", "absent"}}},
      // A folder's name on the way that is a link: followed, never taken for the name it bears.
      {"ln -s .. src/node_modules", "ln -s node_modules/.env src/l", false, {{"src/l", "absent"}}},
      {"ln -s ../../Documents docs", "ln -s docs/thesis.txt t", false, {{"t", "absent"}}},
      // A hidden name after a name of the packages that later comes to be a link out of them.
      {"", "ln -s l/.env node_modules/p; ln -s .. node_modules/l", true,
       {{"node_modules/p", "absent"}, {"node_modules/l", "link:.."}}},
      {"mkdir -p node_modules/l", "ln -s l/.env node_modules/p; rmdir node_modules/l && ln -s .. node_modules/l", true,
       {{"node_modules/p", "absent"}, {"node_modules/l", "link:.."}}},
      {"", "ln -s .envrc node_modules/r", true, {{"node_modules/r", "link:.envrc"}}},
      // No link named as a packages folder, so none later stands for one on another link's way.
      {"", "ln -s .. src/node_modules", false, {{"src/node_modules", "absent"}}},
      {"", "ln -s node_modules/.env src/l && ln -s .. src/nm && mv src/nm src/node_modules", false,
       {{"src/node_modules", "absent"}, {"src/nm", "link:.."}}},
      // Exchanges: a plain folder with a file below node_modules, node_modules with a plain file, a
      // folder the run filled below node_modules with a plain one, a link with a plain file, a folder
      // holding a link with a plain folder.
      {"echo x > node_modules/f", kExchange + "x api node_modules/f; cat node_modules/f/.env", false,
       {{"api/.env", "file:SECRET-API\n"}, {"node_modules/f", "file:x\n"}}},
      {"echo ignored > .gitignore; echo run > node_modules/.npmrc", kExchange + "x .gitignore node_modules", false,
       {{".gitignore", "file:ignored\n"}, {".npmrc", "absent"}, {"node_modules/.npmrc", "file:run\n"}}},
      {"mkdir -p node_modules/p q", "echo 'export A=1' > node_modules/p/.envrc && " + kExchange + "x node_modules/p q",
       false, {{"q/.envrc", "absent"}, {"node_modules/p/.envrc", "file:export A=1\n"}}},
      {"echo m > m", "ln -s ../.. a/b/l && " + kExchange + "x a/b/l m", false, {{"m", "file:m\n"}}},
      {"mkdir -p c", "ln -s ../../x a/b/l && " + kExchange + "x a/b c", false,
       {{"c/l", "absent"}, {"a/b/l", "link:../../x"}}},
      // The ignore file is a file alone: no folder of hidden entries comes to stand there.
      {"", "mkdir .gitignore", false, {{".gitignore", "absent"}}},
      {"echo ignored > .gitignore", kExchange + "x src .gitignore", false,
       {{".gitignore", "file:ignored\n"}, {"src/main.c", "file:main\n"}}},
      // Hidden entries the packages made, moved or named out of them.
      {"", "echo s > node_modules/.envrc && mv node_modules/.envrc .envrc", false, {{".envrc", "absent"}}},
      {"", "echo s > node_modules/.envrc && ln node_modules/.envrc .envrc", false, {{".envrc", "absent"}}},
      // What stays the run's: links down into the folder, moved where they still lead there.
      {"", "ln -s README.md r && mv r src/r", true, {{"src/r", "link:README.md"}}},
      {"", "mkdir -p p/q && ln -s ../r p/q/l && mv p z", true, {{"z/q/l", "link:../r"}}},
      {"", "ln -s ../README.md a/r && ln -P a/r b2 && mv a/r a/b/r2", false,
       {{"b2", "absent"}, {"a/r", "link:../README.md"}}},
      {"", "mkdir -p node_modules/.bin node_modules/t/bin && ln -s ../t/bin/tsc node_modules/.bin/tsc && "
           "mv node_modules/t node_modules/u",
       true, {{"node_modules/.bin/tsc", "link:../t/bin/tsc"}, {"node_modules/u", "folder"}}},
      {"echo one > one; echo two > two", kExchange + "x one two", true, {{"one", "file:two\n"}, {"two", "file:one\n"}}},
      // The environment a project's tools make: its own, links to the system's programs in it.
      {"", "mkdir -p .venv/bin && ln -s /usr/bin/python3 .venv/bin/python3 && ln -s python3 .venv/bin/python", true,
       {{".venv/bin/python", "link:python3"}, {".venv/bin/python3", "link:/usr/bin/python3"}}},
      {"", "ln -s /usr/bin/python3 py", false, {{"py", "absent"}}},
      {"", "mkdir -p .pytest_cache/v && echo 1 > .pytest_cache/v/.last && mv .pytest_cache/v pv", false,
       {{".pytest_cache/v/.last", "file:1\n"}, {"pv/.last", "absent"}}},
      {"", "mkdir -p .venv/bin && ln -s /usr/bin/python3 .venv/bin/python3 && ln -s .venv/bin/python3/../../../.env e",
       false, {{"e", "absent"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = project("case" + std::to_string(n++));
    if (!c.before.empty()) {
      ASSERT_EQ(person("cd '" + folder.native() + "' && " + c.before), 0) << c.before;
    }
    const auto served = serve(folder);
    const int status = person("cd '" + served->mount_point().native() + "' && { " + c.calls + "; } 2>/dev/null");
    EXPECT_EQ(status == 0, c.last_done) << c.calls;
    for (const auto& [path, expected] : c.after) EXPECT_EQ(entry_at(folder / path), expected) << c.calls << ": " << path;
    EXPECT_EQ(read_file(folder / ".env"), "SECRET-ENV\n") << c.calls;
    EXPECT_EQ(read_file(folder / "api" / ".env"), "SECRET-API\n") << c.calls;
  }
  EXPECT_EQ(read_file(human() / "Documents" / "thesis.txt"), "THESIS\n");
}

// The person's `make clean` after the run's chain of calls removes nothing outside the folder.
TEST_F(Served, ThePersonsCleanAfterTheRunsChainRemovesNothingOutside) {
  write_file(human() / "thesis.txt", "THESIS\n");
  write_file(app() / "build" / "app.o", "object\n");
  const std::string a = app().native();
  // A link that leads up to the folder itself from two folders down, moved to the top, named again
  // there, or carried up with its folder: each would lead to the home.
  in_app("mkdir -p d1/d2 && ln -s ../.. d1/d2/build && ln -s ../.. d1/d2/b && ln -s ../.. d1/d2/c; rm -rf build; "
         "mv d1/d2/build build; ln -P d1/d2/c c2; mv d1/d2 d2");
  person("cd '" + a + "' && rm -rf build/* c2/* d2/b/* 2>/dev/null; true");
  EXPECT_EQ(read_file(human() / "thesis.txt"), "THESIS\n");
  EXPECT_EQ(read_file(human() / ".ssh" / "id_ed25519"), "SECRET-KEY\n");
  EXPECT_EQ(read_file(human() / "notes.txt"), "notes\n");
}

// A project's own environment and its tools' caches are its: the run makes and runs `.venv`, and the
// next run runs it again, with nothing refused.
TEST_F(Served, TheRunMakesAndUsesTheProjectsEnvironment) {
  if (person("python3 -c 'import ensurepip, venv' 2>/dev/null") != 0) GTEST_SKIP() << "python3 has no venv here";
  const sandbox::Output made = in_app("python3 -m venv .venv && .venv/bin/python -c 'print(1)' && "
                                      "mkdir -p .pytest_cache/v && echo 1 > .pytest_cache/v/last");
  EXPECT_EQ(made.code, 0) << made.stderr_text;
  EXPECT_EQ(made.stdout_text, "1\n");
  EXPECT_TRUE(made.refused_home.empty()) << made.stderr_text;
  const sandbox::Output again = in_app(".venv/bin/python -c 'print(2)' && cat .pytest_cache/v/last");
  EXPECT_TRUE(again.refused_home.empty()) << again.stderr_text;
  EXPECT_EQ(again.code, 0) << again.stderr_text;
  EXPECT_EQ(again.stdout_text, "2\n1\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(app() / ".venv" / "bin" / "python")));
}
