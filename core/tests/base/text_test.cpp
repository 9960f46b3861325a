#include "base/text.hpp"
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
