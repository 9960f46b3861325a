// A folder a standing rule allows, prepared ahead of its first run: the run is served the mount made
// for it, with what the person changed meanwhile.

#include "served_fixture.hpp"
#include "../../../platform/tests/served/mounted.hpp"

#include "sandbox/prepare.hpp"

#include <fstream>
#include <sstream>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

namespace {


}  // namespace

// The folder's mount is made when it is allowed, and its first run works in it (no other is made):
// its git sees the person's change made after the preparation, and nothing the rules hide.
TEST_F(Served, AnAllowedFoldersFirstRunIsServedTheMountPreparedForIt) {
  person_repository();
  for (int i = 0; i < 2000; ++i) write_file(app() / "src" / std::to_string(i / 100) / (std::to_string(i) + ".txt"), "x\n");
  ASSERT_EQ(person("cd '" + app().native() + "' && git add -A src && git -c user.name=P -c user.email=p@x commit -qm files"),
            0);
  const fs::path under = home() / platform::kServedFolder;
  sandbox::prepare_allowed(app());
  platform::settle_prepared();
  ASSERT_EQ(mounts_in(under), 1);

  write_file(app() / "README.md", "README, changed by the person\n");
  const sandbox::Output out = in_app("git status --short; ls -a");
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_TRUE(has(out.stdout_text, " M README.md\n")) << out.stdout_text;
  EXPECT_FALSE(has(out.stdout_text, ".env")) << out.stdout_text;
  EXPECT_EQ(mounts_in(under), 1);
}

// Nothing is prepared for a folder outside the homes, nor for one that is not there.
TEST_F(Served, NothingIsPreparedOutsideTheHomesNorForAFolderNotThere) {
  fs::create_directories(root() / "elsewhere");
  for (const fs::path& folder : {root() / "elsewhere", human() / "gone", home() / "workspaces"}) {
    sandbox::prepare_allowed(folder);
    platform::settle_prepared();
    EXPECT_EQ(mounts_in(home() / platform::kServedFolder), 0) << folder;
  }
}
