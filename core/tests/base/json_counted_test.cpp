// Reading JSON with its memory counted: the same values and refusals as json::try_parse, members
// left out unbuilt, and the count stopping a value that grows past it.
#include "base/json.hpp"
#include "base/json_counted.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

using namespace tolvet;

namespace {

// A meter that lets the value hold up to `most` bytes, keeping the count and its highest point.
struct TestMeter {
  explicit TestMeter(std::size_t most = SIZE_MAX) : most(most) {}
  std::size_t most;
  std::size_t now = 0;
  std::size_t peak = 0;
  json::Meter meter() {
    return {[this](std::size_t n) {
              if (n > most - now) return false;
              now += n;
              peak = std::max(peak, now);
              return true;
            },
            [this](std::size_t n) { now -= n; }};
  }
};

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(JsonCounted, ReadsWhatTheParserReads) {
  const std::string texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", "[]", "{}", R"("text")", " 12 ", "-0", "-0.0", "-0e3",
      "0.1", "1.5e3", "-7", "1e400", "-1e999", "1e-400", "4e-320", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "01", "1.", ".5", "+1", "-",
      R"("\ud83d\ude00 \u00e9 \/\b\f\n\r\t\"\\")", R"("\ud800")", R"("\udc00x")", "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"", "\"a\nb\"", R"({"a":1,"a":2})", R"({"a":1,})", "[1,]", "[1 2]", R"({"a" 1})", "tru",
      "nul", "true false", "\xEF\xBB\xBF{\"bom\":1}", "\xEF\xBB" "5", "\xEF\xBB\xBF\xEF\xBB\xBF[]", "", "   ", nested(128), nested(129),
      std::string("[1,") + '\0' + "2]", R"({"a":[{"b":null},{"c":[1,{"d":[]}]}]})", R"("unterminated)",
      "[" + std::string(200, '1') + "]", std::string("\"") + std::string(5000, 'x') + "\"",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    TestMeter m;
    const json::Counted read = json::parse_counted(text, m.meter());
    const auto expected = json::try_parse(text);
    ASSERT_EQ(read.outcome == json::Counted::Outcome::value, expected.has_value());
    if (!expected) {
      EXPECT_EQ(read.outcome, json::Counted::Outcome::not_json);
      EXPECT_EQ(m.now, 0u);  // everything taken was given back
      continue;
    }
    EXPECT_EQ(read.value, *expected);
    EXPECT_EQ(read.value.dump(), expected->dump());
    if (expected->is_number_float()) {
      EXPECT_EQ(std::signbit(read.value.get<double>()), std::signbit(expected->get<double>()));
    }
    EXPECT_EQ(read.bytes, m.now);
  }
}

TEST(JsonCounted, MembersLeftOutAreCheckedButNotBuilt) {
  std::string padding = "[";
  for (int i = 0; i < 20000; ++i) padding += i ? ",{}" : "{}";
  padding += "]";
  struct Case {
    std::string text;
    std::optional<Json> kept;  // none: not JSON
  } cases[] = {
      {R"({"id":1,"pad":)" + padding + R"(,"req":{"op":"x","pad":[1]}})", Json{{"id", 1}, {"req", {{"op", "x"}, {"pad", {1}}}}}},
      {R"({"pad":")" + std::string(100000, 'x') + R"(","id":"late"})", Json{{"id", "late"}}},
      {R"({"id":1,"req":2,"id":3})", Json{{"id", 3}, {"req", 2}}},
      {R"({"other":{"id":1}})", Json::object()},
      {R"([{"id":1,"pad":2}])", Json::array({Json{{"id", 1}, {"pad", 2}}})},  // only the top object's members
      {R"({"id":1,"pad":[1,]})", std::nullopt},
      {R"({"id":1,"pad":1e400})", std::nullopt},
      {R"({"id":1,"pad":"\ud800"})", std::nullopt},
      {R"({"id":1,"pad":)" + nested(128) + "}", std::nullopt},  // 129 levels with the top object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    TestMeter m;
    const json::Counted read = json::parse_counted(c.text, m.meter(), {"id", "req"});
    if (!c.kept) {
      EXPECT_EQ(read.outcome, json::Counted::Outcome::not_json);
      EXPECT_EQ(m.now, 0u);
      continue;
    }
    ASSERT_EQ(read.outcome, json::Counted::Outcome::value);
    EXPECT_EQ(read.value, *c.kept);
    // What was left out took nothing: a few hundred bytes for the members kept.
    EXPECT_LT(m.peak, 2048u);
  }
}

TEST(JsonCounted, CountsTheValuesMemoryAndStopsPastTheMeter) {
  std::string objects = "[";
  for (int i = 0; i < 10000; ++i) objects += i ? ",{}" : "{}";
  objects += "]";
  const std::string long_text = "\"" + std::string(1 << 20, 'x') + "\"";
  {
    // Ten thousand empty objects: each an allocation of its own, far more than its two bytes.
    TestMeter m;
    const auto read = json::parse_counted(objects, m.meter());
    ASSERT_EQ(read.outcome, json::Counted::Outcome::value);
    EXPECT_GE(read.bytes, 10000u * (sizeof(Json) + sizeof(Json::object_t)));
    EXPECT_EQ(read.bytes, m.now);
    EXPECT_EQ(read.value.size(), 10000u);
  }
  {
    // A long string takes its room once, at its final size.
    TestMeter m;
    const auto read = json::parse_counted(long_text, m.meter());
    ASSERT_EQ(read.outcome, json::Counted::Outcome::value);
    EXPECT_GE(m.peak, std::size_t(1) << 20);
    EXPECT_LT(m.peak, (std::size_t(1) << 20) + 256);
  }
  for (const std::string* text : {static_cast<const std::string*>(&objects), &long_text}) {
    // A meter of 64 KiB stops either: the reading ends refused, everything it took given back.
    TestMeter m(64 << 10);
    const auto read = json::parse_counted(*text, m.meter());
    EXPECT_EQ(read.outcome, json::Counted::Outcome::refused);
    EXPECT_LE(m.peak, std::size_t(64) << 10);
    EXPECT_EQ(m.now, 0u);
    EXPECT_TRUE(read.value.is_null());
  }
}

TEST(JsonCounted, ARepeatedMemberGivesBackWhatItsEarlierValueHeld) {
  std::string items = "[";
  for (int i = 0; i < 100; ++i) items += (i ? ",\"" : "\"") + std::string(40, 'x') + "\"";
  items += "]";
  struct Case {
    std::string text;
    std::string same;  // the value it reads to, written once
    bool only_kept;    // read keeping "req" alone
  } cases[] = {
      {R"({"req":)" + items + R"(,"req":1})", R"({"req":1})", false},
      {R"({"req":)" + items + R"(,"req":1})", R"({"req":1})", true},
      {R"({"req":{"a":)" + items + R"(,"long member name":"a string of some length"},"req":"x"})", R"({"req":"x"})", false},
      {R"({"a":{"b":[1,{"c":"a string of some length"}],"b":2}})", R"({"a":{"b":2}})", false},
      {R"({"s":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9","s":"a string longer than the first"})",
       R"({"s":"a string longer than the first"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    TestMeter repeated, once;
    const auto a = c.only_kept ? json::parse_counted(c.text, repeated.meter(), {"req"})
                               : json::parse_counted(c.text, repeated.meter());
    const auto b = c.only_kept ? json::parse_counted(c.same, once.meter(), {"req"})
                               : json::parse_counted(c.same, once.meter());
    ASSERT_EQ(a.outcome, json::Counted::Outcome::value);
    ASSERT_EQ(b.outcome, json::Counted::Outcome::value);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(repeated.now, a.bytes);
  }
}
