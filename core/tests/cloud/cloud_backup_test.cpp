#include "cloud/backup.hpp"

#include "cloud_home.hpp"
#include "crypto/crypto.hpp"
#include "rpc_calls.hpp"
#include "settings/vault.hpp"
#include "store/time.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using CloudBackup = CloudTest;

// The data home's leftover temporary archives.
std::vector<std::string> temporaries(const fs::path& home) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".cloud-", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST_F(CloudBackup, OffAtFirstAndRefusesABackup) {
  Tolvet& t = engine();
  EXPECT_EQ(call(t, R"({"op":"cloud_backup_status"})"),
            Json({{"enabled", false}, {"last_at", nullptr}, {"bytes", nullptr}, {"failed_at", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(refusal(t, R"({"op":"cloud_backup_now"})"), "turn cloud backup on first");
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(temporaries(home()).empty());
}

TEST_F(CloudBackup, TurningOnShowsTheCodeOnceAndABackupIsUploadedSealed) {
  Tolvet& t = engine();
  const std::string code = call(t, R"({"op":"cloud_backup_enable"})")["code"];
  ASSERT_EQ(code.size(), 64u);
  EXPECT_EQ(vault::get(home(), "backup.key")->expose(), code);
  EXPECT_EQ(refusal(t, R"({"op":"cloud_backup_enable"})"), "cloud backup is already on");

  Json made = call(t, R"({"op":"cloud_backup_now"})");
  const Secret key = cloud_backup::key_of(code);
  auto puts = cloud.requests("PUT /v1/backups");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/v1/backups/" + cloud_backup::lookup_of(key));
  EXPECT_EQ(puts[0].header("authorization"), "Bearer secret-1") << "the first backup joins the service";
  EXPECT_EQ(puts[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(cloud.requests("POST /v1/join").size(), 1u);
  const std::string blob = puts[0].body;
  EXPECT_EQ(blob.substr(0, 5), "WNDB1");
  std::string archive = cloud_backup::open(key, blob);
  EXPECT_EQ(archive.substr(0, 2), "PK");

  EXPECT_EQ(made["bytes"], blob.size());
  EXPECT_TRUE(db::parse_timestamp(made["last_at"].get<std::string>()));
  EXPECT_EQ(call(t, R"({"op":"cloud_backup_status"})"),
            Json({{"enabled", true},
                  {"last_at", made["last_at"]},
                  {"bytes", blob.size()},
                  {"failed_at", nullptr},
                  {"error", nullptr}}));
  EXPECT_TRUE(temporaries(home()).empty());

  // Another backup replaces the copy under the same id, sealed with a new nonce.
  call(t, R"({"op":"cloud_backup_now"})");
  ASSERT_EQ(cloud.requests("PUT /v1/backups").size(), 2u);
  EXPECT_EQ(cloud.backups().size(), 1u);
  EXPECT_NE(cloud.requests("PUT /v1/backups")[1].body.substr(5, 12), blob.substr(5, 12));
}

TEST_F(CloudBackup, ARefusedUploadKeepsTheLastBackupAsItWas) {
  Tolvet& t = engine();
  call(t, R"({"op":"cloud_backup_enable"})");
  // A join that fails ends the backup before anything is uploaded.
  cloud.script("POST /v1/join", 503, R"({"error":"joining is closed"})");
  EXPECT_EQ(refusal(t, R"({"op":"cloud_backup_now"})"), "joining is closed");
  EXPECT_TRUE(cloud.requests("PUT /v1/backups").empty());

  cloud.script("PUT /v1/backups", 507, R"({"error":"your cloud space is full"})");
  EXPECT_EQ(refusal(t, R"({"op":"cloud_backup_now"})"), "your cloud space is full");
  cloud.script("PUT /v1/backups", 500, "<html>oops</html>");
  EXPECT_EQ(refusal(t, R"({"op":"cloud_backup_now"})"), "the Wendle service refused the backup");
  cloud.script("PUT /v1/backups", 413);
  EXPECT_EQ(refusal(t, R"({"op":"cloud_backup_now"})"), "the Wendle service refused the backup");
  Json status = call(t, R"({"op":"cloud_backup_status"})");
  EXPECT_EQ(status["last_at"], nullptr);
  EXPECT_EQ(status["bytes"], nullptr);
  EXPECT_TRUE(temporaries(home()).empty());
}

TEST_F(CloudBackup, AFailedAttemptIsKeptWithItsReasonUntilABackupIsMade) {
  Tolvet& t = engine();
  call(t, R"({"op":"cloud_backup_enable"})");
  auto status = [&] { return call(t, R"({"op":"cloud_backup_status"})"); };

  // The human's attempt: the status says when it failed and why.
  cloud.script("PUT /v1/backups", 500, R"({"error":"down for repairs"})");
  EXPECT_EQ(refusal(t, R"({"op":"cloud_backup_now"})"), "down for repairs");
  Json s = status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["last_at"], nullptr);
  EXPECT_EQ(s["error"], "down for repairs");
  ASSERT_TRUE(s["failed_at"].is_string());
  EXPECT_TRUE(db::parse_timestamp(s["failed_at"].get<std::string>()));

  // The clock's attempt too, which before went to standard error only; the latest reason wins.
  cloud.script("PUT /v1/backups", 507, R"({"error":"your cloud space is full"})");
  ::testing::internal::CaptureStderr();
  cloud_backup::scheduled(t);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cloud backup not made: your cloud space is full\n");
  EXPECT_EQ(status()["error"], "your cloud space is full");

  // A backup made clears it.
  const Json made = call(t, R"({"op":"cloud_backup_now"})");
  s = status();
  EXPECT_EQ(s["last_at"], made["last_at"]);
  EXPECT_EQ(s["failed_at"], nullptr);
  EXPECT_EQ(s["error"], nullptr);

  // So does turning it off: a later "on" starts with no failure.
  cloud.script("PUT /v1/backups", 500);
  EXPECT_EQ(refusal(t, R"({"op":"cloud_backup_now"})"), "the Wendle service refused the backup");
  EXPECT_EQ(status()["error"], "the Wendle service refused the backup");
  call(t, R"({"op":"cloud_backup_disable"})");
  call(t, R"({"op":"cloud_backup_enable"})");
  EXPECT_EQ(status()["failed_at"], nullptr);
  EXPECT_EQ(status()["error"], nullptr);
}

TEST_F(CloudBackup, AVillageOverTheLimitIsRefusedBeforeItIsRead) {
  write_file(home() / "attachments" / "huge.bin", crypto::random_bytes(21u << 20));
  Tolvet& t = engine();
  call(t, R"({"op":"cloud_backup_enable"})");
  EXPECT_EQ(refusal(t, R"({"op":"cloud_backup_now"})"),
            "this village is 21 MB without work folders, over the 20 MB a cloud backup can hold; export it to a "
            "file instead");
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(temporaries(home()).empty());
}

TEST_F(CloudBackup, TurningOffDeletesTheCopyFirst) {
  Tolvet& t = engine();
  // Already off: nothing is sent.
  EXPECT_EQ(call(t, R"({"op":"cloud_backup_disable"})"), Json({{"enabled", false}}));
  EXPECT_TRUE(cloud.requests().empty());

  call(t, R"({"op":"cloud_backup_enable"})");
  call(t, R"({"op":"cloud_backup_now"})");
  ASSERT_EQ(cloud.backups().size(), 1u);

  cloud.script("DELETE /v1/backups", 500);
  EXPECT_EQ(refusal(t, R"({"op":"cloud_backup_disable"})"), "the Wendle service didn't delete the backup; try again");
  EXPECT_TRUE(vault::get(home(), "backup.key"));
  EXPECT_NE(call(t, R"({"op":"cloud_backup_status"})")["last_at"], nullptr);

  EXPECT_EQ(call(t, R"({"op":"cloud_backup_disable"})"), Json({{"enabled", false}}));
  auto deletes = cloud.requests("DELETE /v1/backups");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[1].header("authorization"), "Bearer secret-1");
  EXPECT_TRUE(cloud.backups().empty());
  EXPECT_FALSE(vault::get(home(), "backup.key"));
  EXPECT_EQ(call(t, R"({"op":"cloud_backup_status"})"),
            Json({{"enabled", false}, {"last_at", nullptr}, {"bytes", nullptr}, {"failed_at", nullptr}, {"error", nullptr}}));

  // The service no longer holding it counts as deleted; a new key is made when it is turned on again.
  const std::string code = call(t, R"({"op":"cloud_backup_enable"})")["code"];
  cloud.script("DELETE /v1/backups", 404);
  EXPECT_EQ(call(t, R"({"op":"cloud_backup_disable"})"), Json({{"enabled", false}}));
  EXPECT_FALSE(vault::get(home(), "backup.key"));
  EXPECT_NE(call(t, R"({"op":"cloud_backup_enable"})")["code"], code);
}

TEST_F(CloudBackup, ARecoveryCodeAloneRestoresTheBackup) {
  Tolvet& t = engine();
  std::string code = call(t, R"({"op":"cloud_backup_enable"})")["code"];
  call(t, R"({"op":"cloud_backup_now"})");
  vault::remove(home(), "backup.key");

  std::string typed = code;
  std::replace(typed.begin(), typed.end(), '-', ' ');
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });
  Json restored = call(t, Json({{"op", "cloud_backup_restore"}, {"code", typed}}).dump());
  EXPECT_EQ(restored["restart_needed"], true);
  EXPECT_EQ(restored["backup"]["format"], "wendle-backup");
  EXPECT_EQ(restored["backup"]["workspaces"], false);
  EXPECT_FALSE(restored["backup"]["villages"].empty());
  auto gets = cloud.requests("GET /v1/backups");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_FALSE(gets[0].header("authorization")) << "a restore needs nothing but the code";
  EXPECT_TRUE(fs::exists(backup::pending_dir(home())));
  EXPECT_EQ(vault::get(home(), "backup.key")->expose(), code) << "the restored key goes on backing up";
  EXPECT_TRUE(temporaries(home()).empty());
}

TEST_F(CloudBackup, RestoreRefusalsChangeNothing) {
  Tolvet& t = engine();
  const std::string stranger = cloud_backup::code_of(cloud_backup::new_key());
  auto restore = [&](const std::string& code) {
    return refusal(t, Json({{"op", "cloud_backup_restore"}, {"code", code}}).dump());
  };
  EXPECT_EQ(restore(stranger), "there's no cloud backup for that recovery code");
  cloud.script("GET /v1/backups", 502);
  EXPECT_EQ(restore(stranger), "the Wendle service didn't send the backup; try again");
  EXPECT_EQ(restore("0000"), "that recovery code has a letter it can't have");
  EXPECT_EQ(restore("ABCD-EFGH"), "that recovery code is too short");

  const Secret key = cloud_backup::key_of(stranger);
  cloud.put_backup(cloud_backup::lookup_of(key), "PK not sealed");
  EXPECT_EQ(restore(stranger), "that isn't a Wendle cloud backup");
  cloud.put_backup(cloud_backup::lookup_of(key), cloud_backup::seal(cloud_backup::new_key(), "PK"));
  EXPECT_EQ(restore(stranger), "that recovery code doesn't unlock this backup");
  cloud.put_backup(cloud_backup::lookup_of(key), cloud_backup::seal(key, "not an archive"));
  EXPECT_NE(restore(stranger), "");

  EXPECT_FALSE(vault::get(home(), "backup.key"));
  EXPECT_FALSE(fs::exists(backup::pending_dir(home())));
  EXPECT_TRUE(temporaries(home()).empty());
}

TEST(CloudBackupDue, ABackupIsDueAfterMoreThanTwentyThreeHours) {
  // Stored times hold whole seconds.
  const clock::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto ago = [&](std::chrono::seconds s) { return db::format_timestamp(now - s); };
  struct Case {
    std::optional<std::string> last_at;
    bool due;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"yesterday", true},
      {"", true},
      {ago(std::chrono::hours(22)), false},
      {ago(std::chrono::seconds(82800)), false},
      {ago(std::chrono::seconds(82801)), true},
      {ago(std::chrono::hours(24)), true},
      {ago(std::chrono::seconds(-60)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud_backup::due(c.last_at, now), c.due) << c.last_at.value_or("none");
}

TEST_F(CloudBackup, TheClockBacksUpOnlyWhenOnAndDue) {
  Tolvet& t = engine();
  cloud_backup::scheduled(t);
  EXPECT_TRUE(cloud.requests().empty()) << "off: nothing to do";

  call(t, R"({"op":"cloud_backup_enable"})");
  t.db()->kv_set(cloud_backup::kLastAtKey, db::format_timestamp(clock::now() - std::chrono::hours(22)));
  cloud_backup::scheduled(t);
  EXPECT_TRUE(cloud.requests("PUT /v1/backups").empty());

  t.db()->kv_set(cloud_backup::kLastAtKey, db::format_timestamp(clock::now() - std::chrono::hours(24)));
  cloud_backup::scheduled(t);
  EXPECT_EQ(cloud.requests("PUT /v1/backups").size(), 1u);

  t.db()->kv_set(cloud_backup::kLastAtKey, "not a time");
  cloud.script("PUT /v1/backups", 500, R"({"error":"down for repairs"})");
  ::testing::internal::CaptureStderr();
  cloud_backup::scheduled(t);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "cloud backup not made: down for repairs\n");
  EXPECT_EQ(cloud.requests("PUT /v1/backups").size(), 2u);
  EXPECT_EQ(*t.db()->kv_get(cloud_backup::kLastAtKey), "not a time");
}

}  // namespace
}  // namespace tolvet::testing
