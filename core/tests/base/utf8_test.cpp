// Reading and writing UTF-8: sequence lengths at the edges of each form, code points written and
// read back, whole texts checked and repaired.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utf8 = tolvet::utf8;

namespace {

std::size_t length_of(const std::string& s) { return utf8::sequence_length(s.data(), s.data() + s.size()); }

TEST(Utf8SequenceLength, TakesEachFormAtItsEdgesAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"a", 1},
      {std::string(1, '\0'), 1},
      {"\x7F", 1},
      {"\xC2\x80", 2},          // U+0080
      {"\xDF\xBF", 2},          // U+07FF
      {"\xE0\xA0\x80", 3},      // U+0800
      {"\xED\x9F\xBF", 3},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", 3},      // U+E000, just above them
      {"\xEF\xBF\xBF", 3},      // U+FFFF
      {"\xF0\x90\x80\x80", 4},  // U+10000
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xC3\xA9tail", 2},      // only the first sequence counts
      {"\x80", 0},              // a continuation byte alone
      {"\xC0\xAF", 0},          // overlong
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x9F\xBF", 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},  // no such lead byte
      {"\xFF", 0},
      {"\xC3", 0},              // cut short by the end
      {"\xE6\x97", 0},
      {"\xF0\x9F\x99", 0},
      {"\xC3" "a", 0},          // a lead byte without its continuation
  };
  for (const auto& c : cases) EXPECT_EQ(length_of(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(Utf8SequenceLength, NeverReadsPastTheEnd) {
  // The end is set before the continuation bytes that follow in memory.
  const std::string s = "\xE6\x97\xA5";
  EXPECT_EQ(utf8::sequence_length(s.data(), s.data() + 2), 0u);
  EXPECT_EQ(utf8::sequence_length(s.data(), s.data() + 3), 3u);
}

TEST(Utf8Append, WritesEachCodePointInItsShortestFormAndReadsBack) {
  struct Case {
    char32_t cp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x65E5, "\xE6\x97\xA5"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F642, "\xF0\x9F\x99\x82"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    utf8::append(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << static_cast<unsigned long>(c.cp);
    EXPECT_EQ(length_of(c.want), c.want.size()) << static_cast<unsigned long>(c.cp);
  }
}

TEST(Utf8Valid, AcceptsWholeTextsOnlyWhenEverySequenceIsWellFormed) {
  EXPECT_TRUE(utf8::valid(""));
  EXPECT_TRUE(utf8::valid("plain ascii that is longer than eight bytes"));
  EXPECT_TRUE(utf8::valid("é日🙂 and more ascii after the wide ones"));
  EXPECT_FALSE(utf8::valid("eight ascii bytes then a bad one \xFF"));
  EXPECT_FALSE(utf8::valid("\xED\xA0\x80"));
  EXPECT_FALSE(utf8::valid("cut at the end \xE6\x97"));
  EXPECT_FALSE(utf8::valid("\xC0\xAF"));
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"é日🙂", "é日🙂"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                 // cut short at the end
      {"\xE6\x97" "x", r + "x"},                   // a truncated sequence counts once
      {"\xED\xA0\x80", r + r + r},                 // a surrogate is never valid
      {"\xC0\xAF", r + r},                         // an overlong form
      {"\xF4\x90\x80\x80", r + r + r + r},         // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(utf8::valid(utf8::lossy(c.in))) << c.in;
  }
}

}  // namespace

TEST(Utf8CodePoints, CountsEachSequenceOnce) {
  EXPECT_EQ(utf8::code_points(""), 0u);
  EXPECT_EQ(utf8::code_points("abc"), 3u);
  EXPECT_EQ(utf8::code_points("\u00e4\u20ac\U0001F600x"), 4u);  // two, three and four bytes
  EXPECT_EQ(utf8::code_points("\xff\xfe"), 2u);                 // bytes that begin nothing count one each
}
