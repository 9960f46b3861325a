/*
 * Checks the list of terminal lines: a push gives a line its id, a finish fills in the result by
 * that id, and the list holds a bounded number of the newest lines. Lines are built by one helper
 * with fixed fields, so that the tests differ only in the command.
 */
#include "engine/terminal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

using namespace tolvet;

namespace {

TermLine line(std::string command) {
  TermLine l;
  l.at = "12:00:00";
  l.agent_id = 7;
  l.slug = "ann";
  l.by = "agent";
  l.command = std::move(command);
  return l;
}

}  // namespace

TEST(Terminal, KeepsTheNewest400AndNeverRepeatsAnId) {
  Terminal term;
  for (int i = 0; i < 401; ++i) EXPECT_EQ(term.push(line("c" + std::to_string(i))).id, static_cast<std::uint64_t>(i + 1));
  auto lines = term.lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front().id, 2u);
  EXPECT_EQ(lines.back().id, 401u);
  EXPECT_EQ(lines.back().command, "c400");
  EXPECT_FALSE(term.finish(1, "gone", 0, std::nullopt));
  EXPECT_EQ(term.push(line("next")).id, 402u);
}

TEST(Terminal, FinishSetsOutputCodeAndNoteAndALaterFinishOverwrites) {
  Terminal term;
  auto id = term.push(line("sleep 1")).id;
  auto waiting = term.finish(id, "", std::nullopt, "waiting for the human");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->output, "");
  EXPECT_EQ(waiting->code, std::nullopt);
  EXPECT_EQ(waiting->note, "waiting for the human");
  auto done = term.finish(id, std::string(12001, 'x'), 0, std::nullopt);
  ASSERT_TRUE(done);
  // One character past 12000 is cut off and the mark put in its place.
  EXPECT_EQ(*done->output, std::string(12000, 'x') + " …");
  EXPECT_EQ(done->code, 0);
  EXPECT_EQ(done->note, std::nullopt);
  EXPECT_EQ(term.lines().at(0), *done);
}

TEST(Terminal, ARunningLineHasNullOutputCodeAndNote) {
  Terminal term;
  TermLine l = term.push(line("ls"));
  OJson j;
  to_json(j, l);
  EXPECT_EQ(j.dump(),
            R"({"id":1,"at":"12:00:00","agent_id":7,"slug":"ann","by":"agent","command":"ls","output":null,"code":null,"note":null})");
}

TEST(Terminal, LinesPushedAtOnceGetDifferentIds) {
  Terminal term;
  std::vector<std::vector<std::uint64_t>> got(4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 150; ++i) got[t].push_back(term.push(line("x")).id);
      });
  }
  // The inner block has joined all four threads, so their lists can be read without a lock.
  std::set<std::uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 600u);
  EXPECT_EQ(*all.rbegin(), 600u);
  EXPECT_EQ(term.lines().size(), 400u);
}
