#include "tools/files.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace tolvet;
using tolvet::tools::Edited;
using tolvet::tools::edit_text;
using tolvet::tools::read_window;

namespace {

std::string lines_of(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += fmt::format("line {}\n", i);
  return s;
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += fmt::format("{:>5}  line {}\n", i, i);
  return s;
}

}  // namespace

TEST(ReadWindow, ShortTextsComeWholeAndLongOnesNumbered) {
  std::string short_text(7999, 'a');
  EXPECT_EQ(read_window(short_text, std::nullopt, std::nullopt), short_text);
  EXPECT_EQ(read_window("", std::nullopt, std::nullopt), "");

  std::string long_text = std::string(8001, 'b');
  EXPECT_EQ(read_window(long_text, std::nullopt, std::nullopt), "    1  " + long_text + "\n");

  // 2500 lines of more than 8000 bytes: the first 400 and the footer.
  std::string many = lines_of(2500);
  ASSERT_GT(many.size(), 8000u);
  EXPECT_EQ(read_window(many, std::nullopt, std::nullopt),
            numbered(1, 400) + "(lines 1\u2013400 of 2500; read more with start_line)");
}

TEST(ReadWindow, FirstLineAndCountAreHeldToTheirBounds) {
  const std::string three = "line 1\r\nline 2\nline 3";
  struct Case {
    std::optional<std::int64_t> first, count;
    std::string expected;
  } cases[] = {
      {1, std::nullopt, numbered(1, 3)},
      {2, std::nullopt, numbered(2, 3) + "(lines 2\u20133 of 3; read more with start_line)"},
      {0, std::nullopt, numbered(1, 3)},
      {-7, std::nullopt, numbered(1, 3)},
      {99, std::nullopt, numbered(3, 3) + "(lines 3\u20133 of 3; read more with start_line)"},
      {std::nullopt, 0, numbered(1, 1) + "(lines 1\u20131 of 3; read more with start_line)"},
      {2, 1, numbered(2, 2) + "(lines 2\u20132 of 3; read more with start_line)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_window(three, c.first, c.count), c.expected)
        << (c.first ? *c.first : 0) << "/" << (c.count ? *c.count : 0);

  std::string many = lines_of(5000);
  EXPECT_EQ(read_window(many, 1, 5000), numbered(1, 2000) + "(lines 1\u20132000 of 5000; read more with start_line)");
  EXPECT_EQ(read_window("", 1, std::nullopt), "");
}

TEST(ReadWindow, AWindowTooLongIsCutBeforeTheFooter) {
  std::string wide;
  for (int i = 0; i < 3; ++i) wide += std::string(50000, 'x') + "\n";
  std::string out = read_window(wide + "tail\n", 1, 3);
  const std::string footer = "(lines 1\u20133 of 4; read more with start_line)";
  ASSERT_TRUE(out.ends_with(" \u2026" + footer)) << out.substr(out.size() - 80);
  // 120000 characters, the blank, the ellipsis, then the footer.
  EXPECT_EQ(out.size(), 120000 + 1 + std::string("\u2026").size() + footer.size());
}

TEST(EditText, ReplacesOneExactPlaceOrEveryPlaceWhenAsked) {
  struct Case {
    std::string text, old, replacement;
    bool all;
    std::variant<Edited, std::string> expected;
  } cases[] = {
      {"a b a", "", "x", false, std::string("give the exact text to replace (old)")},
      {"a b a", "c", "x", false,
       std::string("couldn't find that text; read the file again and copy it exactly, spaces and all")},
      {"a b a", "a", "x", false,
       std::string("that text is in 2 places; include more of the lines around it, or set all=true")},
      {"a b a", "a", "x", true, Edited{"x b x", 2}},
      {"a b a", "b", "yy", false, Edited{"a yy a", 1}},
      {"aaaa", "aa", "b", true, Edited{"bb", 2}},  // places do not overlap
  };
  for (const auto& c : cases) {
    auto got = edit_text(c.text, c.old, c.replacement, c.all);
    ASSERT_EQ(got.index(), c.expected.index()) << c.old;
    if (auto* e = std::get_if<Edited>(&got)) {
      EXPECT_EQ(e->text, std::get<Edited>(c.expected).text);
      EXPECT_EQ(e->places, std::get<Edited>(c.expected).places);
    } else {
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(c.expected));
    }
  }
}
