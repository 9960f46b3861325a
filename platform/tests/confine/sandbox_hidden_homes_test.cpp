// What a hidden folder shows a confined command: nothing of what it holds, not even an empty folder
// named after a secret one inside it.

#include "confine/sandbox.hpp"
#include "confine/mounts.hpp"

#include "../../../core/tests/support/patience.hpp"
#include "../beside_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace tolvet::platform;
using tolvet::testing::BesideFolder;
using tolvet::testing::kPatience;
using tolvet::testing::write_text;

// A home folder hidden whole, with its secret folders hidden too (as every confined run hides them):
// the run finds the home empty, with no folder made for what it does not see; a secret folder of a
// home that is in the run (its folder given) stays hidden there, empty.
TEST(HiddenFolders, AHomeHiddenWholeShowsNoFolderMadeForItsSecrets) {
  BesideFolder ws("ws"), home("home");
  write_text(home.path / ".ssh" / "id_ed25519", "SECRET-KEY");
  write_text(home.path / ".config" / "chromium" / "Default" / "Cookies", "SECRET-COOKIES");
  write_text(home.path / "Documents" / "letter.txt", "LETTER");
  write_text(home.path / "Documents" / ".ssh" / "id_rsa", "SECRET-OLD-KEY");
  struct Case {
    const char* what;
    std::vector<fs::path> writable;
    std::string out;
  } cases[] = {
      {"the home hidden whole", {}, "home:\nconfig: absent\n"},
      {"a folder of the home given", {home.path / "Documents"}, "home:Documents\nconfig: absent\ndocuments:.ssh,letter.txt\nkey:\n"},
  };
  const std::string h = home.path.native();
  const std::string command = "echo home:$(ls -A " + h + " | paste -sd,); ls -A " + h +
                              "/.config >/dev/null 2>&1 && echo config: there || echo config: absent; "
                              "[ -d " + h + "/Documents ] && echo documents:$(ls -A " + h + "/Documents | paste -sd,) && "
                              "echo key:$(ls -A " + h + "/Documents/.ssh); true";
  for (const Case& c : cases) {
    SandboxRun r;
    r.argv = {"/bin/sh", "-c", command};
    r.folder = ws.path;
    r.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", h}};
    r.writable = {ws.path};
    r.writable.insert(r.writable.end(), c.writable.begin(), c.writable.end());
    r.deadline = kPatience;
    r.confinement = Confinement::full;
    r.hidden = {home.path, home.path / ".ssh", home.path / ".config" / "chromium", home.path / "Documents" / ".ssh"};
    const std::vector<Mount> mounts = plan_mounts(r);
    const auto planned = [&](const fs::path& p) {
      return std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.path == p; });
    };
    EXPECT_FALSE(planned(home.path / ".ssh")) << c.what;
    EXPECT_FALSE(planned(home.path / ".config" / "chromium")) << c.what;
    EXPECT_EQ(planned(home.path / "Documents" / ".ssh"), !c.writable.empty()) << c.what;
    const SandboxResult res = run_sandboxed(r);
    EXPECT_EQ(res.code, 0) << c.what << "\n" << res.err;
    EXPECT_EQ(res.out, c.out) << c.what << "\n" << res.err;
  }
}
