#include "seal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace tolvet::seal;

namespace {

std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string b64(std::string_view text) {
  auto v = base64url_decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or("");
}

nlohmann::json fixture(const std::string& name) {
  const char* dir = std::getenv("TOLVET_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : ".") + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(SealKit, Base64UrlIsStrict) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_encode("foo"), "Zm9v");
  EXPECT_EQ(base64url_encode("foob"), "Zm9vYg");
  EXPECT_EQ(base64url_encode(hex("fbff")), "-_8");
  EXPECT_EQ(base64url_decode("Zm9vYmFy"), "foobar");
  EXPECT_EQ(base64url_decode("-_8"), hex("fbff"));
  EXPECT_EQ(base64url_decode(""), "");
  for (const char* bad : {"Zg==", "Zg=", "+/8", "Zm9v YmFy", "Z", "Zh", "Zm9", "Zm8x\n"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
  // "Zh" and "Zm9" carry non-zero unused bits; their canonical forms decode.
  EXPECT_EQ(base64url_decode("Zg"), "f");
  EXPECT_EQ(base64url_decode("Zm8"), "fo");
}

TEST(SealKit, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_space(" \t\nabc\r\n"), "abc");
  EXPECT_EQ(trim_space("\xC2\xA0" "abc" "\xE3\x80\x80"), "abc");
  EXPECT_EQ(trim_space("\xE2\x80\xA8" "a b" "\xE2\x80\x89"), "a b");
  EXPECT_EQ(trim_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white
  EXPECT_EQ(trim_space("   "), "");
}

// RFC 5869, test cases 1 and 3.
TEST(SealKit, HkdfMatchesRfc5869) {
  const std::string ikm(22, '\x0b');
  const Wiped prk = hkdf_extract(hex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(to_hex(prk.view()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  auto okm = hkdf_expand(prk.view(), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(okm->view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  const Wiped prk3 = hkdf_extract("", ikm);
  EXPECT_EQ(to_hex(prk3.view()),
            "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  auto okm3 = hkdf_expand(prk3.view(), "", 42);
  ASSERT_TRUE(okm3);
  EXPECT_EQ(to_hex(okm3->view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_FALSE(hkdf_expand(prk.view(), "", 255 * 32 + 1));
}

// NIST GCM test vectors (McGrew and Viega), AES-256 cases 14 to 16 and AES-128 cases 2 and 4.
TEST(SealKit, GcmMatchesNistVectors) {
  const std::string p = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string iv = hex("cafebabefacedbaddecaf888");
  const std::string k128 = hex("feffe9928665731c6d6a8f9467308308");
  const std::string k256 = k128 + k128;
  struct Case {
    std::string key, nonce, aad, plain, expected;
  } cases[] = {
      {std::string(32, '\0'), std::string(12, '\0'), "", std::string(16, '\0'),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {k256, iv, "", p,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
      {k256, iv, aad, p.substr(0, 60),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
      {std::string(16, '\0'), std::string(12, '\0'), "", std::string(16, '\0'),
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {k128, iv, aad, p.substr(0, 60),
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
       "84aa051ba30b396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto& c : cases) {
    auto sealed = gcm_seal(c.key, c.nonce, c.aad, c.plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(*sealed), c.expected);
    EXPECT_EQ(gcm_open(c.key, c.nonce, c.aad, *sealed), c.plain);
    std::string bent = *sealed;
    bent.back() ^= 1;
    EXPECT_FALSE(gcm_open(c.key, c.nonce, c.aad, bent));
    EXPECT_FALSE(gcm_open(c.key, c.nonce, c.aad + "x", *sealed));
  }
  EXPECT_FALSE(gcm_seal(std::string(24, 'k'), iv, "", "p"));  // only AES-128 and AES-256
  EXPECT_FALSE(gcm_seal(k128, "short", "", "p"));
  EXPECT_FALSE(gcm_open(k128, iv, "", "too short"));
}

// RFC 7748, section 5.2 and the Diffie-Hellman example of section 6.1.
TEST(SealKit, X25519MatchesRfc7748) {
  auto a = x25519(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                  hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(a);
  EXPECT_EQ(to_hex(a->view()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  auto b = x25519(hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                  hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"));
  ASSERT_TRUE(b);
  EXPECT_EQ(to_hex(b->view()), "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

  const std::string alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(x25519_public(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(x25519_public(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = x25519(alice, x25519_public(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(to_hex(shared->view()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(x25519(alice, std::string(32, '\0')));  // low order: all-zero result
  EXPECT_FALSE(x25519(alice, std::string(31, '\x09')));
}

TEST(SealKit, WipedClearsWhatItHeld) {
  Wiped a(std::string_view("0123456789abcdef0123456789abcdef"));
  Wiped b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is wiped and empty
  EXPECT_EQ(b.view(), "0123456789abcdef0123456789abcdef");
  b.wipe();
  EXPECT_TRUE(b.empty());
  std::string source = "short key";
  Wiped c(std::move(source));
  EXPECT_EQ(c.view(), "short key");
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(Seal, RoundTripsWithTheMatchingKeyAndLabel) {
  const Key key = Key::generate();
  const std::string pub = key.public_key();
  EXPECT_EQ(pub.size(), 43u);
  EXPECT_TRUE(valid_public(pub));
  for (const std::string& plain : {std::string(), std::string("x"),
                                  std::string("{\"code\":\"abc\"}"), std::string(5000, 'z')}) {
    const std::string box = seal(pub, plain, "google:exchange");
    // 4 * (61 + n) / 3 characters, rounded up.
    EXPECT_EQ(box.size(), (4 * (61 + plain.size()) + 2) / 3);
    EXPECT_EQ(key.open(box, "google:exchange"), plain);
  }
  // Fresh ephemeral key and nonce: the same plaintext never seals the same way twice.
  EXPECT_NE(seal(pub, "same", "a"), seal(pub, "same", "a"));
  EXPECT_NE(Key::generate().public_key(), pub);
  // White space around key and box is ignored.
  const std::string box = seal(" \n" + pub + "\t", "hi", "a");
  EXPECT_EQ(key.open("\r\n" + box + " \xC2\xA0", "a"), "hi");
}

TEST(Seal, RefusesTheWrongKeyLabelOrAnyAlteredByte) {
  const Key key = Key::generate();
  const std::string box = seal(key.public_key(), "secret answer", "github:answer");
  const std::string doesnt = "the box doesn't open with this key";
  EXPECT_EQ(error_of([&] { Key::generate().open(box, "github:answer"); }), doesnt);
  EXPECT_EQ(error_of([&] { key.open(box, "github:answeR"); }), doesnt);
  EXPECT_EQ(error_of([&] { key.open(box, ""); }), doesnt);

  const std::string raw = *base64url_decode(box);
  // Every bit of E, the nonce, the ciphertext and the tag matters.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    for (int bit : {0, 7}) {
      std::string bent = raw;
      bent[i] ^= static_cast<char>(1 << bit);
      const std::string got = error_of([&] { key.open(base64url_encode(bent), "github:answer"); });
      // A bent E can land on a point X25519 refuses; every other change fails to open.
      if (i < 33 && got == "not a usable key") continue;
      EXPECT_EQ(got, doesnt) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(Seal, RefusesMalformedBoxes) {
  const Key key = Key::generate();
  const std::string raw = *base64url_decode(seal(key.public_key(), "", "a"));
  ASSERT_EQ(raw.size(), 61u);
  std::string v2 = raw;
  v2[0] = 0x02;
  const std::string padded = base64url_encode(raw.substr(0, 59)) + "=";  // 59 bytes: 79 chars
  for (const std::string& bad :
       {base64url_encode(v2), base64url_encode(raw.substr(0, 60)), padded,
        base64url_encode(raw) + "==", std::string("not*base64"), std::string()}) {
    EXPECT_EQ(error_of([&] { key.open(bad, "a"); }), "not a sealed box") << bad;
  }
  EXPECT_EQ(key.open(base64url_encode(raw), "a"), "");
}

TEST(Seal, RefusesUnusableRecipientKeys) {
  // Low-order points of Curve25519 (and their non-canonical forms).
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* point : low_order) {
    const std::string text = base64url_encode(hex(point));
    EXPECT_FALSE(valid_public(text)) << point;
    EXPECT_EQ(error_of([&] { seal(text, "x", ""); }), "not a public key") << point;
  }
  const std::string good = Key::generate().public_key();
  const std::string raw = *base64url_decode(good);
  const std::string long_text = std::string(201 - good.size(), ' ') + good;
  ASSERT_EQ(long_text.size(), 201u);
  for (const std::string& bad : {base64url_encode(raw.substr(0, 31)), base64url_encode(raw + "x"),
                                 good + "=", std::string("!") + good.substr(1), long_text}) {
    EXPECT_FALSE(valid_public(bad)) << bad;
    EXPECT_EQ(error_of([&] { seal(bad, "x", ""); }), "not a public key") << bad;
  }
  EXPECT_TRUE(valid_public(long_text.substr(1)));  // 200 bytes before trimming is still fine
}

TEST(Seal, DeriveRefusesAnAllZeroAgreement) {
  const std::string scalar(32, '\x42');
  EXPECT_EQ(error_of([&] { derive(scalar, std::string(32, '\0'), "a", "b"); }), "not a usable key");
}

// Boxes made by Python's `cryptography` (scripts/crypto_fixtures.py): they open here, and the
// same ephemeral key and nonce seal to the same bytes.
TEST(Seal, AgreesWithAnIndependentImplementation) {
  const auto cases = fixture("seal_boxes.json");
  ASSERT_GE(cases.size(), 3u);
  for (const auto& c : cases) {
    const std::string recipient = b64(c["recipient_private"].get<std::string>());
    const std::string recipient_public = b64(c["recipient_public"].get<std::string>());
    const std::string ephemeral = b64(c["ephemeral_private"].get<std::string>());
    const std::string aad = b64(c["aad"].get<std::string>());
    const std::string plain = b64(c["plaintext"].get<std::string>());
    const std::string box = b64(c["box"].get<std::string>());
    EXPECT_EQ(x25519_public(recipient), recipient_public);
    ASSERT_EQ(box.size(), 61 + plain.size());

    const std::string e = box.substr(1, 32);
    const Cipher opener = derive(recipient, e, e, recipient_public);
    EXPECT_EQ(opener.open(box.substr(33, 12), aad, box.substr(45)), plain);

    const Cipher sealer = derive(ephemeral, recipient_public, x25519_public(ephemeral),
                                 recipient_public);
    const std::string nonce = b64(c["nonce"].get<std::string>());
    std::string mine = std::string(1, '\x01') + x25519_public(ephemeral) + nonce +
                       sealer.seal(nonce, aad, plain);
    EXPECT_EQ(base64url_encode(mine), c["box"].get<std::string>());
  }
}
