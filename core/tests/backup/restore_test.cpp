/*
 * Checks restoring a home from a backup archive in two steps: the archive is unpacked and checked
 * in a staging folder that is then renamed to the pending one, and a later call swaps the pending
 * content into the home, moving what was there to a replaced folder under backups. The fixture
 * exports its own home, whose village is Orvane, and restores it onto a target holding Brindle, so
 * the village's name tells which database is in place. Further tests cover interrupted swaps,
 * strange or oversized archives, and the engine doing both steps across two starts.
 */
#include "backup/backup.hpp"
#include "backup_home.hpp"
#include "settings/settings.hpp"
#include "temp_home.hpp"
#include "engine/engine.hpp"
#include "settings/vault.hpp"
#include "zip_fixture.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> village_names(const fs::path& database) {
  Db db = Db::open(database);
  std::vector<std::string> out;
  for (const auto& t : db.tolvets()) out.push_back(t.name);
  return out;
}

// With the error code, a missing folder gives an empty list instead of throwing.
std::vector<fs::path> named(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// The test's own home is the one exported; "target" is the computer the archive is restored on.
class RestoreTest : public BackupHomeTest {
 protected:
  // The database handle is local, so it is closed before a test moves or replaces the target's
  // file.
  RestoreTest() : target(Paths::at(root() / "target")) {
    Db db = Db::open(target.database);
    db.create_tolvet("Brindle", 1, 1);
  }

  // An archive of the test's home with a few files in its trees.
  fs::path archive(bool workspaces = true) {
    write_file(home() / "attachments" / "a.txt", "attached");
    write_file(home() / "workspaces" / "ada" / "plan.txt", "plan");
    write_file(home() / "saves" / "monday.sqlite", "save");
    fs::path out = root() / (workspaces ? "full.wendle" : "lean.wendle");
    // With false the workspaces tree is written to the home but left out of the archive.
    export_to(out, workspaces);
    return out;
  }

  // Stages an archive on the target the way the engine does, without the safety archive.
  void stage(const fs::path& file) {
    fs::path staging = backup::staging_dir(target.home);
    fs::create_directories(staging);
    backup::unpack_archive(file, staging);
    backup::check_staged_database(staging / "tolvet.sqlite");
    // The rename comes last, so a pending folder exists only when both calls above succeeded. If
    // one of them throws, the staging folder stays behind for the caller to clear.
    fs::rename(staging, backup::pending_dir(target.home));
  }

  // Exactly one folder is expected, so a resumed restore that started a second one fails here.
  // When none is found an empty path is returned, to avoid indexing an empty list.
  fs::path the_replaced_folder() {
    auto found = named(target.home / "backups", "replaced-");
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  // Serves the archives that tests put together entry by entry with write_zip instead of exporting
  // a home.
  std::string manifest_text() {
    return backup::manifest_json(BackupInfo{"wendle-backup", 1, "2025-01-01T00:00:00+00:00", "0.2.8", {"Orvane"}, 1, 0, 0, true, {}});
  }

  Paths target;
};

}  // namespace

TEST_F(RestoreTest, AppliedRestoreSwapsDatabaseAndTreesKeepingWhatItReplaced) {
  fs::path file = archive();
  // One old file is in a tree the archive also has, the other in a tree it lacks, so both kinds of
  // replacement are seen.
  write_file(target.home / "attachments" / "old.png", "old");
  write_file(target.home / "kept" / "bob" / "notes.md", "kept");
  stage(file);

  ASSERT_TRUE(backup::apply_staged_restore(target));
  EXPECT_EQ(village_names(target.database), std::vector<std::string>{"Orvane"});
  EXPECT_EQ(read_file(target.home / "attachments" / "a.txt"), "attached");
  EXPECT_EQ(read_file(target.home / "workspaces" / "ada" / "plan.txt"), "plan");
  EXPECT_EQ(read_file(target.home / "saves" / "monday.sqlite"), "save");
  // A tree the archive lacks is left empty; its old content waits in the replaced folder.
  EXPECT_TRUE(fs::is_directory(target.home / "kept"));
  EXPECT_TRUE(fs::is_empty(target.home / "kept"));
  fs::path replaced = the_replaced_folder();
  EXPECT_EQ(village_names(replaced / "tolvet.sqlite"), std::vector<std::string>{"Brindle"});
  EXPECT_EQ(read_file(replaced / "attachments" / "old.png"), "old");
  EXPECT_EQ(read_file(replaced / "kept" / "bob" / "notes.md"), "kept");
  EXPECT_FALSE(fs::exists(backup::pending_dir(target.home)));
  // Nothing staged: nothing to do.
  EXPECT_FALSE(backup::apply_staged_restore(target));
}

TEST_F(RestoreTest, ArchiveWithoutWorkspacesLeavesTheCurrentOnesInPlace) {
  // An archive made without workspaces is handled differently from one that merely lacks a tree,
  // such as "kept" above: the current workspaces are neither emptied nor moved to the replaced
  // folder.
  fs::path file = archive(false);
  write_file(target.home / "workspaces" / "keep" / "me.txt", "mine");
  stage(file);
  ASSERT_TRUE(backup::apply_staged_restore(target));
  EXPECT_EQ(read_file(target.home / "workspaces" / "keep" / "me.txt"), "mine");
  EXPECT_FALSE(fs::exists(target.home / "workspaces" / "ada"));
  EXPECT_FALSE(fs::exists(the_replaced_folder() / "workspaces"));
}

TEST_F(RestoreTest, RestoredSettingsKeepThisComputersSandboxAndProviderAddresses) {
  write_file(paths.settings,
             "theme = \"ink\"\nsandbox_mode = \"off\"\n[openai]\nbase_url = \"https://elsewhere.example/v1\"\n"
             "[ollama]\nbase_url = \"http://elsewhere.example:11434\"\n[phone]\nquiet_hours = \"22-7\"\n");
  fs::path file = archive();
  // The target differs from the archive in theme, sandbox mode and the openai address, and it has
  // no ollama section at all.
  write_file(target.settings,
             "# mine\ntheme = \"ledger\"\nsandbox_mode = \"seatbelt\"\n[openai]\napi_key = \"sk-mine\"\n"
             "base_url = \"https://api.openai.com/v1\"\n");
  stage(file);
  ASSERT_TRUE(backup::apply_staged_restore(target));
  std::string text = read_file(target.settings);
  Settings s = Settings::parse(text);
  // Theme and quiet hours come from the archive, while the sandbox mode and the provider addresses
  // stay those of the target.
  EXPECT_EQ(s.theme, "ink");
  EXPECT_EQ(s.phone.quiet_hours, "22-7");
  EXPECT_EQ(s.sandbox_mode, "seatbelt");
  EXPECT_EQ(s.openai.base_url, "https://api.openai.com/v1");
  // The target never set this address, so the built-in default applies and the archive's address
  // must not slip in.
  EXPECT_EQ(s.ollama.base_url, std::string(kOllamaBaseUrl));
  // The comment and the key are looked for in the raw text, since the parsed settings would not
  // show that the comment survived.
  EXPECT_TRUE(text.starts_with("# mine\n"));
  EXPECT_NE(text.find("api_key = \"sk-mine\""), std::string::npos);
}

TEST_F(RestoreTest, InterruptedApplyResumesWithTheSameFolderAndMovesNothingTwice) {
  fs::path file = archive();
  write_file(target.home / "attachments" / "old.png", "old");
  stage(file);
  // A first start wrote the marker, moved the database and the trees aside, then died.
  fs::path replaced = target.home / "backups" / "replaced-20250101-000000";
  fs::create_directories(replaced);
  // The marker ends in a newline here and has none in the next test; both forms must be read as
  // the same folder.
  vault::write_private(backup::pending_dir(target.home) / "applying", replaced.string() + "\n");
  backup::move_aside(target.database, replaced);
  // The loop can run over the whole list because move_aside does nothing for a tree that does not
  // exist.
  for (std::string_view t : backup::kTrees) backup::move_aside(target.home / t, replaced);

  ASSERT_TRUE(backup::apply_staged_restore(target));
  EXPECT_EQ(the_replaced_folder(), replaced);
  EXPECT_EQ(village_names(replaced / "tolvet.sqlite"), std::vector<std::string>{"Brindle"});
  // A taken name gets a number, so moving the database aside a second time would show up as
  // "tolvet.sqlite.1".
  EXPECT_FALSE(fs::exists(replaced / "tolvet.sqlite.1"));
  EXPECT_EQ(read_file(replaced / "attachments" / "old.png"), "old");
  EXPECT_EQ(village_names(target.database), std::vector<std::string>{"Orvane"});
  EXPECT_EQ(read_file(target.home / "attachments" / "a.txt"), "attached");
  EXPECT_FALSE(fs::exists(backup::pending_dir(target.home)));
}

TEST_F(RestoreTest, CrashAfterTheDatabaseWasPutInPlaceOnlyFinishes) {
  stage(archive());
  fs::path pending = backup::pending_dir(target.home);
  fs::path replaced = target.home / "backups" / "replaced-20250101-000000";
  fs::create_directories(replaced);
  vault::write_private(pending / "applying", replaced.string());
  backup::move_aside(target.database, replaced);
  // The simulated crash falls between placing the database and finishing the trees. The pending
  // folder has lost its database but still holds the marker.
  fs::rename(pending / "tolvet.sqlite", target.database);

  ASSERT_TRUE(backup::apply_staged_restore(target));
  EXPECT_EQ(village_names(target.database), std::vector<std::string>{"Orvane"});
  // If the resumed run took the restored database for the old one, it would move it aside, and the
  // number would give that away.
  EXPECT_FALSE(fs::exists(replaced / "tolvet.sqlite.1"));
  EXPECT_FALSE(fs::exists(pending));
}

TEST_F(RestoreTest, MarkerNamingAFolderOutsideBackupsIsRefused) {
  stage(archive());
  fs::path pending = backup::pending_dir(target.home);
  // The three markers name a folder outside the home, a path that starts inside backups but leads
  // back out through "..", and a folder in backups whose name does not start with "replaced-".
  for (std::string marker : {(root() / "elsewhere").string(), (target.home / "backups" / "..").string(),
                             (target.home / "backups" / "daily-x").string()}) {
    vault::write_private(pending / "applying", marker);
    EXPECT_THROW(backup::apply_staged_restore(target), Error) << marker;
    // The refusal must come before anything is moved. Both databases are still in their places,
    // which also gives the next marker the same starting state.
    EXPECT_EQ(village_names(target.database), std::vector<std::string>{"Brindle"});
    EXPECT_TRUE(fs::exists(pending / "tolvet.sqlite"));
  }
}

TEST_F(RestoreTest, ExtraEntriesAreDroppedOrNeverApplied) {
  std::string db_bytes;
  {
    fs::path copy = root() / "copy.sqlite";
    // Saving through the open database gives one complete file, whereas recent writes to a live
    // database may still sit in its "-wal" companion.
    db->save_to(copy);
    db_bytes = read_file(copy);
  }
  fs::path file = root() / "extra.wendle";
  // The entries after the database are a name outside files/, a bare folder entry, a path written
  // with backslashes and a tree the home does not know.
  write_zip(file, {{"manifest.json", manifest_text()},
                   {"tolvet.sqlite", db_bytes},
                   {"readme.txt", "dropped"},
                   {"files/", ""},
                   {"files\\kept\\ada\\k.txt", "kept"},
                   {"files/other/x.txt", "fifth"}});
  stage(file);
  fs::path pending = backup::pending_dir(target.home);
  EXPECT_FALSE(fs::exists(pending / "readme.txt"));
  EXPECT_EQ(read_file(pending / "files" / "kept" / "ada" / "k.txt"), "kept");
  // An unknown tree passes the unpacking and is left out only when the restore is applied, so both
  // stages are checked.
  EXPECT_TRUE(fs::exists(pending / "files" / "other" / "x.txt"));
  ASSERT_TRUE(backup::apply_staged_restore(target));
  EXPECT_EQ(read_file(target.home / "kept" / "ada" / "k.txt"), "kept");
  EXPECT_FALSE(fs::exists(target.home / "other"));
}

TEST_F(RestoreTest, StagingRefusesStrangeArchives) {
  std::string db_bytes, empty_db;
  {
    db->save_to(root() / "good.sqlite");
    db_bytes = read_file(root() / "good.sqlite");
    // The temporary closes at once and leaves a database that has its tables but no settlement.
    // That is why its refusal below differs from the one about a missing table.
    Db::open(root() / "empty.sqlite");
    empty_db = read_file(root() / "empty.sqlite");
  }
  const std::string manifest = manifest_text();
  // The error is compared with the whole text, causes included, so each case pins which check
  // refused the archive.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  // The entries in strange places come without a database, so their error also shows that paths
  // are judged before the database is. For example, files/kept/../../../evil.txt goes down two
  // folders and up three, ending one level above the staging folder.
  const std::vector<Case> cases = {
      {"climbing out", {{"manifest.json", manifest}, {"../evil.txt", "x"}}, "that backup has a file in a strange place"},
      {"climbing out inside files", {{"manifest.json", manifest}, {"files/kept/../../../evil.txt", "x"}},
       "that backup has a file in a strange place"},
      {"backslashes climbing out", {{"manifest.json", manifest}, {"files\\..\\..\\evil.txt", "x"}},
       "that backup has a file in a strange place"},
      {"absolute", {{"manifest.json", manifest}, {"/tmp/evil.txt", "x"}}, "that backup has a file in a strange place"},
      {"absolute with a backslash", {{"manifest.json", manifest}, {"\\evil.txt", "x"}},
       "that backup has a file in a strange place"},
      {"drive letter", {{"manifest.json", manifest}, {"C:\\evil.txt", "x"}}, "that backup has a file in a strange place"},
      {"no database", {{"manifest.json", manifest}}, "the backup's village can't be read: no such table: tolvets"},
      {"not a database", {{"manifest.json", manifest}, {"tolvet.sqlite", std::string(8192, 'x')}},
       "the backup's village can't be read: file is not a database"},
      {"no settlement", {{"manifest.json", manifest}, {"tolvet.sqlite", empty_db}}, "the backup's village is empty"},
  };
  for (const Case& c : cases) {
    fs::path file = root() / "case.wendle";
    write_zip(file, c.entries);
    try {
      stage(file);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(root() / "evil.txt")) << c.name;
    EXPECT_FALSE(fs::exists(target.home / "evil.txt")) << c.name;
    EXPECT_FALSE(fs::exists(backup::pending_dir(target.home))) << c.name;
    // A refused archive leaves its staging folder behind. Without this, a leftover such as the
    // broken tolvet.sqlite could mix into the next case.
    fs::remove_all(backup::staging_dir(target.home));
  }
  // The same good archive stages.
  fs::path good = root() / "good.wendle";
  write_zip(good, {{"manifest.json", manifest}, {"tolvet.sqlite", db_bytes}});
  stage(good);
  EXPECT_TRUE(fs::exists(backup::pending_dir(target.home) / "tolvet.sqlite"));
}

TEST_F(RestoreTest, UnpackingIsBounded) {
  fs::path file = root() / "big.wendle";
  // The sizes add up to 210 bytes in three files, which the limits below are measured against.
  write_zip(file, {{"files/kept/a", std::string(100, 'a')}, {"files/kept/b", std::string(100, 'b')},
                   {"files/kept/c", std::string(10, 'c')}});
  // An empty error means that the archive must unpack.
  struct Case {
    backup::UnpackLimits limits;
    std::string error;
  };
  // The limits are bytes per file, bytes in total and number of files. 99 is one short of the
  // first file, 150 is less than 100 + 100, and 2 is one file too few. The last row matches the
  // archive exactly with 100, 210 and 3, so reaching a limit is still allowed.
  const std::vector<Case> cases = {
      {{99, 1000, 10}, "that backup has a file too large to restore"},
      {{100, 150, 10}, "that backup is too large to restore"},
      {{100, 1000, 2}, "that backup has too many files to restore"},
      {{100, 210, 3}, ""},
  };
  for (const Case& c : cases) {
    fs::path staging = root() / "staging";
    // Each case starts from an empty folder, since a refused archive may have written some files
    // already.
    fs::remove_all(staging);
    fs::create_directories(staging);
    if (c.error.empty()) {
      backup::unpack_archive(file, staging, c.limits);
      EXPECT_EQ(read_file(staging / "files" / "kept" / "b"), std::string(100, 'b'));
      continue;
    }
    try {
      backup::unpack_archive(file, staging, c.limits);
      ADD_FAILURE() << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST_F(RestoreTest, MovingAsideCountsUpPastTakenNames) {
  fs::path into = root() / "into";
  fs::create_directories(into / "attachments");
  // The plain name is taken by a folder and ".1" by a file. Either kind counts as taken, so the
  // move ends at ".2".
  write_file(into / "attachments.1", "");
  write_file(target.home / "attachments" / "x", "x");
  backup::move_aside(target.home / "attachments", into);
  EXPECT_EQ(read_file(into / "attachments.2" / "x"), "x");
  EXPECT_FALSE(fs::exists(target.home / "attachments"));
  backup::move_aside(target.home / "attachments", into);  // gone: nothing happens
  EXPECT_FALSE(fs::exists(into / "attachments.3"));
}

TEST_F(RestoreTest, EngineStagesWithASafetyArchiveAndTheNextStartApplies) {
  fs::path file = archive();
  db.reset();
  EngineOptions quiet;
  quiet.start_clock = false;
  {
    Tolvet t = Tolvet::open(target, quiet);
    // An earlier staged restore is discarded first.
    fs::create_directories(backup::pending_dir(target.home) / "files" / "stale");
    BackupInfo info = t.stage_restore(file);
    EXPECT_EQ(info.villages, std::vector<std::string>{"Orvane"});
    EXPECT_EQ(info.bytes, fs::file_size(file));
    EXPECT_FALSE(fs::exists(backup::staging_dir(target.home)));
    EXPECT_FALSE(fs::exists(backup::pending_dir(target.home) / "files" / "stale"));
    auto safety = named(target.home / "backups", "before-restore-");
    ASSERT_EQ(safety.size(), 1u);
    // The safety archive is made from the target as it stood, so it names Brindle and not the
    // village being restored.
    EXPECT_EQ(backup::read_manifest(safety[0]).villages, std::vector<std::string>{"Brindle"});
    // The running engine goes on with the current village.
    EXPECT_EQ(t.db()->tolvets().at(0).name, "Brindle");
    // An archive that cannot be read is refused before the staged restore is touched.
    try {
      t.stage_restore(root() / "missing.wendle");
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_TRUE(e.message().starts_with("can't open ")) << e.text();
    }
    // The restore staged from the good archive is still waiting after the refused one.
    EXPECT_TRUE(fs::exists(backup::pending_dir(target.home) / "tolvet.sqlite"));
    // The first engine is shut down and destroyed before the second opens the same home, because
    // opening is what applies the staged restore.
    t.shutdown();
  }
  ::testing::internal::CaptureStderr();
  Tolvet t = Tolvet::open(target, quiet);
  std::string err = ::testing::internal::GetCapturedStderr();
  t.shutdown();
  EXPECT_NE(err.find("restored a village from a backup; the one it replaced is in backups/"), std::string::npos);
  EXPECT_EQ(t.db()->tolvets().at(0).name, "Orvane");
  EXPECT_EQ(read_file(target.home / "workspaces" / "ada" / "plan.txt"), "plan");
}

TEST_F(RestoreTest, AStagedDatabaseThatCannotBeOpenedHoldsNoVillage) {
  try {
    // The parent folder is missing, so SQLite cannot create the file. In the "no database" case
    // above the folder exists, an empty database is opened, and the complaint is about its missing
    // table instead.
    backup::check_staged_database(root() / "no such folder" / "tolvet.sqlite");
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the backup has no village in it");
  }
}

namespace {

// Rewrites the uncompressed size the archive declares for its only entry, in the local header and
// in the central directory, leaving the deflated data (and what it inflates to) as it is.
void declare_size(const fs::path& file, std::uint32_t size) {
  std::string bytes = read_file(file);
  auto put = [&](std::size_t at) {
    // Zip numbers are stored low byte first: 100 becomes the hex bytes 64 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  // The uncompressed size sits 22 bytes into the local header and 24 bytes into the central
  // directory entry.
  put(22);
  // Taking the first match is enough for a single entry, provided its deflated data does not
  // happen to contain the same four bytes.
  auto central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  put(central + 24);
  write_file(file, bytes);
}

}  // namespace

TEST_F(RestoreTest, TheBoundCountsWhatReallyInflates) {
  // A member that claims 100 bytes and inflates to 4 MiB.
  fs::path file = root() / "bomb.wendle";
  write_zip(file, {{"files/kept/bomb", std::string(4u << 20, '\0')}});
  declare_size(file, 100);
  fs::path staging = root() / "staging";
  fs::create_directories(staging);
  try {
    // The declared 100 bytes would pass each of these limits, so the refusal can only come from
    // counting the bytes as they inflate.
    backup::unpack_archive(file, staging, {1000, 1u << 30, 10});
    ADD_FAILURE() << "unpacked";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "that backup has a file too large to restore");
  }
  std::error_code ec;
  // Writing may overshoot the limit by one 64 KiB chunk at most: 1000 + 65536 = 66536 bytes, far
  // below 4 MiB. If the file were missing, file_size would return the largest possible value and
  // this check would fail.
  EXPECT_LE(fs::file_size(staging / "files" / "kept" / "bomb", ec), 1000u + (64u << 10));
}

TEST_F(RestoreTest, UnpackingNeedsTheDeclaredSizesFree) {
  fs::path file = root() / "big.wendle";
  // Only the entries under files/ count towards the space needed, 100 + 100 = 200 bytes; the 1000
  // bytes of ignored.txt do not.
  write_zip(file, {{"files/kept/a", std::string(100, 'a')}, {"files/kept/b", std::string(100, 'b')},
                   {"ignored.txt", std::string(1000, 'x')}});
  fs::path staging = root() / "staging";
  fs::create_directories(staging);
  backup::UnpackLimits limits;
  fs::path asked;
  limits.free_space = [&](const fs::path& dir) -> std::optional<std::uint64_t> {
    asked = dir;
    // One byte less than the 200 needed.
    return 199;
  };
  try {
    backup::unpack_archive(file, staging, limits);
    ADD_FAILURE() << "unpacked";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "there isn't enough free disk space to restore that backup");
  }
  // The question is asked about the folder being unpacked into, and before anything is written
  // there.
  EXPECT_EQ(asked, staging);
  EXPECT_TRUE(fs::is_empty(staging));
  // Exactly the wanted entries' sizes is enough.
  limits.free_space = [](const fs::path&) -> std::optional<std::uint64_t> { return 200; };
  backup::unpack_archive(file, staging, limits);
  EXPECT_EQ(read_file(staging / "files" / "kept" / "b"), std::string(100, 'b'));
}
