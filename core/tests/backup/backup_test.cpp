#include "backup/backup.hpp"
#include "backup_home.hpp"
#include "base/json.hpp"
#include "killed_child.hpp"
#include "temp_home.hpp"
#include "zip_fixture.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <set>
#include <sstream>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

struct Row {
  std::string method, date, time, name;
};

// The rows of `unzip -v`, in archive order.
std::vector<Row> listing(const fs::path& archive) {
  auto [status, out] = run_program({"unzip", "-v", archive.string()});
  EXPECT_EQ(status, 0) << out;
  std::vector<Row> rows;
  std::istringstream in(out);
  std::string line;
  int rules = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("--------")) {
      ++rules;
      continue;
    }
    if (rules != 1) continue;
    std::istringstream f(line);
    std::string length, size, ratio, crc;
    Row r;
    f >> length >> r.method >> size >> ratio >> r.date >> r.time >> crc;
    std::getline(f >> std::ws, r.name);
    rows.push_back(r);
  }
  return rows;
}

std::vector<std::string> names(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.name);
  return out;
}

std::string entry(const fs::path& archive, const std::string& name) {
  auto [status, out] = run_program({"unzip", "-p", archive.string(), name});
  EXPECT_EQ(status, 0);
  return out;
}

std::int64_t count_rows(const fs::path& db_file, const std::string& table) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string sql = "SELECT count(*) FROM " + table;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

bool any_named(const fs::path& dir, std::string_view prefix) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) return true;
  return false;
}

class BackupTest : public BackupHomeTest {};

}  // namespace

TEST_F(BackupTest, BareHomeWithoutWorkspacesGivesThreeFixedDeflatedEntries) {
  fs::path dest = root() / "out" / "first.wendle";  // the folder does not exist yet
  BackupInfo info = export_to(dest, false);

  auto rows = listing(dest);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"manifest.json", "settings.toml", "tolvet.sqlite"}));
  for (const Row& r : rows) {
    EXPECT_EQ(r.method, "Defl:N") << r.name;
    EXPECT_EQ(r.date + " " + r.time, "1980-01-01 00:00") << r.name;
  }
  EXPECT_EQ(info.files, 0u);
  EXPECT_FALSE(info.workspaces);
  EXPECT_EQ(info.bytes, fs::file_size(dest));
  EXPECT_EQ(file_mode(dest), 0600u);
  EXPECT_FALSE(fs::exists(root() / "out" / "first.wendle-part"));
  EXPECT_FALSE(any_named(home(), ".export-"));

  // The manifest as written: pretty, members in order, bytes 0.
  std::string manifest = entry(dest, "manifest.json");
  OJson m = OJson::parse(manifest);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "created_at", "app_version", "villages", "agents",
                                            "files", "bytes", "workspaces"}));
  EXPECT_EQ(manifest, m.dump(2));
  EXPECT_EQ(m["bytes"], 0);
  EXPECT_EQ(m["format"], "wendle-backup");
  EXPECT_EQ(m["app_version"], "0.2.8");

  BackupInfo read = backup::read_manifest(dest);
  EXPECT_EQ(read, info);
  std::vector<std::string> villages;
  for (const auto& v : db->tolvets()) villages.push_back(v.name);
  EXPECT_EQ(read.villages, villages);
  EXPECT_EQ(read.agents, db->agents(false).size());
}

TEST_F(BackupTest, TreesInOrderWithoutLinksOrFolderEntries) {
  write_file(home() / "saves" / "monday.sqlite", "save");
  write_file(home() / "kept" / "ada" / "notes.md", "kept");
  write_file(home() / "workspaces" / "ada" / "plan.txt", "plan");
  write_file(home() / "workspaces" / "ada" / "deep" / "x.txt", "x");
  write_file(home() / "workspaces" / "odd\\name.txt", "odd");
  write_file(home() / "attachments" / "1.png", "png");
  write_file(root() / "outside" / "secret.txt", "outside");
  fs::create_directory_symlink(root() / "outside", home() / "workspaces" / "ada" / "linked");
  fs::create_symlink(root() / "outside" / "secret.txt", home() / "kept" / "link.txt");

  fs::path dest = root() / "full.wendle";
  BackupInfo info = export_to(dest);
  auto entries = names(listing(dest));
  ASSERT_GE(entries.size(), 3u);
  std::vector<std::string> files(entries.begin() + 3, entries.end());
  EXPECT_EQ(info.files, files.size());
  EXPECT_TRUE(info.workspaces);

  // Each tree in order; inside a tree, a sub-folder is walked where the listing meets it.
  auto rank = [](const std::string& n) {
    for (int i = 0; i < 4; ++i)
      if (n.starts_with("files/" + std::string(backup::kTrees[i]) + "/")) return i;
    return -1;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_GE(rank(files[i]), 0) << files[i];
    if (i > 0) {
      EXPECT_LE(rank(files[i - 1]), rank(files[i]));
    }
    EXPECT_FALSE(files[i].ends_with("/"));
    EXPECT_EQ(files[i].find("linked"), std::string::npos);
    EXPECT_EQ(files[i].find("link.txt"), std::string::npos);
  }
  std::vector<std::string> sorted = files;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"files/attachments/1.png", "files/kept/ada/notes.md",
                                              "files/saves/monday.sqlite", "files/workspaces/ada/deep/x.txt",
                                              "files/workspaces/ada/plan.txt", "files/workspaces/odd/name.txt"}));
  EXPECT_EQ(entry(dest, "files/workspaces/ada/deep/x.txt"), "x");
}

TEST_F(BackupTest, DatabaseEntryLosesPairedPhonesWhileTheLiveDatabaseKeepsThem) {
  db->run("INSERT INTO devices(name, token_hash, created_at) VALUES('phone', 'h', 'now')");
  db->run("INSERT INTO pair_codes(code_hash, expires_at) VALUES('c', 1)");
  fs::path dest = root() / "a.wendle";
  export_to(dest);
  fs::path copy = root() / "copy.sqlite";
  write_file(copy, entry(dest, "tolvet.sqlite"));
  EXPECT_EQ(count_rows(copy, "devices"), 0);
  EXPECT_EQ(count_rows(copy, "pair_codes"), 0);
  EXPECT_EQ(count_rows(copy, "tolvets"), static_cast<std::int64_t>(db->tolvets().size()));
  EXPECT_EQ(db->one<std::int64_t>("SELECT count(*) FROM devices"), 1);
  EXPECT_EQ(db->one<std::int64_t>("SELECT count(*) FROM pair_codes"), 1);
}

TEST_F(BackupTest, ArchivedSettingsHoldNoKeysAndNoCloudTable) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"standard tables",
       "theme = \"ledger\"\n\n# Claude\n[anthropic]\n# the key\napi_key = \"sk-ant-1\"\nbase_url = \"https://a\"\n\n"
       "[openai]\napi_key = \"sk-2\"\n\n# cloud service\n[cloud]\nurl = \"u\"\nsecret = \"s\"\n\n[phone]\nport = 7\n",
       "theme = \"ledger\"\n\n# Claude\n[anthropic]\n# the key\nbase_url = \"https://a\"\n\n"
       "[openai]\n\n[phone]\nport = 7\n"},
      {"dotted keys", "anthropic.api_key = \"k1\"\nanthropic.base_url = \"b\"\ncloud.secret = \"s\"\ntheme = \"t\"\n",
       "anthropic.base_url = \"b\"\ntheme = \"t\"\n"},
      {"inline tables",
       "openai = { api_key = \"k\", base_url = \"u\" }\ncloud = { secret = \"s\", tunnel_token = \"t\" }\n",
       "openai = { base_url = \"u\" }\n"},
      {"cloud sub-tables", "[cloud]\nsecret = \"s\"\n[cloud.extra]\nx = 1\n[ollama]\nbase_url = \"o\"\n",
       "[ollama]\nbase_url = \"o\"\n"},
      {"not TOML", "api_key = = \"k\"\n[cloud\n", ""},
      // A provider table in its array form holds the key first: the whole entry goes.
      {"array form", "# keys\nanthropic = [\"sk-ant-1\", \"https://a\"]\nopenai = [\"sk-2\"]\ntheme = \"t\"\n",
       "# keys\ntheme = \"t\"\n"},
  };
  for (const Case& c : cases) {
    fs::path file = root() / "settings.toml";
    write_file(file, c.input);
    EXPECT_EQ(backup::public_settings(file), c.expected) << c.name;
  }
  EXPECT_EQ(backup::public_settings(root() / "missing.toml"), "");
}

TEST_F(BackupTest, ExportCarriesThePublicSettings) {
  write_file(home() / "settings.toml", "theme = \"ink\"\n[anthropic]\napi_key = \"sk-ant-secret\"\n[cloud]\nsecret = \"s\"\n");
  fs::path dest = root() / "s.wendle";
  export_to(dest);
  EXPECT_EQ(entry(dest, "settings.toml"), "theme = \"ink\"\n[anthropic]\n");
}

TEST_F(BackupTest, ManifestReadingRules) {
  const std::string good =
      R"({"format":"wendle-backup","version":1,"created_at":"2025-01-01T00:00:00+00:00","app_version":"0.2.8",)"
      R"("villages":["Orvane"],"agents":3,"files":0)";
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"defaults for the optional members", good + "}", ""},
      {"other order and unknown members",
       R"({"extra":1,"files":0,"agents":3,"villages":["Orvane"],"app_version":"0.2.8",)"
       R"("created_at":"x","version":1,"format":"wendle-backup","bytes":5,"workspaces":false})",
       ""},
      {"newer version", R"({"format":"wendle-backup","version":2,"created_at":"x","app_version":"9",)"
                        R"("villages":[],"agents":0,"files":0})",
       "that backup is from a newer Wendle; update Wendle first"},
      {"other format", R"({"format":"other","version":1,"created_at":"x","app_version":"9",)"
                       R"("villages":[],"agents":0,"files":0})",
       "that isn't a Wendle backup"},
      {"no files", R"({"format":"wendle-backup","version":1,"created_at":"x","app_version":"9",)"
                   R"("villages":[],"agents":0})",
       "that isn't a Wendle backup: the manifest has no files"},
      {"wrong type", good + R"(,"workspaces":"yes"})", "that isn't a Wendle backup: the manifest's workspaces is not true or false"},
      {"negative count", R"({"format":"wendle-backup","version":1,"created_at":"x","app_version":"9",)"
                         R"("villages":[],"agents":-1,"files":0})",
       "that isn't a Wendle backup: the manifest's agents is not a whole number"},
      {"version beyond 32 bits", R"({"format":"wendle-backup","version":4294967296,"created_at":"x",)"
                                 R"("app_version":"9","villages":[],"agents":0,"files":0})",
       "that isn't a Wendle backup: the manifest's version is not a whole number in range"},
      {"not JSON", "{", "that isn't a Wendle backup: that isn't JSON"},
  };
  for (const Case& c : cases) {
    fs::path file = root() / "case.wendle";
    write_zip(file, {{"manifest.json", c.manifest}});
    if (c.error.empty()) {
      BackupInfo info = backup::read_manifest(file);
      EXPECT_EQ(info.bytes, fs::file_size(file)) << c.name;
      EXPECT_EQ(info.villages, std::vector<std::string>{"Orvane"}) << c.name;
      EXPECT_EQ(info.agents, 3u) << c.name;
      EXPECT_EQ(info.workspaces, c.manifest.find("false") == std::string::npos) << c.name;
      continue;
    }
    try {
      backup::read_manifest(file);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(e.text().starts_with(c.error)) << c.name << ": " << e.text();
    }
  }
}

TEST_F(BackupTest, FilesThatAreNoArchiveOfOursAreRefused) {
  fs::path plain = root() / "plain.wendle";
  write_file(plain, "just some text, not a zip file");
  fs::path no_manifest = root() / "nomanifest.wendle";
  write_zip(no_manifest, {{"tolvet.sqlite", "x"}});
  for (const fs::path& p : {plain, no_manifest}) {
    try {
      backup::read_manifest(p);
      ADD_FAILURE() << p;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "that isn't a Wendle backup") << p;
      EXPECT_FALSE(e.causes().empty()) << p;
    }
  }
  try {
    backup::read_manifest(root() / "missing.wendle");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "can't open " + (root() / "missing.wendle").string());
  }
}

TEST_F(BackupTest, FailedExportLeavesTheEarlierArchiveUntouched) {
  fs::path dest = root() / "keep.wendle";
  export_to(dest);
  std::string before = read_file(dest);

  // A file of 4 GiB (sparse) cannot go into an archive without ZIP64.
  fs::path big = home() / "kept" / "huge.bin";
  write_file(big, "");
  fs::resize_file(big, 4ull << 30);
  try {
    export_to(dest);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(e.text().find("too large"), std::string::npos) << e.text();
  }
  EXPECT_EQ(read_file(dest), before);
  EXPECT_FALSE(any_named(home(), ".export-"));
}

TEST_F(BackupTest, ANewArchiveNeverTakesThePlaceOfAFileAndLeavesNoPartBehind) {
  const fs::path dest = root() / "new.wendle";
  for (const bool link : {false, true}) {
    // The file (or a link pointing nowhere) appears only while the archive is being written.
    if (link)
      fs::create_symlink(root() / "nowhere.wendle", dest);
    else
      write_file(dest, "someone else's");
    try {
      export_to(dest, true, backup::Replace::no);
      ADD_FAILURE() << link;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "there's already a file at " + dest.string()) << link;
    }
    if (link) {
      EXPECT_TRUE(fs::is_symlink(dest));
      EXPECT_FALSE(fs::exists(root() / "nowhere.wendle"));
    } else {
      EXPECT_EQ(read_file(dest), "someone else's");
    }
    EXPECT_FALSE(any_named(root(), "new.wendle-part")) << link;
    fs::remove(dest);
  }
  // A free name gets the whole archive.
  export_to(dest, true, backup::Replace::no);
  EXPECT_EQ(backup::read_manifest(dest).format, "wendle-backup");
  EXPECT_FALSE(any_named(root(), "new.wendle-part"));
}

TEST_F(BackupTest, FilesUnderSkipsMissingAndLinkedTrees) {
  std::vector<std::pair<std::string, fs::path>> out;
  backup::files_under(root(), root() / "nothing", out);
  EXPECT_TRUE(out.empty());
  write_file(root() / "real" / "a.txt", "a");
  fs::create_directory_symlink(root() / "real", root() / "tree");
  backup::files_under(root(), root() / "tree", out);
  EXPECT_TRUE(out.empty());
  backup::files_under(root(), root() / "real", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "real/a.txt");
  EXPECT_EQ(out[0].second, root() / "real" / "a.txt");
}

TEST_F(BackupTest, LeftoversOfKilledCopiesAreRemovedAndNeverArchived) {
  const fs::path backups = home() / "backups";
  const std::vector<fs::path> leftovers = {
      backups / "daily-2025-01-01.sqlite.part-4242",   backups / "daily-2025-01-01.sqlite.part-4242-journal",
      home() / "saves" / "monday.sqlite.part-77",      home() / "saves" / "monday.sqlite.part-77-journal",
      home() / ".export-20250101-000000-77-0.sqlite", home() / ".export-20250101-000000-77-0.sqlite-journal",
      // A killed export: its part file and libzip's temporary beside it.
      backups / "Wendle-2025-01-01-093000.wendle-part", backups / "Wendle-2025-01-01-093000.wendle-part.Xy12Zq",
      // A killed cloud backup or cloud restore, whole or in part.
      home() / ".cloud-backup-77-0.wendle", home() / ".cloud-backup-77-1.wendle-part",
      home() / ".cloud-backup-77-1.wendle-part.Ab34Cd", home() / ".cloud-restore-77-2.wendle",
  };
  // The empty archive that an earlier version claimed before writing it.
  const fs::path claimed = backups / "Wendle-2025-01-02-101500.wendle";
  const std::vector<fs::path> kept = {
      backups / "daily-2025-01-01.sqlite", home() / "saves" / "monday.sqlite", home() / "saves" / "notes.part-x",
      home() / "workspaces" / "ada" / "video.part-12", home() / "export-notes.sqlite",
      backups / "Wendle-2025-01-01-080000.wendle", backups / "before-restore-20250101-000000.wendle",
      home() / "workspaces" / "ada" / "mine.wendle-part", home() / "workspaces" / "ada" / "empty.wendle",
      home() / ".cloud-backup-notes.wendle", home() / ".cloud-backup-77-0.wendle-parts",
      backups / "Wendle.wendle-part.toolong",
  };
  for (const auto& p : leftovers) write_file(p, "half");
  write_file(claimed, "");
  for (const auto& p : kept) write_file(p, p.filename() == "empty.wendle" ? "" : "whole");

  // An export leaves them out, and removes its own earlier part files first.
  const fs::path dest = root() / "out" / "full.wendle";
  write_file(root() / "out" / "full.wendle-part", "half");
  write_file(root() / "out" / "full.wendle-part.Ab12Cd", "half");
  export_to(dest);
  auto entries = names(listing(dest));
  EXPECT_NE(std::find(entries.begin(), entries.end(), "files/saves/monday.sqlite"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "files/workspaces/ada/video.part-12"), entries.end());
  for (const auto& e : entries) EXPECT_EQ(e.find(".sqlite.part-"), std::string::npos) << e;
  EXPECT_FALSE(fs::exists(root() / "out" / "full.wendle-part.Ab12Cd"));
  EXPECT_FALSE(fs::exists(root() / "out" / "full.wendle-part"));

  // Start-up removes them; everything else stays.
  backup::remove_leftovers(paths);
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(claimed));
  for (const auto& p : kept) {
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(read_file(p), p.filename() == "empty.wendle" ? "" : "whole") << p;
  }
}

TEST_F(BackupTest, AManifestHoldingANulByteIsRefused) {
  const std::string good = backup::manifest_json(
      BackupInfo{"wendle-backup", 1, "2025-01-01T00:00:00+00:00", "0.2.8", {"Orvane"}, 1, 0, 0, true, {}});
  EXPECT_EQ(backup::parse_manifest(good).villages, std::vector<std::string>{"Orvane"});
  EXPECT_THROW(backup::parse_manifest(good + '\0' + "more"), Error);
}

namespace {

std::set<std::string> listed(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The records exports keep in the data home of where their part files are.
std::vector<fs::path> part_records(const fs::path& home) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".export-") && name.ends_with(backup::kPartRecordSuffix)) out.push_back(e.path());
  }
  return out;
}

}  // namespace

// An export into a folder the person chose, killed with SIGKILL while its archive is written in a
// child process of its own: the next start removes its part files from that folder, and leaves the
// archives that finished there as they were.
TEST_F(BackupTest, AKilledExportToAChosenFolderLeavesNoPartThereAfterTheNextStart) {
  // Bytes that do not compress, so that the archive outgrows the child's file size bound below.
  write_file(home() / "kept" / "noise.bin", incompressible(6 << 20));
  const fs::path chosen = root() / "Desktop";
  const fs::path finished = chosen / "Wendle-before.wendle";
  export_to(finished);
  const std::string finished_bytes = read_file(finished);
  write_file(chosen / "notes.txt", "mine");
  EXPECT_TRUE(part_records(home()).empty());  // a finished export keeps no record

  // The child opens the database of its own, as the program would.
  db.reset();
  int status = 0;
  ASSERT_TRUE(killed_in_child(
      [&] {
        db.emplace(Db::open(paths.database));
        // A write past the bound kills it with SIGKILL, as "kill -9" would, in the middle of the archive.
        if (!die_writing_past(fs::file_size(paths.database) + (1 << 20))) ::_exit(4);
        export_to(chosen / "Wendle-first.wendle");
      },
      status))
      << "the export was not killed: " << status;
  db.emplace(Db::open(paths.database));

  // It died writing the archive into the chosen folder, and said so in the data home first.
  std::set<std::string> left = listed(chosen);
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& n) {
    return n.starts_with("Wendle-first.wendle-part");
  })) << "no archive was being written";
  EXPECT_EQ(part_records(home()).size(), 1u);

  // The next start removes its parts there and the record; everything else stays.
  backup::remove_leftovers(paths);
  EXPECT_EQ(listed(chosen), (std::set<std::string>{"Wendle-before.wendle", "notes.txt"}));
  EXPECT_EQ(read_file(finished), finished_bytes);
  EXPECT_EQ(read_file(chosen / "notes.txt"), "mine");
  EXPECT_TRUE(part_records(home()).empty());
  EXPECT_FALSE(any_named(home(), ".export-"));

  // An export that fails cleanly leaves neither a part nor a record.
  try {
    export_to(finished, true, backup::Replace::no);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "there's already a file at " + finished.string());
  }
  EXPECT_EQ(listed(chosen), (std::set<std::string>{"Wendle-before.wendle", "notes.txt"}));
  EXPECT_TRUE(part_records(home()).empty());
  EXPECT_EQ(read_file(finished), finished_bytes);
}

// Only a whole record of an export's part file is followed: a start never removes a file that is
// not a part, nor the destination itself.
TEST_F(BackupTest, ARecordThatNamesAnythingButAPartFileRemovesNothing) {
  const fs::path chosen = root() / "Documents";
  const std::vector<fs::path> kept = {chosen / "taxes.pdf", chosen / "x.wendle-part", chosen / "y.wendle-part",
                                      chosen / "y.wendle-part.Ab12Cd", chosen / "x.wen", chosen / "x.wen.Ab12Cd"};
  for (const auto& p : kept) write_file(p, "mine");
  const std::string nul(1, '\0');
  const std::vector<std::string> records = {
      (chosen / "taxes.pdf").string() + nul + (chosen / "taxes.wendle").string(),      // not a part file
      (chosen / "x.wendle-part").string(),                                             // cut short: no destination
      (chosen / "x.wen").string(),                                                     // cut short in the path
      (chosen / "x.wendle-part").string() + nul,                                       // no destination
      "y.wendle-part" + nul + "y.wendle",                                              // not absolute
      (chosen / "y.wendle-part").string() + nul + (chosen / "y.wendle-part").string(), // the destination itself
  };
  for (std::size_t i = 0; i < records.size(); ++i)
    write_file(home() / (".export-20250101-000000-9-" + std::to_string(i) + std::string(backup::kPartRecordSuffix)),
               records[i]);
  // A record that is a link is not read.
  fs::create_symlink(root() / "elsewhere", home() / (".export-link" + std::string(backup::kPartRecordSuffix)));
  write_file(root() / "elsewhere", (chosen / "x.wendle-part").string() + nul + (chosen / "x.wendle").string());

  backup::remove_leftovers(paths);
  for (const auto& p : kept) EXPECT_EQ(read_file(p), "mine") << p;
  // The records that were read are gone; the link stays as the start leaves any link.
  const std::vector<fs::path> still = part_records(home());
  ASSERT_EQ(still.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(still[0]));

  // A whole record removes its part and libzip's temporaries beside it, and nothing else.
  write_file(home() / (".export-20250101-000000-9-9" + std::string(backup::kPartRecordSuffix)),
             (chosen / "y.wendle-part").string() + nul + (chosen / "y.wendle").string());
  backup::remove_leftovers(paths);
  EXPECT_FALSE(fs::exists(chosen / "y.wendle-part"));
  EXPECT_FALSE(fs::exists(chosen / "y.wendle-part.Ab12Cd"));
  for (const auto& p : {chosen / "taxes.pdf", chosen / "x.wendle-part", chosen / "x.wen", chosen / "x.wen.Ab12Cd"})
    EXPECT_EQ(read_file(p), "mine") << p;
}
