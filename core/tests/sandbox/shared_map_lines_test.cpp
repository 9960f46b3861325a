// The line a run's result says for each file of an allowed folder a shared mapping of was refused:
// the file named as the person reads it.
#include "sandbox/explain.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using tolvet::testing::ScopedEnv;
namespace fs = std::filesystem;

namespace {

class SharedMapLines : public tolvet::testing::HomeTest {};

}  // namespace

TEST_F(SharedMapLines, EachFileIsNamedAsThePersonReadsIt) {
  const fs::path human = root() / "human";
  fs::create_directories(human / "proj");
  ScopedEnv home("HOME", human.native());
  const std::string why =
      ": a shared mapping of a file in an allowed folder is not kept in step with your own programs: it works on a "
      "file in the agent's workspace, and a SQLite database here works in its default journal mode, not WAL";
  struct Case {
    fs::path file;
    std::string line;
  } cases[] = {
      {human / "proj" / "app.db-shm", "~/proj/app.db-shm" + why},
      {human / "proj" / "deep" / "x.mdb", "~/proj/deep/x.mdb" + why},
      // Outside the home: in full.
      {"/srv/data/app.db-shm", "/srv/data/app.db-shm" + why},
      // A name that would break the line is shown escaped.
      {human / "proj" / "a\nb", "~/proj/a\\x0ab" + why},
  };
  for (const Case& c : cases) EXPECT_EQ(sandbox::shared_map_lines({c.file}), std::vector<std::string>{c.line}) << c.file;
  // One line per file, in the order given; none for none.
  EXPECT_EQ(sandbox::shared_map_lines({human / "proj" / "a", "/srv/b"}),
            (std::vector<std::string>{"~/proj/a" + why, "/srv/b" + why}));
  EXPECT_TRUE(sandbox::shared_map_lines({}).empty());
}
