/*
 * Checks the store of waiting messages: they are added for an agent under a sender's name,
 * measured in bytes for each sender, listed, and removed by id.
 */
#include "store/inbox.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

using Inbox = StoreTest;

TEST_F(Inbox, WaitingMessagesAreCountedBySenderAndLeaveOneByOne) {
  const std::int64_t a = inbox::add(db, 1, "human", "hello");
  inbox::add(db, 2, "human", std::string(1000, 'x'));
  const std::int64_t c = inbox::add(db, 1, "agent:3:ann", "from ann");
  // Senders are summed across agents: 5 for agent 1 plus 1000 for agent 2.
  EXPECT_EQ(inbox::bytes_from(db, "human"), 1005);
  EXPECT_EQ(inbox::bytes_from(db, "agent:3:ann"), 8);
  EXPECT_EQ(inbox::bytes_from(db, "system"), 0);
  inbox::remove(db, a);
  const auto left = inbox::all(db);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].agent_id, 2);
  EXPECT_EQ(left[1], (inbox::Waiting{c, 1, "agent:3:ann", "from ann"}));
  EXPECT_EQ(inbox::bytes_from(db, "human"), 1000);
}

