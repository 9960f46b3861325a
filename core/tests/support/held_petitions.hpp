#pragma once

// Petitions an agent's shell tool files, and what the agent hears when they are answered.

#include "agents_home.hpp"
#include "patience.hpp"
#include "tools/shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tolvet::testing {

// Runs `command` as `agent`'s shell tool, which files a petition and does not wait; the petition.
inline Petition held_shell_petition(Tolvet& t, const AgentRow& agent, const std::string& command) {
  tools::ShellOptions o;
  o.wait = std::chrono::milliseconds(0);
  o.deadline = kPatience;
  const tools::ToolOutcome held = tools::shell(t, agent, command, std::nullopt, o);
  EXPECT_TRUE(held.text.starts_with("Held: petition #")) << held.text;
  auto open = t.db()->petitions_open();
  EXPECT_FALSE(open.empty());
  return open.empty() ? Petition{} : open.back();
}

// Answers the petition with `action`; the text the agent was then sent, as `inbox` recorded it.
inline std::string answer_heard(Tolvet& t, Inbox& inbox, const Petition& p, const std::string& action) {
  inbox.items.clear();
  t.answer(p.id, action, "");
  auto items = inbox.wait_for(1);
  EXPECT_EQ(items.size(), 1u);
  return items.empty() ? "" : items[0].text;
}

}  // namespace tolvet::testing
