/*
 * Checks that origin_key and origin_from_key undo each other for the human, system and agent
 * forms, and that parsing takes a signed id but gives nullopt for malformed keys.
 */
#include "engine/origin.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace tolvet;

TEST(OriginKey, TheThreeFormsRoundTrip) {
  struct Case {
    MessageOrigin origin;
    const char* key;
  };
  const Case cases[] = {
      {MessageOrigin::human(), "human"},
      {MessageOrigin::system(), "system"},
      {MessageOrigin::agent(7, "ann"), "agent:7:ann"},
      {MessageOrigin::agent(std::numeric_limits<std::int64_t>::max(), "mayor-of-ashford"),
       "agent:9223372036854775807:mayor-of-ashford"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_key(c.origin), c.key);
    EXPECT_EQ(origin_from_key(c.key), c.origin) << c.key;
  }
}

TEST(OriginKey, ReadsSignedIds) {
  // A plus sign is read but not kept: this gives the same origin as "agent:7:ann", so two keys can
  // mean one origin.
  EXPECT_EQ(origin_from_key("agent:+7:ann"), MessageOrigin::agent(7, "ann"));
  EXPECT_EQ(origin_from_key("agent:-2:ann"), MessageOrigin::agent(-2, "ann"));
}

TEST(OriginKey, MalformedKeysAreRefused) {
  // The id 9223372036854775808 is one past the int64 maximum that round-trips above, so overflow
  // is refused, not wrapped or clamped.
  for (const char* key : {"agent:x:ann", "agent:+:x", "agent:7:ann:x", "agent:7", "agent:7:", "agent::ann", "agent",
                          "agent:", "Human", "human:", "system:1", " human", "agent:9223372036854775808:ann",
                          "agent: 7:ann", "agent:7a:ann", "", "ghost:1:ann"})
    EXPECT_EQ(origin_from_key(key), std::nullopt) << key;
}
