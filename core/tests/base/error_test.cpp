/*
 * Checks how an error's text is built from its chain of causes, how JSON is parsed and dumped, and
 * how a secret compares, moves and wipes.
 */
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using tolvet::Error;

TEST(Error, TextJoinsMessageAndCauses) {
  Error plain("a wendle needs a name");
  EXPECT_EQ(plain.text(), "a wendle needs a name");
  EXPECT_STREQ(plain.what(), "a wendle needs a name");

  Error inner("database is locked", {}, 5);
  Error mid = Error::wrap("couldn't save", inner);
  Error outer = Error::wrap("reading settings.toml", mid);
  EXPECT_EQ(outer.message(), "reading settings.toml");
  EXPECT_EQ(outer.text(), "reading settings.toml: couldn't save: database is locked");
  // Only the innermost error was given the code 5; wrapping it twice must carry the code outwards.
  EXPECT_EQ(outer.code(), 5);

  Error from_std = Error::wrap("opening", std::runtime_error("No such file"));
  EXPECT_EQ(from_std.text(), "opening: No such file");
}

TEST(Json, ParseAndDump) {
  EXPECT_FALSE(tolvet::json::try_parse("{").has_value());
  // Json writes its keys sorted, while OJson below keeps the order they were added in.
  EXPECT_EQ(tolvet::json::dump(tolvet::Json{{"b", 1}, {"a", nullptr}}), R"({"a":null,"b":1})");
  tolvet::OJson o;
  o["b"] = 1;
  o["a"] = 2;
  EXPECT_EQ(tolvet::json::dump(o), R"({"b":1,"a":2})");
  try {
    tolvet::json::parse("[1,");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "that isn't JSON");
    EXPECT_EQ(e.causes().size(), 1u);
  }
}

TEST(Secret, ComparesAndWipes) {
  tolvet::Secret a("sk-123");
  EXPECT_TRUE(a.equals("sk-123"));
  EXPECT_FALSE(a.equals("sk-124"));
  EXPECT_FALSE(a.equals("sk-12"));
  tolvet::Secret b = std::move(a);
  // A moved-from std::string need not be empty, so this is a promise that Secret has to keep
  // itself.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.expose(), "sk-123");
  b.wipe();
  EXPECT_TRUE(b.empty());
}
