#include "backup/backup.hpp"
#include "engine_home.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <regex>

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

}  // namespace
}  // namespace tolvet::testing
