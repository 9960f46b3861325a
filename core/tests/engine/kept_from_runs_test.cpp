#include "engine/kept_from_runs.hpp"

#include "engine_home.hpp"
#include "statement_log.hpp"
#include "store/seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;

class KeptFromRuns : public EngineHomeTest {
 protected:
  fs::path kept() const { return home() / "kept-from-runs"; }

  std::int64_t mayor_of_current() {
    Tolvet& t = engine();
    const std::int64_t town = t.current_tolvet();
    return t.db()->mayor(town).id;
  }

  // The chat items of kind "system" of every session, open or ended, as the chat shows them, with the
  // agent each is said to.
  std::vector<std::pair<std::int64_t, std::string>> system_lines() {
    auto g = engine().db();
    std::vector<std::int64_t> sessions;
    auto s = g->prepare("SELECT id FROM sessions ORDER BY id");
    while (s.step()) sessions.push_back(s.int64(0));
    std::vector<std::pair<std::int64_t, std::string>> found;
    for (std::int64_t session : sessions)
      for (const MessageRow& m : g->messages(session))
        for (const ChatItem& item : m.chat_items())
          if (item.kind == "system") found.emplace_back(m.agent_id, item.text);
    return found;
  }

  std::vector<std::pair<std::int64_t, std::string>> told_once() {
    return {{mayor_of_current(), kept_from_runs_line(kept().string())}};
  }
};

// The entries below `folder` with what each file holds, to see that nothing in it changed.
std::vector<std::pair<std::string, std::string>> tree(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    found.emplace_back(fs::relative(e.path(), folder).string(), e.is_regular_file() ? read_file(e.path()) : "");
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(KeptFromRuns, TheFolderIsToldOnceInTheMayorsChatAndLeftAsItIs) {
  // What earlier versions moved there, in a run's folder from long ago, and a file of the person's own.
  write_file(kept() / "1000000000-ab12" / "project" / ".env", "TOKEN=mine");
  write_file(kept() / "notes.txt", "my own notes");
  const auto before = tree(kept());
  ASSERT_EQ(before.size(), 4u);

  // The first start says where it is, in the Mayor's chat, as a line the person reads and no model is sent.
  const std::int64_t mayor = mayor_of_current();
  const auto lines = system_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, mayor);
  EXPECT_EQ(lines[0].second,
            "Earlier versions of Wendle moved what agents' commands seemed to make among your home folders' hidden "
            "files into " +
                kept().string() +
                ". Wendle no longer moves anything, and leaves that folder as it is: look through it, and delete it "
                "when you no longer need it.");
  {
    auto g = engine().db();
    const auto stored = g->messages(g->current_session(mayor));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].blocks.empty());
  }
  EXPECT_EQ(engine().db()->kv_get("kept_from_runs_told"), "1");

  // The next starts say nothing more, whether the chat is still open or the person has started a new
  // one, and a start after it was said only reads.
  shut_down();
  {
    StatementLog log;
    engine().wait_for_daily_copy();
    EXPECT_EQ(log.writes(), std::vector<std::string>{"PRAGMA journal_mode=WAL;"});
  }
  EXPECT_EQ(system_lines(), told_once());
  engine().db()->end_session(mayor);
  shut_down();
  EXPECT_EQ(system_lines(), told_once());
  {
    auto g = engine().db();
    EXPECT_TRUE(g->messages(g->current_session(mayor)).empty());
  }

  shut_down();
  EXPECT_EQ(tree(kept()), before);
}

TEST_F(KeptFromRuns, WhatIsToldAtEachStart) {
  struct Case {
    const char* name;
    std::function<void()> leave;  // what the data home holds before the second start
    bool told;                    // whether that start says where the folder is
  } cases[] = {
      {"no such folder", [] {}, false},
      {"a file by that name", [this] { write_file(kept(), "not a folder"); }, false},
      {"an empty folder", [this] { fs::create_directories(kept()); }, true},
      // An earlier version showed it apart from the chat and kept its path for that; its entry goes.
      {"a folder whose path an earlier version kept",
       [this] {
         fs::create_directories(kept());
         engine().db()->kv_set("kept_from_runs", kept().string());
       },
       true},
      // ... and the person read it there.
      {"a folder told by an earlier version",
       [this] {
         fs::create_directories(kept());
         engine().db()->kv_set("kept_from_runs_told", "1");
       },
       false},
      // In the settlement the person is in.
      {"a folder, with a second settlement chosen",
       [this] {
         fs::create_directories(kept());
         auto g = engine().db();
         const std::int64_t other = seed::found_tolvet(*g, "Harrow", "rehearsal", "rehearsal", false, 1.0, 1.0);
         g->kv_set("current_tolvet", std::to_string(other));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first start, on a data home without the folder, says nothing and remembers nothing.
    engine();
    EXPECT_TRUE(system_lines().empty());
    EXPECT_FALSE(engine().db()->kv_get("kept_from_runs_told"));
    c.leave();
    shut_down();

    if (c.told) {
      EXPECT_EQ(system_lines(), told_once());
      EXPECT_EQ(engine().db()->kv_get("kept_from_runs_told"), "1");
    } else {
      EXPECT_TRUE(system_lines().empty());
    }
    EXPECT_FALSE(engine().db()->kv_get("kept_from_runs"));
    shut_down();
    if (c.told) {
      EXPECT_EQ(system_lines(), told_once());
    }

    shut_down();
    fs::remove_all(home());
  }
}

}  // namespace
}  // namespace tolvet::testing
