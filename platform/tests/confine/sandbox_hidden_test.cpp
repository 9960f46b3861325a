// Which paths a confined run hides, taken as written: a path in a hidden folder (there or not), a
// hidden file, but not the hidden folder itself nor what is bound back inside it.
#include "confine/sandbox.hpp"

#include "../temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace tolvet::platform;
namespace fs = std::filesystem;

TEST(SandboxHidden, APathInAHiddenFolderIsHiddenThereOrNotButNotWhatIsBoundBack) {
  TempFolder t("tolvet-hidden");
  const fs::path folder = fs::canonical(t.dir);
  const fs::path home = folder / "home", work = home / "work", key = work / ".netrc";
  fs::create_directories(work);
  fs::create_directories(home / "Documents");
  std::ofstream(home / "Documents" / "plan.txt") << "plan";
  std::ofstream(key) << "key";
  SandboxRun r;
  r.folder = work;
  r.writable = {work};
  r.hidden = {home, key};
  struct Case {
    fs::path path;
    bool hidden;
  } cases[] = {
      {home / "Documents" / "plan.txt", true},
      {home / "Documents" / "gone.txt", true},
      {home / ".nowhere" / "gone", true},
      {key, true},
      {home, false},
      {work / "draft.md", false},
      {work, false},
      {work / ".netrc-not", false},
  };
  for (const Case& c : cases) {
    const auto i = hidden_of(r, {c.path});
    EXPECT_EQ(i.has_value(), c.hidden) << c.path;
  }
  // The first of several that is hidden.
  EXPECT_EQ(hidden_of(r, {work / "a", home / "b", key}), std::optional<std::size_t>(1));
  EXPECT_EQ(hidden_of(r, {}), std::nullopt);
}
