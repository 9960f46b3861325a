#include "backup/backup.hpp"
#include "engine_home.hpp"
#include "killed_child.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using BackupRequests = EngineHomeTest;

TEST_F(BackupRequests, AnExportWithoutAPathGoesToTheBackupsFolderByTime) {
  Tolvet& t = engine();
  Json made = call(t, R"({"op":"export_backup"})");
  const fs::path path = made["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home() / "backups");
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(Wendle-\d{4}-\d\d-\d\d-\d{6}\.wendle)")))
      << path;
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(made["backup"]["format"], "wendle-backup");
  EXPECT_EQ(made["backup"]["workspaces"], true);
  EXPECT_EQ(made["backup"]["bytes"], fs::file_size(path));

  // Reading it back answers the same manifest.
  Json read = call(t, Json({{"op", "read_backup"}, {"path", path.string()}}).dump());
  EXPECT_EQ(read, made["backup"]);
}

TEST_F(BackupRequests, AnExportToAPathIsStagedForTheNextStart) {
  Tolvet& t = engine();
  const fs::path path = root() / "copy.wendle";
  Json made = call(t, Json({{"op", "export_backup"}, {"path", path.string()}}).dump());
  EXPECT_EQ(made["path"], path.string());
  EXPECT_EQ(file_mode(path), 0600u);
  Json staged = call(t, Json({{"op", "restore_backup"}, {"path", path.string()}}).dump());
  EXPECT_EQ(staged["restart_needed"], true);
  EXPECT_EQ(staged["backup"]["villages"], made["backup"]["villages"]);
  EXPECT_TRUE(fs::exists(backup::pending_dir(home())));

  write_file(root() / "not.wendle", "plain text");
  EXPECT_EQ(refusal(t, Json({{"op", "read_backup"}, {"path", (root() / "not.wendle").string()}}).dump())
                .rfind("that isn't a Wendle backup", 0),
            0u);
}

TEST_F(BackupRequests, DismissingTheRecoveryNoticeForgetsIt) {
  Tolvet& t = engine();
  t.db()->kv_set("recovered_from", "daily-2025-01-30.sqlite");
  EXPECT_EQ(call(t, R"({"op":"dismiss_recovery"})"), Json({{"ok", true}}));
  EXPECT_FALSE(t.db()->kv_get("recovered_from"));
  EXPECT_EQ(call(t, R"({"op":"dismiss_recovery"})"), Json({{"ok", true}}));
}

TEST_F(BackupRequests, AnExportNeverReplacesAFileAndTakesOnlyAWholePath) {
  Tolvet& t = engine();
  const fs::path taken = root() / "taken.wendle";
  write_file(taken, "keep me");
  const auto export_to = [&](const std::string& path) {
    return refusal(t, Json({{"op", "export_backup"}, {"path", path}}).dump());
  };
  EXPECT_EQ(export_to(taken.string()), "there's already a file at " + taken.string());
  EXPECT_EQ(read_file(taken), "keep me");

  // A link is a file that is there, even one pointing nowhere.
  const fs::path link = root() / "link.wendle";
  fs::create_symlink(root() / "nowhere.wendle", link);
  EXPECT_EQ(export_to(link.string()), "there's already a file at " + link.string());
  EXPECT_FALSE(fs::exists(root() / "nowhere.wendle"));

  EXPECT_EQ(export_to("copy.wendle"), "the backup path must be absolute: copy.wendle");
  EXPECT_EQ(export_to("../copy.wendle"), "the backup path must be absolute: ../copy.wendle");

  // A folder that is not there fails and leaves nothing behind.
  const fs::path lost = root() / "no-such-folder" / "copy.wendle";
  EXPECT_EQ(export_to(lost.string()).rfind("can't write " + lost.string(), 0), 0u);
  EXPECT_FALSE(fs::exists(lost.parent_path()));
}

// An export killed with SIGKILL while its archive is being written, in a child process of its own:
// nothing in backups/ looks like a finished backup, and the next start clears what it left.
TEST_F(BackupRequests, AKilledExportLeavesNoBackupAndTheNextStartClearsItsParts) {
  // Bytes that do not compress, so that the archive outgrows the child's file size bound below.
  write_file(home() / "kept" / "noise.bin", incompressible(6 << 20));
  const fs::path backups = home() / "backups";

  // The child exports through the request; a write past the bound kills it with SIGKILL, as
  // "kill -9" would, in the middle of writing the archive.
  int status = 0;
  ASSERT_TRUE(killed_in_child(
      [&] {
        Tolvet& t = engine();
        t.wait_for_daily_copy();
        if (!die_writing_past(fs::file_size(t.paths().database) + (1 << 20))) ::_exit(4);
        call(t, R"({"op":"export_backup"})");
      },
      status))
      << "the export was not killed: " << status;

  // It died while the archive was written, and left no file under a backup's name.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(backups)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& n) { return n.find(".wendle-part.") != std::string::npos; }))
      << "no archive was being written";
  for (const auto& n : left) EXPECT_FALSE(n.ends_with(".wendle")) << n;

  // The next start removes the parts; a later export is whole.
  Tolvet& t = engine();
  for (const auto& e : fs::directory_iterator(backups))
    EXPECT_EQ(e.path().filename().string().find(".wendle"), std::string::npos) << e.path();
  const fs::path made = call(t, R"({"op":"export_backup"})")["path"].get<std::string>();
  EXPECT_EQ(call(t, Json({{"op", "read_backup"}, {"path", made.string()}}).dump())["format"], "wendle-backup");
}

// The chooser requests run a fake zenity that records its arguments, prints `out` and exits with `code`.
class ChooseBackupFile : public BackupRequests {
 protected:
  ChooseBackupFile() {
    options.hooks.choose_file = [this](platform::FileChoice choice) {
      choice.zenity = program.string();
      return platform::choose_file(choice);
    };
  }
  void fake(const std::string& out, int code) {
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << (root() / "args").string()
                           << "'\nprintf '%s' '" << out << "'\nexit " << code << "\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  fs::path program = root() / "zenity";
  ScopedEnv display{"DISPLAY", ":77"};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(ChooseBackupFile, AnswersTheChosenPathOrNullWhenCancelled) {
  Tolvet& t = engine();
  fake("/home/ada/Wendle-2025-01-31-093000.wendle\n", 0);
  // It opens in the backups folder, where exports go.
  const fs::path backups = backups_dir(t.paths().database);
  EXPECT_EQ(call(t, R"({"op":"choose_backup_file"})"), Json({{"path", "/home/ada/Wendle-2025-01-31-093000.wendle"}}));
  EXPECT_EQ(read_file(root() / "args"), "--file-selection\n--title=Choose a Wendle backup (.wendle)\n--filename=" +
                                            backups.string() + "/\n--file-filter=Wendle backups | *.wendle *.zip\n");
  EXPECT_TRUE(fs::is_directory(backups));
  const fs::path exported = call(t, R"({"op":"export_backup"})")["path"].get<std::string>();
  EXPECT_EQ(exported.parent_path(), backups);

  struct Case {
    std::string out;
    int code;
  };
  for (const Case& c : {Case{"", 1}, Case{"", 0}, Case{"\n", 0}, Case{"/home/ada/x.wendle", 1}}) {
    fake(c.out, c.code);
    EXPECT_EQ(call(t, R"({"op":"choose_backup_file"})"), Json({{"path", nullptr}})) << c.code << " " << c.out;
  }
}

TEST_F(ChooseBackupFile, WithoutAChooserOrADisplayItSaysSo) {
  Tolvet& t = engine();
  EXPECT_EQ(refusal(t, R"({"op":"choose_backup_file"})").rfind("the file chooser could not be opened", 0), 0u);
  fake("/x.wendle", 0);
  ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(refusal(t, R"({"op":"choose_backup_file"})"), "there is no display to show the file chooser on");
}

}  // namespace
}  // namespace tolvet::testing
