/*
 * Pins the byte-level behaviour of the crypto helpers with published vectors, round trips and
 * malformed input. Bad input shows as an empty optional, not an exception. The key pair below is
 * shared by the point, signature and key-agreement tests. A signature travels from 64 raw bytes
 * through der_signature to DER, then through ecdsa_low_s before p256_verify sees it.
 */
#include "crypto/crypto.hpp"
#include "crypto_bytes.hpp"

#include <gtest/gtest.h>

namespace crypto = tolvet::crypto;
using tolvet::testing::der_signature;
using tolvet::testing::hex;
using tolvet::testing::to_hex;

namespace {

// RFC 6979, A.2.5: the P-256 key pair.
const std::string kScalar = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
// Uncompressed form: 0x04, then 32 bytes of X and 32 of Y, so substr(1, 32) below is X.
const std::string kPublic = hex(
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628"
    "bc64f2f1b20c2d7e9f5177a3c294d4462299");

}  // namespace

TEST(Crypto, StandardBase64IsStrict) {
  const struct {
    const char* plain;
    const char* text;
  } rfc4648[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                 {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
  for (const auto& c : rfc4648) {
    EXPECT_EQ(crypto::base64_encode(c.plain), c.text);
    EXPECT_EQ(crypto::base64_decode(c.text), c.plain);
  }
  // The bits of FB FF split into 62, 63 and 60 (padded with two zero bits), which reach both
  // symbols that differ in the URL-safe alphabet.
  EXPECT_EQ(crypto::base64_encode(hex("fbff")), "+/8=");
  EXPECT_EQ(crypto::base64_decode("+/8="), hex("fbff"));
  // "Zh==" and "Zm9=" have the right shape but leave nonzero bits behind the last whole byte;
  // accepting them would give one value several spellings.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm8==", "-_8=", "Zh==", "Zm9=", "Z===", "====",
                          "Zm9v\n", "Zg=a", "=Zg="}) {
    EXPECT_FALSE(crypto::base64_decode(bad).has_value()) << bad;
  }
}

TEST(Crypto, EqualComparesWholeContents) {
  EXPECT_TRUE(crypto::equal("", ""));
  EXPECT_TRUE(crypto::equal("abc", "abc"));
  EXPECT_FALSE(crypto::equal("abc", "abd"));
  EXPECT_FALSE(crypto::equal("abc", "ab"));
  // The explicit length keeps the bytes after the NUL; a comparison that stopped there would call
  // these equal.
  EXPECT_FALSE(crypto::equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Crypto, Sha256AndRandom) {
  EXPECT_EQ(to_hex(crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(crypto::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string a = crypto::random_bytes(32), b = crypto::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(crypto::random_bytes(0).empty());
}

TEST(Crypto, P256PointsInTheirStandardForms) {
  EXPECT_EQ(crypto::p256_public(kScalar), kPublic);
  EXPECT_EQ(crypto::p256_point(kPublic), kPublic);
  // Compressed: 0x02 or 0x03 by the parity of Y (here Y ends in 0x99, odd).
  EXPECT_EQ(crypto::p256_point("\x03" + kPublic.substr(1, 32)), kPublic);
  // The other parity names the mirrored point (X, p - Y), so the result must differ from kPublic.
  EXPECT_NE(crypto::p256_point("\x02" + kPublic.substr(1, 32)), kPublic);

  std::string off_curve = kPublic;
  off_curve.back() ^= 1;
  // The single zero byte is the standard encoding of the point at infinity, and 0x04 with 64 zeros
  // is (0, 0), which isn't on the curve.
  for (const std::string& bad :
       {off_curve, std::string(1, '\0'), "\x04" + std::string(64, '\0'), kPublic.substr(0, 64),
        "\x06" + kPublic.substr(1), "\x05" + kPublic.substr(1, 32), std::string()}) {
    EXPECT_FALSE(crypto::p256_point(bad).has_value()) << to_hex(bad);
  }
  // Scalars must lie in [1, n-1].
  const std::string order =
      hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  EXPECT_FALSE(crypto::p256_public(std::string(32, '\0')).has_value());
  EXPECT_FALSE(crypto::p256_public(order).has_value());
  EXPECT_FALSE(crypto::p256_public(std::string(32, '\xff')).has_value());
  EXPECT_FALSE(crypto::p256_public(kScalar.substr(1)).has_value());
  // The order n ends in 0x51, so this is n - 1, the largest scalar accepted.
  std::string below = order;
  below.back() = '\x50';
  EXPECT_TRUE(crypto::p256_public(below).has_value());
}

TEST(Crypto, P256SignVerifyAndLowS) {
  const std::string message = "sample";
  auto raw = crypto::p256_sign(kScalar, message);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 64u);
  const std::string der = der_signature(*raw);
  EXPECT_TRUE(crypto::p256_verify(kPublic, message, *crypto::ecdsa_low_s(der)));
  EXPECT_FALSE(crypto::p256_verify(kPublic, "sample!", *crypto::ecdsa_low_s(der)));

  // Both members of the pair (s, n - s) normalise to the same low-S form, which verifies.
  const std::string flipped = der_signature(*raw, true);
  // If both encodings were equal, the comparison below would prove nothing.
  ASSERT_NE(flipped, der);
  EXPECT_EQ(crypto::ecdsa_low_s(flipped), crypto::ecdsa_low_s(der));
  EXPECT_TRUE(crypto::p256_verify(kPublic, message, *crypto::ecdsa_low_s(flipped)));

  // Not DER, DER with bytes after it, or a non-minimal integer: refused.
  EXPECT_FALSE(crypto::ecdsa_low_s("").has_value());
  EXPECT_FALSE(crypto::ecdsa_low_s(*raw).has_value());
  EXPECT_FALSE(crypto::ecdsa_low_s(der + std::string(1, '\0')).has_value());
  // The first integer spells 1 as 00 01, with a needless zero byte; the second, FF, reads as -1.
  EXPECT_FALSE(crypto::ecdsa_low_s(hex("3007020200010201ff")).has_value());
  // BER that the decoder takes but that is not the one DER form: lengths in long form, for the
  // sequence and for an integer. Only re-encoding to the same bytes tells them apart.
  ASSERT_LT(static_cast<unsigned char>(der[1]), 0x80);
  // Putting 0x81 before the length byte restates the same length in long form, which works because
  // that byte is below 0x80.
  EXPECT_FALSE(crypto::ecdsa_low_s(std::string("\x30\x81", 2) + der.substr(1)).has_value());
  EXPECT_FALSE(crypto::ecdsa_low_s(hex("300702810101020101")).has_value());
  // The same values, r = s = 1, in minimal form pass, so the refusal above is about encoding
  // alone.
  EXPECT_TRUE(crypto::ecdsa_low_s(hex("3006020101020101")).has_value());

  // ECDH agrees from both sides.
  const std::string other = crypto::random_bytes(32);
  const auto other_public = crypto::p256_public(other);
  ASSERT_TRUE(other_public);
  auto ab = crypto::p256_ecdh(kScalar, *other_public);
  auto ba = crypto::p256_ecdh(other, kPublic);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->view(), ba->view());
  // The peer's point is checked too: (0, 0) gives no shared secret.
  EXPECT_FALSE(crypto::p256_ecdh(kScalar, "\x04" + std::string(64, '\0')).has_value());
}
