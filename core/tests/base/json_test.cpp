#include "base/error.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tolvet;

TEST(JsonParse, RefusesTextHoldingANulByte) {
  // The parser would end the text at the NUL and ignore what follows.
  const std::string cases[] = {
      std::string(R"({"op":"snapshot"})") + '\0' + "anything",
      std::string(R"({"op":"snapshot"})") + '\0',
      std::string(R"({"op":"snap)") + '\0' + R"(shot"})",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(json::try_parse(text).has_value());
    try {
      json::parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "that isn't JSON");
    }
  }
  EXPECT_EQ(json::parse(R"({"op":"snapshot"})"), (Json{{"op", "snapshot"}}));
}

TEST(JsonParse, NumbersBeyondADoubleAreOurError) {
  for (const char* text : {"1e400", R"({"n":-1e999})", "[1,2,1e400]"}) {
    EXPECT_FALSE(json::try_parse(text).has_value()) << text;
    try {
      json::parse(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "that isn't JSON") << text;
    }
  }
}
