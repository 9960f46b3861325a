#include "base/text.hpp"
#include "base/utf8.hpp"
#include "pricing/model.hpp"
#include "store/work.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

using namespace tolvet;

namespace {
std::string sha_prefix(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  char buf[3];
  std::string out;
  for (int i = 0; i < 12; ++i) {
    snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}
}  // namespace

TEST(Fingerprint, NormalisesSpaceAndCase) {
  // The empty text and text of only white space hash like the empty string.
  EXPECT_EQ(work::fingerprint(""), "e3b0c44298fc1c149afbf4c8");
  EXPECT_EQ(work::fingerprint(" \t\n\u00a0"), "e3b0c44298fc1c149afbf4c8");
  EXPECT_EQ(work::fingerprint("hello world"), sha_prefix("hello world"));

  struct Same {
    const char* a;
    const char* b;
  } same[] = {
      {"Fix  the\nbuild ", "fix the build"},
      {"\tFIX the BUILD", "fix the build"},
      {"Straße\u2003ÉTÉ", "straße été"},     // em space is white space; full lowercase
      {"İstanbul", "i\u0307stanbul"},          // full mapping: dotted capital I becomes i + combining dot
  };
  for (const auto& s : same) EXPECT_EQ(work::fingerprint(s.a), work::fingerprint(s.b)) << s.a;
  EXPECT_NE(work::fingerprint("fix the build."), work::fingerprint("fix the build"));
  EXPECT_EQ(work::fingerprint("x").size(), 24u);
}

TEST(Clip, CountsScalarValues) {
  struct Case {
    const char* text;
    std::size_t n;
    const char* want;
  } cases[] = {
      {"hello", 5, "hello"},
      {"hello!", 5, "hello \u2026"},
      {"", 0, ""},
      {"a", 0, " \u2026"},
      {"héllo wörld", 5, "héllo \u2026"},
      {"日本語テキスト", 3, "日本語 \u2026"},
      {"😀😀😀", 3, "😀😀😀"},
      {"😀😀😀😀", 3, "😀😀😀 \u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(model::clip(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(ExactSize, NamesTheLargestBinaryUnitThatDividesTheSize) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1000, "1000 bytes"},
      {std::uint64_t{1} << 20, "1 MiB"},
      {(std::uint64_t{1} << 20) + 1, "1048577 bytes"},
      {std::uint64_t{64} << 20, "64 MiB"},
      {std::uint64_t{1536} << 20, "1536 MiB"},
      {std::uint64_t{1} << 30, "1 GiB"},
      {std::uint64_t{2} << 30, "2 GiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::exact_size(c.bytes), c.text) << c.bytes;
}

// What a card shows of a path an agent's words or a file name made: every character that acts on
// the line rather than shows written out, in the one form the page shows it in too.
TEST(Visible, EscapesTheCharactersThatActAndNothingElse) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"/home/ada/Documents/notes.txt", "/home/ada/Documents/notes.txt"},
      {"/home/ada/שלום/日本語/😀 x.txt", "/home/ada/שלום/日本語/😀 x.txt"},
      {"/home/ada/\x1b[8mhidden\x1b[0m.txt", "/home/ada/\\x1b[8mhidden\\x1b[0m.txt"},
      {"/home/ada/\u202etxt.exe", "/home/ada/\\u202etxt.exe"},
      {"\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069",
       "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
      {std::string("a\nb\rc\td\0e\x7f", 10), "a\\x0ab\\x0dc\\x09d\\x00e\\x7f"},
      {"\u0080\u0085\u009b\u009f", "\\u0080\\u0085\\u009b\\u009f"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      // Bytes that are no UTF-8, each on its own.
      {"a\xff\xc3(b", "a\\xff\\xc3(b"},
      // What is escaped already stays as it is.
      {"\\x1b[8m\\u202e", "\\x1b[8m\\u202e"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::visible(c.text), c.want) << c.want;
}

TEST(MiddleCut, KeepsTheStartAndTheEndOfALongTextAroundAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abc\u2026fg"},
      {"abcdefg", 2, "a\u2026"},
      {"abcdefg", 1, "\u2026"},
      {"", 0, ""},
      {"😀😀😀😀😀😀😀😀", 5, "😀😀\u2026😀😀"},
      {"日本語テキスト", 4, "日本\u2026ト"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::middle_cut(c.text, c.n), c.want) << c.text << " " << c.n;
  // A 4,000-character name comes to 160 characters, its folder and its end kept.
  const std::string name = "/home/ada/Documents/" + std::string(3976, 'n') + ".txt";
  const std::string cut = text::middle_cut(name, 160);
  EXPECT_EQ(utf8::code_points(cut), 160u);
  EXPECT_TRUE(cut.starts_with("/home/ada/Documents/nnn")) << cut;
  EXPECT_TRUE(cut.ends_with("nnn.txt")) << cut;
  EXPECT_NE(cut.find("\u2026"), std::string::npos);
}
