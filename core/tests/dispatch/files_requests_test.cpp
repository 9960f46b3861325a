/*
 * Checks the requests that list, fetch and open an agent's files, above all which paths they
 * refuse. SetUp puts files inside and outside bob's workspace, and each test adds its own under
 * ws. Requests go through call, which gives the answer, or refusal, which gives the error text.
 * Opening ends in a hook that only records what it was handed, so the tests can tell an opened
 * document from a revealed program and see that a refused request never got that far.
 */
#include "crypto/crypto.hpp"
#include "dispatch/listing.hpp"
#include "engine_home.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// One call of the open_file hook. The defaulted comparison lets a test match the path and the
// reveal flag together, as whole records in a vector.
struct Opened {
  fs::path file;
  bool reveal = false;
  bool operator==(const Opened&) const = default;
};

class FilesTest : public EngineHomeTest {
 protected:
  FilesTest() {
    // Set in the constructor because the test framework runs it before SetUp, where engine() is
    // first used.
    options.hooks.open_file = [this](const fs::path& f, bool reveal) {
      std::lock_guard lock(mu);
      opened.push_back({f, reveal});
    };
  }
  // An agent "bob" and a neighbour "bobby" whose workspace folder shares bob's as a prefix.
  void SetUp() override {
    Tolvet& t = engine();
    // Kept in a local so that current_tolvet() isn't called while a db() handle is alive; the
    // store's lock is not re-entrant.
    std::int64_t town = t.current_tolvet();
    bob = t.db()->create_agent(town, "bob", "r", "p", "rehearsal", {}, false);
    bobby = t.db()->create_agent(town, "bobby", "r", "p", "rehearsal", {}, false);
    ws = t.workspace(t.db()->agent(bob));
    // These targets have to exist: a missing file gets a different refusal, so it would not show
    // that leaving the workspace is refused.
    write_file(t.workspace(t.db()->agent(bobby)) / "secret.txt", "not bob's");
    write_file(home() / "outside.txt", "outside");
  }
  std::string req(const std::string& op, const std::string& path) {
    // The path goes through Json's dump, which adds the quotes and escapes it; op is pasted in as
    // it is.
    return R"({"op":")" + op + R"(","agent_id":)" + std::to_string(bob) + R"(,"path":)" + Json(path).dump() + "}";
  }

  std::mutex mu;
  std::vector<Opened> opened;
  std::int64_t bob = 0, bobby = 0;
  fs::path ws;
};

TEST_F(FilesTest, WorkspaceFileReadsOnlyInsideTheWorkspace) {
  Tolvet& t = engine();
  write_file(ws / "notes" / "plan.md", "the plan");
  // Both links lie in the workspace, so only where each one leads can decide between them.
  fs::create_symlink(home() / "outside.txt", ws / "link-out");
  fs::create_symlink(ws / "notes" / "plan.md", ws / "link-in");
  EXPECT_EQ(call(t, req("workspace_file", "notes/plan.md")),
            (Json{{"name", "plan.md"}, {"data", crypto::base64_encode("the plan")}}));
  // The name in the answer is that of the link's target, not of the link.
  EXPECT_EQ(call(t, req("workspace_file", "link-in"))["name"], "plan.md");
  const std::string refused = "only files inside the agent's workspace can be fetched";
  struct Case {
    std::string path, text;
  };
  // A path that leads to nothing gets "no file called", even when it points outside; the other
  // text is for things that exist. A folder such as notes is refused like an outside file.
  const Case cases[] = {
      {"../1-bobby/secret.txt", refused},
      {"../../outside.txt", refused},
      {(home() / "outside.txt").string(), refused},
      {"link-out", refused},
      {"notes", refused},
      {"nothing/here.txt", "no file called nothing/here.txt in its workspace"},
      {"../1-bobby/missing.txt", "no file called ../1-bobby/missing.txt in its workspace"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(t, req("workspace_file", c.path)), c.text) << c.path;
}

TEST_F(FilesTest, WorkspaceFileSizeBound) {
  Tolvet& t = engine();
  // 26214400 is 25 * 1024 * 1024, the largest size still fetched; one byte more is refused.
  write_file(ws / "exact.bin", std::string(26214400, 'a'));
  write_file(ws / "over.bin", std::string(26214401, 'a'));
  // Base64 turns each started group of 3 bytes into 4 characters: 26214400 / 3 rounds up to
  // 8738134 groups, and 8738134 * 4 = 34952536.
  EXPECT_EQ(call(t, req("workspace_file", "exact.bin"))["data"].get<std::string>().size(), 34952536u);
  EXPECT_EQ(refusal(t, req("workspace_file", "over.bin")), "that file is too big to fetch here");
}

TEST_F(FilesTest, ListingSkipsHiddenAndToolFoldersAndOrdersNewestFirst) {
  Tolvet& t = engine();
  auto at = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto put = [&](const fs::path& rel, std::chrono::seconds age, std::size_t size) {
    write_file(ws / rel, std::string(size, 'x'));
    // Set after the write, which would otherwise leave the current time. All ages count back from
    // the one instant in at, so equal ages are exact ties.
    fs::last_write_time(ws / rel, at - age);
  };
  put("b.txt", std::chrono::seconds(10), 3);
  put("a.txt", std::chrono::seconds(10), 1);
  put("src/new.rs", std::chrono::seconds(0), 7);
  put(".env", std::chrono::seconds(0), 1);
  put("node_modules/x/index.js", std::chrono::seconds(0), 1);
  put("venv/lib.py", std::chrono::seconds(0), 1);
  put(".git/HEAD", std::chrono::seconds(0), 1);
  // A link is left out of the listing too, although its name is neither hidden nor a tool
  // folder's.
  fs::create_symlink(home() / "outside.txt", ws / "link.txt");
  Json list = call(t, R"({"op":"workspace_files","agent_id":)" + std::to_string(bob) + "}");
  // new.rs has age 0 and comes first; a.txt and b.txt tie at 10 seconds and fall back to path
  // order, though b.txt was written first.
  EXPECT_EQ(list, json::parse(R"([{"path":"src/new.rs","size":7},{"path":"a.txt","size":1},{"path":"b.txt","size":3}])"));
}

TEST_F(FilesTest, ListingKeepsTheNewest300) {
  for (int i = 0; i < 500; ++i) {
    fs::path p = ws / ("f" + std::to_string(1000 + i));
    write_file(p, "x");
    // A higher number means a newer file: f1000 is 1000 seconds old, f1499 only 501.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(1000 - i));
  }
  // Called directly with its limit, so this checks the function and not the limit the request
  // passes.
  Json list = dispatch::workspace_files(ws, 300);
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list.front()["path"], "f1499");
  // The 300 newest run from f1499 down to f1200, since 1499 - 1200 + 1 = 300.
  EXPECT_EQ(list.back()["path"], "f1200");
  // A workspace that did not exist yet is made and lists nothing.
  const std::int64_t town = engine().current_tolvet();
  std::int64_t fresh = engine().db()->create_agent(town, "new", "r", "p", "rehearsal", {}, false);
  EXPECT_EQ(call(engine(), R"({"op":"workspace_files","agent_id":)" + std::to_string(fresh) + "}"), Json::array());
}

TEST_F(FilesTest, OpenFileOpensDocumentsAndRevealsPrograms) {
  Tolvet& t = engine();
  write_file(ws / "report.pdf", "%PDF");
  write_file(ws / "run.sh", "#!/bin/sh\n");
  fs::permissions(ws / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  // No execute bit is set here, unlike run.sh, yet this file must be revealed as well.
  write_file(ws / "app.desktop", "[Desktop Entry]\nExec=sh\n");
  const Json document = call(t, req("open_file", "report.pdf"));
  EXPECT_EQ(call(t, req("open_file", "run.sh")), (Json{{"opened", "run.sh"}}));
  EXPECT_EQ(call(t, req("open_file", "app.desktop")), (Json{{"opened", "app.desktop"}}));
  // A document is opened as a private copy of the file checked, and the answer says where the copy
  // is; a program is shown where it lies.
  ASSERT_EQ(opened.size(), 3u);
  const fs::path copy = opened[0].file;
  EXPECT_EQ(document, (Json{{"opened", "report.pdf"}, {"copy", copy.string()}}));
  EXPECT_FALSE(opened[0].reveal);
  EXPECT_EQ(copy.filename(), "report.pdf");
  // The copy sits one folder below "opened", which lets it keep the plain file name.
  EXPECT_EQ(copy.parent_path().parent_path(), home() / "opened");
  EXPECT_EQ(read_file(copy), "%PDF");
  EXPECT_EQ(file_mode(copy), 0600u);
  EXPECT_EQ(std::vector<Opened>(opened.begin() + 1, opened.end()),
            (std::vector<Opened>{{fs::canonical(ws / "run.sh"), true}, {fs::canonical(ws / "app.desktop"), true}}));
  // Emptied so that the last check covers only the refusals below.
  opened.clear();
  const std::string refused = "only files inside the agent's workspace can be opened";
  fs::create_symlink(home() / "outside.txt", ws / "link-out");
  EXPECT_EQ(refusal(t, req("open_file", "../1-bobby/secret.txt")), refused);
  EXPECT_EQ(refusal(t, req("open_file", "link-out")), refused);
  EXPECT_EQ(refusal(t, req("open_file", "gone.txt")), "no file called gone.txt in its workspace");
  EXPECT_EQ(refusal(t, req("open_file", ".tmp")), "that file is no longer on this Mac");
  // A path without an agent names no workspace, so it counts as no file given.
  EXPECT_EQ(refusal(t, R"({"op":"open_file","path":"report.pdf"})"), "say which file to open");
  EXPECT_EQ(refusal(t, R"({"op":"open_file"})"), "say which file to open");
  EXPECT_TRUE(opened.empty());
}

TEST_F(FilesTest, OpenFileOpensAnAttachmentBeforeAnyPath) {
  Tolvet& t = engine();
  std::int64_t conv = t.db()->current_conversation(bob);
  fs::path stored = home() / "attachments" / "7-photo.png";
  write_file(stored, "png");
  write_file(ws / "report.pdf", "%PDF");
  auto add = [&](const fs::path& p) {
    // Inserted straight into the table, so a row can hold a path outside the attachments folder or
    // one with no file behind it.
    t.db()->run(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, created_at) "
        "VALUES(?,?,?,?,?,?,?)",
        conv, bob, "photo.png", "image", p.string(), 3, "2026-01-01T00:00:00+00:00");
    return t.db()->last_insert_id();
  };
  std::int64_t good = add(stored);
  std::int64_t outside = add(home() / "outside.txt");
  std::int64_t gone = add(home() / "attachments" / "gone.png");
  Json r = call(t, R"({"op":"open_file","attachment_id":)" + std::to_string(good) + R"(,"agent_id":)" +
                       std::to_string(bob) + R"(,"path":"report.pdf"})");
  // The request also names a valid workspace file, and the attachment wins. The answer has no
  // "copy": the stored file itself is opened.
  EXPECT_EQ(r, (Json{{"opened", "7-photo.png"}}));
  EXPECT_EQ(opened, (std::vector<Opened>{{fs::canonical(stored), false}}));
  EXPECT_EQ(refusal(t, R"({"op":"open_file","attachment_id":999})"), "no such attachment");
  // A row whose file lies outside the attachments folder gets the same answer as an unknown id,
  // even though that file exists.
  EXPECT_EQ(refusal(t, R"({"op":"open_file","attachment_id":)" + std::to_string(outside) + "}"), "no such attachment");
  EXPECT_EQ(refusal(t, R"({"op":"open_file","attachment_id":)" + std::to_string(gone) + "}"),
            "that file is no longer on this Mac");
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
