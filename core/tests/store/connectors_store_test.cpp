/*
 * Checks the stored connectors, each a name with an address, and the log of actions taken through
 * them. Setting a name again replaces its address in the same row, and removing it leaves its log
 * entries in place. Log entries are found by connector name and need no matching connector row.
 * The clock is fixed wherever a test compares times.
 */
#include "store_fixture.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

using ConnectorsStore = StoreTest;

TEST_F(ConnectorsStore, SetKeepsTheFirstCreationTime) {
  {
    clock::Override at(at_time("2025-03-01T09:00:00Z"));
    db.connector_set("github", "https://api.github.com");
  }
  {
    clock::Override at(at_time("2025-03-02T09:00:00Z"));
    // The second call must update the row, not replace it, or created_at would move to the second
    // day.
    db.connector_set("github", "https://github.example.com/api/v3");
  }
  EXPECT_EQ(db.connector("github"), "https://github.example.com/api/v3");
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM connectors"), 1);
  EXPECT_EQ(db.one<std::string>("SELECT created_at FROM connectors WHERE name='github'"),
            db::format_timestamp(at_time("2025-03-01T09:00:00Z")));
}

TEST_F(ConnectorsStore, ListsInNameOrder) {
  // Added out of order, so the sorted list below cannot come from the order of insertion.
  for (const char* name : {"notion", "github", "linear"}) db.connector_set(name, std::string("https://") + name);
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(db.connectors(),
            (List{{"github", "https://github"}, {"linear", "https://linear"}, {"notion", "https://notion"}}));
  EXPECT_EQ(db.connector("jira"), std::nullopt);
}

TEST_F(ConnectorsStore, LogIsNewestFirstAndOutlivesItsConnector) {
  clock::Override at(at_time("2025-03-01T09:00:00Z"));
  db.connector_set("linear", "https://api.linear.app");
  struct Entry {
    const char* connector;
    const char* action;
    std::optional<std::string> agent;
    std::int64_t status;
    const char* summary;
  };
  // All in the same second: the row order decides.
  for (const auto& e : {Entry{"linear", "create_issue", "Ada", 201, "Opened LIN-1"},
                        Entry{"github", "comment", "Bo", 200, "Commented"},
                        Entry{"linear", "update_issue", std::nullopt, 0, "no answer"},
                        Entry{"linear", "create_issue", "Ada", 422, "Refused"}})
    db.connector_log_add(e.connector, e.action, e.agent, e.status, e.summary);

  const auto log = db.connector_log("linear", 20);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (Json{{"action", "create_issue"},
                          {"agent", "Ada"},
                          {"status", 422},
                          {"summary", "Refused"},
                          {"at", db::format_timestamp(at_time("2025-03-01T09:00:00Z"))}}));
  EXPECT_EQ(log[1].at("action"), "update_issue");
  // An entry without an agent keeps the key with a null value, and its status 0 is stored as
  // given.
  EXPECT_TRUE(log[1].at("agent").is_null());
  EXPECT_EQ(log[1].at("status"), 0);
  EXPECT_EQ(log[2].at("summary"), "Opened LIN-1");
  EXPECT_EQ(db.connector_log("linear", 2).size(), 2u);
  // No connector "github" was ever set in this test, yet its entry is logged and found.
  EXPECT_EQ(db.connector_log("github", 20).size(), 1u);

  db.connector_remove("linear");
  db.connector_remove("linear");  // already gone: no error
  EXPECT_EQ(db.connector("linear"), std::nullopt);
  EXPECT_TRUE(db.connectors().empty());
  EXPECT_EQ(db.connector_log("linear", 20).size(), 3u);
  EXPECT_TRUE(db.connector_log("notion", 20).empty());
}
