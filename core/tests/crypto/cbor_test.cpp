/*
 * Exercises the CBOR reader and the passkey parsing built on top of it. `cbor_read` reads one
 * value and moves a position held by the caller, `cose_p256` turns a decoded key map into a P-256
 * point, and `parse_auth_data` splits authenticator data into a counter and an optional
 * credential, whose key can go straight to `cose_p256`. Input comes from hex literals, from the
 * `w` writer helpers or from small builders in the tests. Refusals are compared as text through
 * `error_of`, which gives "(no error)" when nothing is thrown.
 */
#include "crypto/cbor.hpp"
#include "cbor_writer.hpp"
#include "crypto/crypto.hpp"
#include "crypto_bytes.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>

using tolvet::Error;
using tolvet::passkey::AuthData;
using tolvet::passkey::Cbor;
using tolvet::passkey::cbor_read;
using tolvet::passkey::cose_p256;
using tolvet::passkey::parse_auth_data;
namespace w = tolvet::testing::cbor;
namespace crypto = tolvet::crypto;
using tolvet::testing::hex;
using tolvet::testing::error_of;

namespace {


// Reads one value from the start of `input` and gives the refusal text. `depth` lets a test begin
// partway down the nesting limit without building the outer levels.
std::string read_error(std::string_view input, std::uint8_t depth = 0) {
  return error_of([&] {
    std::size_t pos = 0;
    cbor_read(input, pos, depth);
  });
}

// An expected array: the elements go in the last field, and the number and string fields stay zero
// and empty.
Cbor arr(std::vector<Cbor> items) { return {Cbor::Kind::Array, 0, {}, std::move(items)}; }
// Map entries sit in one flat list, key then value, so {1: 2, 3: 4} is the four items 1, 2, 3, 4.
Cbor map(std::vector<Cbor> items) { return {Cbor::Kind::Map, 0, {}, std::move(items)}; }

// A P-256 point that lies on the curve.
std::string sample_point() { return *crypto::p256_public(hex(
    "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721")); }

}  // namespace

// RFC 8949, Appendix A: every example with a definite length (floats read as raw Simple bits).
TEST(Cbor, ReadsTheRfc8949Examples) {
  // Twenty-five elements are more than the head byte can count by itself, which is 23 at most, so
  // this array starts with 98 19: a head followed by a length byte.
  std::vector<Cbor> one_to_25;
  for (std::uint64_t i = 1; i <= 25; ++i) one_to_25.push_back(Cbor::uint(i));
  // `neg(n)` stands for -1 - n, as on the wire: 3903e7 carries 999 and means -1000. This lets
  // 3bffffffffffffffff be held, although its value doesn't fit a signed 64-bit integer. Tags are
  // read and dropped, so c11a514b67b0 equals the bare integer 1363896240.
  const struct {
    const char* hex;
    Cbor want;
  } cases[] = {
      {"00", Cbor::uint(0)},
      {"01", Cbor::uint(1)},
      {"0a", Cbor::uint(10)},
      {"17", Cbor::uint(23)},
      {"1818", Cbor::uint(24)},
      {"1819", Cbor::uint(25)},
      {"1864", Cbor::uint(100)},
      {"1903e8", Cbor::uint(1000)},
      {"1a000f4240", Cbor::uint(1000000)},
      {"1b000000e8d4a51000", Cbor::uint(1000000000000)},
      {"1bffffffffffffffff", Cbor::uint(18446744073709551615u)},
      {"c249010000000000000000", Cbor::byte_string(hex("010000000000000000"))},
      {"3bffffffffffffffff", Cbor::neg(18446744073709551615u)},
      {"c349010000000000000000", Cbor::byte_string(hex("010000000000000000"))},
      {"20", Cbor::neg(0)},
      {"29", Cbor::neg(9)},
      {"3863", Cbor::neg(99)},
      {"3903e7", Cbor::neg(999)},
      {"f90000", Cbor::simple(0x0000)},
      {"f98000", Cbor::simple(0x8000)},
      {"f93c00", Cbor::simple(0x3c00)},
      {"fb3ff199999999999a", Cbor::simple(0x3ff199999999999a)},
      {"f93e00", Cbor::simple(0x3e00)},
      {"f97bff", Cbor::simple(0x7bff)},
      {"fa47c35000", Cbor::simple(0x47c35000)},
      {"fa7f7fffff", Cbor::simple(0x7f7fffff)},
      {"fb7e37e43c8800759c", Cbor::simple(0x7e37e43c8800759c)},
      {"f90001", Cbor::simple(0x0001)},
      {"f90400", Cbor::simple(0x0400)},
      {"f9c400", Cbor::simple(0xc400)},
      {"fbc010666666666666", Cbor::simple(0xc010666666666666)},
      {"f97c00", Cbor::simple(0x7c00)},
      {"f97e00", Cbor::simple(0x7e00)},
      {"f9fc00", Cbor::simple(0xfc00)},
      {"fa7f800000", Cbor::simple(0x7f800000)},
      {"fb7ff0000000000000", Cbor::simple(0x7ff0000000000000)},
      {"f4", Cbor::simple(20)},
      {"f5", Cbor::simple(21)},
      {"f6", Cbor::simple(22)},
      {"f7", Cbor::simple(23)},
      {"f0", Cbor::simple(16)},
      {"f8ff", Cbor::simple(255)},
      {"c074323031332d30332d32315432303a30343a30305a", Cbor::text("2013-03-21T20:04:00Z")},
      {"c11a514b67b0", Cbor::uint(1363896240)},
      {"c1fb41d452d9ec200000", Cbor::simple(0x41d452d9ec200000)},
      {"d74401020304", Cbor::byte_string(hex("01020304"))},
      {"d818456449455446", Cbor::byte_string("dIETF")},
      {"d82076687474703a2f2f7777772e6578616d706c652e636f6d",
       Cbor::text("http://www.example.com")},
      {"40", Cbor::byte_string("")},
      {"4401020304", Cbor::byte_string(hex("01020304"))},
      {"60", Cbor::text("")},
      {"6161", Cbor::text("a")},
      {"6449455446", Cbor::text("IETF")},
      {"62225c", Cbor::text("\"\\")},
      {"62c3bc", Cbor::text("\xc3\xbc")},
      {"63e6b0b4", Cbor::text("\xe6\xb0\xb4")},
      {"64f0908591", Cbor::text("\xf0\x90\x85\x91")},
      {"80", arr({})},
      {"83010203", arr({Cbor::uint(1), Cbor::uint(2), Cbor::uint(3)})},
      {"8301820203820405", arr({Cbor::uint(1), arr({Cbor::uint(2), Cbor::uint(3)}),
                                arr({Cbor::uint(4), Cbor::uint(5)})})},
      {"98190102030405060708090a0b0c0d0e0f101112131415161718181819", arr(one_to_25)},
      {"a0", map({})},
      {"a201020304", map({Cbor::uint(1), Cbor::uint(2), Cbor::uint(3), Cbor::uint(4)})},
      {"a26161016162820203", map({Cbor::text("a"), Cbor::uint(1), Cbor::text("b"),
                                  arr({Cbor::uint(2), Cbor::uint(3)})})},
      {"826161a161626163", arr({Cbor::text("a"), map({Cbor::text("b"), Cbor::text("c")})})},
      {"a56161614161626142616361436164614461656145",
       map({Cbor::text("a"), Cbor::text("A"), Cbor::text("b"), Cbor::text("B"), Cbor::text("c"),
            Cbor::text("C"), Cbor::text("d"), Cbor::text("D"), Cbor::text("e"),
            Cbor::text("E")})},
  };
  for (const auto& c : cases) {
    const std::string input = hex(c.hex);
    std::size_t pos = 0;
    EXPECT_EQ(cbor_read(input, pos, 0), c.want) << c.hex;
    // The position must land just past the value. Callers go on from there, to the next item or to
    // the check for trailing bytes, so a right value with a wrong position would still break them.
    EXPECT_EQ(pos, input.size()) << c.hex;
  }
  // The indefinite-length examples of the same appendix are all refused.
  for (const char* h : {"5f42010243030405ff", "7f657374726561646d696e67ff", "9fff",
                        "9f018202039f0405ffff", "83018202039f0405ff", "bf61610161629f0203ffff",
                        "826161bf61626163ff", "bf6346756ef563416d7421ff"}) {
    // Some of these hide the open-ended item inside a definite one: 826161bf61626163ff is an array
    // of two whose second element is the map. The refusal therefore has to work at inner levels
    // too.
    EXPECT_EQ(read_error(hex(h)), "indefinite-length CBOR isn't supported") << h;
  }
}

TEST(Cbor, RefusesTruncatedAndOversizedInput) {
  // Truncated means the input ends before what a head announced: 430102 promises three bytes and
  // has two. A huge announced length, such as ffffffff after 5a, gets its own message. The
  // reserved heads 1c to 1e share the refusal of the indefinite ones.
  const struct {
    std::string input;
    const char* error;
  } cases[] = {
      {"", "CBOR is truncated"},
      {hex("18"), "CBOR is truncated"},
      {hex("1a0001"), "CBOR is truncated"},
      {hex("430102"), "CBOR is truncated"},
      {hex("8201"), "CBOR is truncated"},
      {hex("a10102a1"), "(no error)"},  // the map is whole; the byte after it is left unread
      {hex("5affffffff010203"), "CBOR length is too large"},
      {hex("9b8000000000000000"), "CBOR length is too large"},
      {hex("bbffffffffffffffff"), "CBOR length is too large"},
      {hex("7b0000000100000000"), "CBOR length is too large"},
      {hex("1c"), "indefinite-length CBOR isn't supported"},
      {hex("1d"), "indefinite-length CBOR isn't supported"},
      {hex("1e"), "indefinite-length CBOR isn't supported"},
      {hex("5f"), "indefinite-length CBOR isn't supported"},
      {hex("9f"), "indefinite-length CBOR isn't supported"},
      {hex("bf"), "indefinite-length CBOR isn't supported"},
      {hex("ff"), "indefinite-length CBOR isn't supported"},
  };
  for (const auto& c : cases) {
    // The inputs hold raw bytes, so PrintToString escapes them to keep a failure message readable.
    EXPECT_EQ(read_error(c.input), c.error) << ::testing::PrintToString(c.input);
  }
  // Position 2 in a two-byte input leaves nothing to read, and that must throw instead of reading
  // beyond the end.
  std::size_t pos = 2;
  EXPECT_THROW(cbor_read(hex("0102"), pos, 0), Error);  // position at the end
}

TEST(Cbor, RefusesTextThatIsNotUtf8) {
  // The first byte is the text head with the length, 62 for two bytes, and what follows isn't
  // valid UTF-8. Among the cases are an overlong form (c0af), a surrogate (eda080), a code point
  // above U+10FFFF (f4908080) and sequences cut short (61c3).
  for (const char* h : {"63fffefd", "62c0af", "63eda080", "64f4908080", "62c341", "61c3", "61c2",
                        "63e08080"}) {
    const std::string got = read_error(hex(h));
    // Only the mention of UTF-8 is required, so the rest of the message may change.
    EXPECT_NE(got.find("UTF-8"), std::string::npos) << h << ": " << got;
  }
  std::size_t pos = 0;
  EXPECT_EQ(cbor_read(hex("64f48fbfbf"), pos, 0), Cbor::text("\xf4\x8f\xbf\xbf"));  // U+10FFFF
}

TEST(Cbor, LimitsNestingToEightLevels) {
  // 0x81 is the head of an array with one element, so this is eight arrays inside each other
  // around the integer 1. The outermost is read at depth 0 and the integer at depth 8, the deepest
  // level allowed.
  const std::string eight = std::string(8, '\x81') + '\x01';
  std::size_t pos = 0;
  Cbor v = cbor_read(eight, pos, 0);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(v.is(Cbor::Kind::Array));
    // The element is copied out first because `v` owns it. Assigning it straight to `v` would
    // overwrite the list that holds it during the copy.
    Cbor inner = v.items.at(0);
    v = inner;
  }
  EXPECT_EQ(v, Cbor::uint(1));
  // A ninth array puts the integer at depth 9.
  EXPECT_EQ(read_error(std::string(9, '\x81') + '\x01'), "CBOR nests too deeply");
  // Tags count as levels: eight read, nine do not.
  EXPECT_EQ(read_error(std::string(8, '\xc2') + '\x01'), "(no error)");
  // 0xc2 is a tag head. Tags leave no trace in the result, yet each one takes a level, so a long
  // run of them can't get round the limit.
  EXPECT_EQ(read_error(std::string(9, '\xc2') + '\x01'), "CBOR nests too deeply");
  // An empty array reads even at depth 8; anything at depth 9 does not.
  pos = 0;
  EXPECT_EQ(cbor_read(hex("80"), pos, 8), arr({}));
  EXPECT_EQ(read_error(hex("00"), 9), "CBOR nests too deeply");
  // The array itself is allowed at depth 8; its element is read one level deeper and is refused.
  EXPECT_EQ(read_error(hex("8100"), 8), "CBOR nests too deeply");
}

TEST(Cbor, MapLookupTakesTheFirstEqualKey) {
  std::size_t pos = 0;
  // The map is {1: 2, 1: 3, 1: 4}. Repeated keys are neither refused nor merged by the reader, so
  // the lookup has to settle which one counts.
  const Cbor m = cbor_read(hex("a3010201030104"), pos, 0);
  ASSERT_NE(m.find(Cbor::uint(1)), nullptr);
  EXPECT_EQ(*m.find(Cbor::uint(1)), Cbor::uint(2));
  // The number is the same but the kind differs, so this isn't the same key.
  EXPECT_EQ(m.find(Cbor::neg(1)), nullptr);
  // Looking up a key in something that isn't a map gives null, so callers needn't check the kind
  // first.
  EXPECT_EQ(Cbor::uint(1).find(Cbor::uint(1)), nullptr);
  EXPECT_NE(Cbor::uint(1), Cbor::neg(1));
  // The kind is part of equality: text and byte strings with the same content differ.
  EXPECT_NE(Cbor::text("a"), Cbor::byte_string("a"));
}

TEST(Cose, ReadsAnEs256Key) {
  const std::string point = sample_point();
  std::string key = w::cose_key(point);
  std::size_t pos = 0;
  // The key map holds x and y separately; the result must equal the single string they were cut
  // from, leading format byte included.
  EXPECT_EQ(cose_p256(cbor_read(key, pos, 0)), point);

  // Duplicate kty: the first one counts.
  key = w::map({{w::uint(1), w::uint(2)}, {w::uint(1), w::uint(3)}, {w::uint(3), w::neg(6)},
                {w::neg(0), w::uint(1)}, {w::neg(1), w::bytes(point.substr(1, 32))},
                {w::neg(2), w::bytes(point.substr(33))}, {w::text("other"), w::uint(9)}});
  // The first read left the position at the end of the earlier key, so it starts again at zero for
  // the new one.
  pos = 0;
  // The entry with the text key "other" is ignored; only the known labels are looked up.
  EXPECT_EQ(cose_p256(cbor_read(key, pos, 0)), point);
}

TEST(Cose, RefusesOtherKeys) {
  const std::string point = sample_point();
  // The point is one format byte, then 32 bytes of x and 32 of y, so x starts at offset 1 and y at
  // 33.
  const std::string x = point.substr(1, 32), y = point.substr(33);
  // Writes the pairs as CBOR and reads them back, so `cose_p256` gets a map the reader really
  // produced.
  const auto key = [](std::initializer_list<std::pair<std::string, std::string>> pairs) {
    std::size_t pos = 0;
    const std::string bytes = w::map(pairs);
    return cbor_read(bytes, pos, 0);
  };
  // Two messages divide the refusals below. A wrong algorithm, key type or length of x, or a
  // missing curve, gives `only_es256`; a missing or mistyped y, or a value that isn't a map, gives
  // `not_p256`.
  const std::string not_p256 = "the passkey isn't a P-256 key";
  const std::string only_es256 = "only ES256 (P-256) passkeys are supported";
  // Labels follow the COSE numbering, with negative ones written as -1 - n: 1 is the key type, 3
  // the algorithm, `neg(0)` the curve (-1), `neg(1)` x (-2) and `neg(2)` y (-3). The algorithm
  // `neg(6)` is -7, ES256. The last row has coordinates of the right size, so it gets past the
  // shape checks and fails only on the curve.
  const struct {
    Cbor key;
    std::string error;
  } cases[] = {
      {key({{w::uint(1), w::uint(2)}, {w::uint(3), w::neg(7)}, {w::neg(0), w::uint(1)},
            {w::neg(1), w::bytes(x)}, {w::neg(2), w::bytes(y)}}),
       only_es256},  // alg -8
      {key({{w::uint(1), w::uint(2)}, {w::uint(3), w::neg(6)}, {w::neg(0), w::uint(1)},
            {w::neg(1), w::bytes(x.substr(1))}, {w::neg(2), w::bytes(y)}}),
       only_es256},  // 31-byte x
      {key({{w::uint(1), w::uint(3)}, {w::uint(3), w::neg(6)}, {w::neg(0), w::uint(1)},
            {w::neg(1), w::bytes(x)}, {w::neg(2), w::bytes(y)}}),
       only_es256},  // kty RSA
      {key({{w::uint(1), w::uint(2)}, {w::uint(3), w::neg(6)},
            {w::neg(1), w::bytes(x)}, {w::neg(2), w::bytes(y)}}),
       only_es256},  // no crv
      {key({{w::uint(1), w::uint(2)}, {w::uint(3), w::neg(6)}, {w::neg(0), w::uint(1)},
            {w::neg(1), w::bytes(x)}}),
       not_p256},  // no y
      {key({{w::uint(1), w::uint(2)}, {w::uint(3), w::neg(6)}, {w::neg(0), w::uint(1)},
            {w::neg(1), w::bytes(x)}, {w::neg(2), w::text("y")}}),
       not_p256},  // y as text
      {Cbor::byte_string(point), not_p256},
      {key({{w::uint(1), w::uint(2)}, {w::uint(3), w::neg(6)}, {w::neg(0), w::uint(1)},
            {w::neg(1), w::bytes(std::string(32, '\0'))},
            {w::neg(2), w::bytes(std::string(32, '\0'))}}),
       "the passkey's public key isn't on the curve"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { cose_p256(c.key); }), c.error);
  }
}

namespace {

// Builds authenticator data: the 32-byte SHA-256 of the site name, one byte of flags and a 4-byte
// counter, 37 bytes in all, then `attested` as given. Nothing ties the flags to the rest, so tests
// can make them disagree.
std::string auth_data(std::string_view rp, unsigned char flags, std::uint32_t counter,
                      std::string_view attested = {}) {
  std::string out = crypto::sha256(rp);
  out += static_cast<char>(flags);
  // The counter is written with its highest byte first: 0x01020304 becomes 01 02 03 04.
  for (int i = 3; i >= 0; --i) out += static_cast<char>((counter >> (8 * i)) & 0xFF);
  out += attested;
  return out;
}

// Builds the credential part: a 16-byte aaguid, the id length in two bytes with the high byte
// first, the id and the key. For "cred-id" the length bytes are 00 07.
std::string attested(std::string_view id, std::string_view key) {
  std::string out(16, '\x11');  // aaguid
  out += static_cast<char>(id.size() >> 8);
  out += static_cast<char>(id.size() & 0xFF);
  out += id;
  out += key;
  return out;
}

}  // namespace

TEST(AuthData, SplitsTheFieldsAndChecksTheFlags) {
  const std::string rp = "mac.example.net";
  // In WebAuthn's flags, 0x05 is user present (0x01) plus user verified (0x04). Adding 0x40 (AT)
  // gives the 0x45 used below, and adding 0x80 (ED) as well gives 0xC5.
  AuthData got = parse_auth_data(auth_data(rp, 0x05, 0x01020304), rp);
  EXPECT_FALSE(got.credential.has_value());
  EXPECT_EQ(got.counter, 0x01020304u);
  // Without AT, whatever follows offset 37 is not looked at.
  EXPECT_EQ(parse_auth_data(auth_data(rp, 0x05, 7, "junk"), rp).counter, 7u);

  const std::string key = w::cose_key(sample_point());
  // The largest counter shows that all 32 bits are kept and none is taken as a sign.
  got = parse_auth_data(auth_data(rp, 0x45, 0xFFFFFFFF, attested("cred-id", key)), rp);
  // Stops the test here if no credential was found, since the next lines dereference it.
  ASSERT_TRUE(got.credential.has_value());
  EXPECT_EQ(got.credential->id, "cred-id");
  // The credential holds its key already decoded, so it goes to `cose_p256` without another read.
  EXPECT_EQ(cose_p256(got.credential->public_key), sample_point());
  EXPECT_EQ(got.counter, 0xFFFFFFFFu);
  // With ED set, extensions after the key are accepted unread.
  EXPECT_NO_THROW(parse_auth_data(auth_data(rp, 0xC5, 1, attested("id", key) + "\xa0"), rp));
}

TEST(AuthData, RefusesMalformedData) {
  const std::string rp = "mac.example.net";
  const std::string key = w::cose_key(sample_point());
  // The first row is 36 bytes, one short of the fixed part. Site names are compared by hash, so a
  // capital M is a different site. Presence (0x01) or verification (0x04) alone is refused; both
  // are needed. The credential rows stop inside the aaguid at 15 bytes, before or within the
  // length at 16 and 17, and one byte short of the id at 20. A byte after the key is refused here
  // because ED isn't set.
  const struct {
    std::string data;
    std::string rp;
    std::string error;
  } cases[] = {
      {auth_data(rp, 0x05, 0).substr(0, 36), rp, "authenticator data is too short"},
      {auth_data(rp, 0x05, 0), "Mac.example.net",
       "the passkey belongs to a different site than Mac.example.net"},
      {auth_data(rp, 0x01, 0), rp, "Face ID (or the device passcode) has to confirm this"},
      {auth_data(rp, 0x04, 0), rp, "Face ID (or the device passcode) has to confirm this"},
      {auth_data(rp, 0x45, 0, std::string(15, '\0')), rp, "attested data is truncated"},
      {auth_data(rp, 0x45, 0, std::string(16, '\0')), rp, "credential id is truncated"},
      {auth_data(rp, 0x45, 0, std::string(17, '\0')), rp, "credential id is truncated"},
      {auth_data(rp, 0x45, 0, attested("abc", "")), rp, "CBOR is truncated"},
      {auth_data(rp, 0x45, 0, attested("abc", "").substr(0, 20)), rp,
       "credential id is truncated"},
      {auth_data(rp, 0x45, 0, attested("abc", key) + "x"), rp,
       "authenticator data has trailing bytes"},
      {auth_data(rp, 0x45, 0, attested("abc", "\x9f")), rp,
       "indefinite-length CBOR isn't supported"},
  };
  for (const auto& c : cases) {
    // The expected text doubles as the label, so a failure shows which row it came from.
    EXPECT_EQ(error_of([&] { parse_auth_data(c.data, c.rp); }), c.error) << c.error;
  }
}
