/*
 * Covers the two halves of Web Push: encrypting a message for a subscriber, and the VAPID key and
 * token that identify the sender. With encrypt_with_keys the sender key and salt are given, so
 * bodies can be compared byte for byte with known ones; encrypt draws its own, so its bodies are
 * opened again with push_decrypt. The VAPID tests keep their key file in a temporary folder, where
 * load_or_create makes or reads it. The header from authorization is then taken apart and its
 * signature verified against the public key.
 */
#include "crypto/push.hpp"

#include "crypto/crypto.hpp"
#include "crypto_bytes.hpp"
#include "fake_push.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace crypto = tolvet::crypto;
namespace push = tolvet::push;
using tolvet::Error;
using tolvet::testing::der_signature;
using tolvet::testing::error_of;
using tolvet::testing::file_mode;
using tolvet::testing::push_decrypt;
using tolvet::testing::read_file;
using tolvet::testing::TempDir;
using tolvet::testing::write_file;

namespace {

// Here b64 decodes, whereas in the passkey tests b64 encodes. Bad text records a test failure and
// goes on with an empty string.
std::string b64(std::string_view text) {
  auto v = crypto::base64url_decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or("");
}

// RFC 8291, Appendix A.
const std::string kPlaintext = "When I grow up, I want to be a watermelon";
// The keys, the secret and the salt below are base64url text and pass through b64 before use;
// kBody is compared in its encoded form.
const std::string kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
const std::string kUaPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
const std::string kAsPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
const std::string kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
const std::string kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
const std::string kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6T"
    "lzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy"
    "4a-fN";

}  // namespace

TEST(PushEncrypt, ReproducesRfc8291AppendixA) {
  const std::string body =
      push::encrypt_with_keys(kPlaintext, b64(kUaPublic), b64(kAuth), b64(kAsPrivate), b64(kSalt));
  EXPECT_EQ(crypto::base64url_encode(body), kBody);
  // The 103 extra bytes are 16 of salt, 4 of record size, 1 of key length, 65 of sender key, 1
  // delimiter and 16 of tag.
  EXPECT_EQ(body.size(), kPlaintext.size() + 103);
  // push_decrypt leaves the delimiter on: 0x02 marks the last record.
  EXPECT_EQ(push_decrypt(body, b64(kUaPrivate), b64(kAuth)), kPlaintext + "\x02");
}

// Bodies made by Python's `cryptography` (scripts/crypto_fixtures.py).
TEST(PushEncrypt, AgreesWithAnIndependentImplementation) {
  const char* dir = std::getenv("TOLVET_TEST_DATA");
  // Stops here when the variable isn't set, because building a std::string from a null pointer is
  // undefined.
  ASSERT_NE(dir, nullptr);
  const auto cases = tolvet::json::parse(read_file(std::string(dir) + "/push_aes128gcm.json"));
  // An empty list would let the loop below pass without testing anything.
  ASSERT_GE(cases.size(), 3u);
  for (const auto& c : cases) {
    const std::string payload = b64(c["payload"].get<std::string>());
    const std::string body =
        push::encrypt_with_keys(payload, b64(c["p256dh"].get<std::string>()), b64(c["auth"].get<std::string>()),
                                b64(c["sender_private"].get<std::string>()), b64(c["salt"].get<std::string>()));
    EXPECT_EQ(crypto::base64url_encode(body), c["body"].get<std::string>());
    EXPECT_EQ(body.size(), payload.size() + 103);
    EXPECT_EQ(push_decrypt(body, b64(c["ua_private"].get<std::string>()), b64(c["auth"].get<std::string>())),
              payload + "\x02");
  }
}

TEST(PushEncrypt, LaysOutOneRecordAndRefusesBadKeys) {
  const std::string ua_private = crypto::random_bytes(32);
  const std::string ua_public = *crypto::p256_public(ua_private);
  const std::string auth = crypto::random_bytes(16), salt = crypto::random_bytes(16);
  const std::string onetime = crypto::random_bytes(32);
  // A payload longer than the usual record size is still one record, whose size holds it: the
  // payload, the delimiter and the tag (5000 + 18 = 0x139A).
  const std::string payload(5000, 'p');
  const std::string body = push::encrypt_with_keys(payload, ua_public, auth, onetime, salt);
  ASSERT_EQ(body.size(), payload.size() + 103);
  EXPECT_EQ(body.substr(0, 16), salt);
  // The record size 0x139A in big-endian order, then 0x41, the 65 bytes of the key that follows.
  // The explicit length keeps the leading zero bytes.
  EXPECT_EQ(body.substr(16, 5), std::string("\x00\x00\x13\x9A\x41", 5));
  EXPECT_EQ(body.substr(21, 65), *crypto::p256_public(onetime));
  EXPECT_EQ(push_decrypt(body, ua_private, auth), payload + "\x02");
  // The auth secret goes into the derived key, so with another one the tag doesn't match and
  // nothing is returned.
  EXPECT_FALSE(push_decrypt(body, ua_private, crypto::random_bytes(16)));

  // A compressed p256dh key is read too; the key info carries it exactly as received.
  std::string compressed = ua_public.substr(0, 33);
  compressed[0] = (ua_public[64] & 1) ? 0x03 : 0x02;
  // 2 + 103. The size doesn't shrink with the shorter key, because the body carries the sender's
  // public key and not the receiver's.
  EXPECT_EQ(push::encrypt_with_keys("hi", compressed, auth, onetime, salt).size(), 105u);

  std::string off_curve = ua_public;
  // Flipping the lowest bit of Y takes the point off its curve while length and prefix stay right.
  off_curve[64] ^= 1;
  for (const std::string& bad : {off_curve, ua_public.substr(0, 64), std::string()}) {
    EXPECT_EQ(error_of([&] { push::encrypt("x", bad, auth); }), "bad p256dh key");
  }
}

TEST(PushEncrypt, EveryMessageHasItsOwnKeyAndSaltAndARecordSizeThatHoldsIt) {
  const std::string ua_private = crypto::random_bytes(32);
  const std::string ua_public = *crypto::p256_public(ua_private);
  const std::string auth = crypto::random_bytes(16);
  // Message and receiver are the same, so the differences below come from what encrypt draws for
  // itself.
  const std::string a = push::encrypt("same", ua_public, auth), b = push::encrypt("same", ua_public, auth);
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));   // salt
  EXPECT_NE(a.substr(21, 65), b.substr(21, 65));  // one-time public key
  EXPECT_EQ(push_decrypt(a, ua_private, auth), std::string("same\x02"));
  EXPECT_EQ(push_decrypt(b, ua_private, auth), std::string("same\x02"));

  // The record size: 4096 up to a payload of 4078 bytes, then payload + 18.
  struct Case {
    std::size_t payload;
    std::uint32_t rs;
  } cases[] = {{0, 4096}, {4078, 4096}, {4079, 4097}, {4080, 4098}, {70000, 70018}};
  for (const auto& c : cases) {
    EXPECT_EQ(push::record_size(c.payload), c.rs) << c.payload;
    const std::string body = push::encrypt(std::string(c.payload, 'x'), ua_public, auth);
    // Read as unsigned bytes: a plain char can be negative, and a byte such as 0x82 would then
    // spoil the sum.
    const auto* rs = reinterpret_cast<const unsigned char*>(body.data() + 16);
    EXPECT_EQ((std::uint32_t{rs[0]} << 24) | (std::uint32_t{rs[1]} << 16) | (std::uint32_t{rs[2]} << 8) | rs[3], c.rs);
    // 86 is the header length, which leaves payload + 17 bytes of record. For 4079 that is 4096,
    // within the stated 4097.
    EXPECT_GE(c.rs, body.size() - 86) << "the record must fit its size";
    EXPECT_EQ(push_decrypt(body, ua_private, auth), std::string(c.payload, 'x') + "\x02");
  }
}

TEST(Vapid, TheKeyFileIsReadOnlyUpToItsBound) {
  // A good key followed by more white space than a key file holds: the bound refuses it even
  // though trimming would leave a good key.
  TempDir dir;
  const auto path = dir.path() / "push-key";
  const std::string key = crypto::base64url_encode(crypto::random_bytes(32));
  write_file(path, key + std::string(5000, ' '));
  EXPECT_EQ(error_of([&] { push::Vapid::load_or_create(path); }), "reading the push key: the key file is too large");
  // A refused file must not be replaced with a new key, since existing push subscriptions are tied
  // to the old public key.
  EXPECT_EQ(read_file(path).size(), key.size() + 5000);  // left as it was
  write_file(path, key + "\n");
  // The expected value is worked out from the text in the file, so this also shows that the
  // newline was trimmed.
  EXPECT_EQ(push::Vapid::load_or_create(path).public_key(),
            crypto::base64url_encode(*crypto::p256_public(*crypto::base64url_decode(key))));
}

TEST(Vapid, MakesTheKeyOnceAndReadsItBack) {
  TempDir dir;
  const auto path = dir.path() / "push-key";
  const push::Vapid made = push::Vapid::load_or_create(path);
  const std::string text = read_file(path);
  // 32 bytes in unpadded base64url, with no newline after them.
  EXPECT_EQ(text.size(), 43u);
  // The file holds a private key, so its owner alone may read or write it.
  EXPECT_EQ(file_mode(path), 0600u);
  const std::string pub = made.public_key();
  // An uncompressed point has 65 bytes, which makes 87 characters without padding.
  EXPECT_EQ(pub.size(), 87u);
  EXPECT_EQ(pub, crypto::base64url_encode(*crypto::p256_public(b64(text))));
  EXPECT_EQ(push::Vapid::load_or_create(path).public_key(), pub);

  write_file(path, "  " + text + "\n");
  EXPECT_EQ(push::Vapid::load_or_create(path).public_key(), pub);

  // Padding is refused here, unlike in the passkey fields.
  write_file(path, text + "=");
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(error_of([&] { push::Vapid::load_or_create(path); }).rfind("reading the push key", 0),
            0u);
  // This decodes to 32 bytes as it should, but zero isn't a valid P-256 scalar.
  write_file(path, crypto::base64url_encode(std::string(32, '\0')));
  EXPECT_EQ(error_of([&] { push::Vapid::load_or_create(path); }).rfind("reading the push key", 0),
            0u);
  write_file(path, crypto::base64url_encode(std::string(31, '\x01')));
  EXPECT_THROW(push::Vapid::load_or_create(path), Error);
  write_file(path, text + std::string(5000, ' '));
  EXPECT_EQ(error_of([&] { push::Vapid::load_or_create(path); }),
            "reading the push key: the key file is too large");

  // A folder that cannot take the file reports the file system's error.
  EXPECT_THROW(push::Vapid::load_or_create(dir.path() / "missing" / "push-key"), Error);
}

TEST(Vapid, AuthorizationCarriesAVerifiableToken) {
  TempDir dir;
  const push::Vapid vapid = push::Vapid::load_or_create(dir.path() / "push-key");
  const std::int64_t now = 1765600000;
  const std::string header = vapid.authorization(
      "https://updates.push.services.mozilla.com/wpush/v2/gAAAAABk?x=1", "mailto:ops@example.org",
      now);
  ASSERT_EQ(header.rfind("vapid t=", 0), 0u);
  const auto comma = header.find(", k=");
  ASSERT_NE(comma, std::string::npos);
  EXPECT_EQ(header.substr(comma + 4), vapid.public_key());
  // 8 is the length of "vapid t=", so this is the token up to the comma.
  const std::string jwt = header.substr(8, comma - 8);
  const auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  // Two different dots mean that the token has three parts.
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(b64(jwt.substr(0, dot1)), R"({"typ":"JWT","alg":"ES256"})");
  // The expiry is now + 43200 seconds, 12 hours; the standard allows at most 24. Comparing as text
  // also fixes the member order and the absence of spaces.
  EXPECT_EQ(b64(jwt.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"aud":"https://updates.push.services.mozilla.com","exp":1765643200,"sub":"mailto:ops@example.org"})");
  const std::string signature = b64(jwt.substr(dot2 + 1));
  // A JWT carries r and s as 64 raw bytes, while p256_verify takes DER, hence der_signature below.
  ASSERT_EQ(signature.size(), 64u);
  const std::string point = b64(vapid.public_key());
  // What is signed is the first two parts with the dot between them, as encoded and not as
  // decoded.
  EXPECT_TRUE(crypto::p256_verify(point, jwt.substr(0, dot2), der_signature(signature)));
  EXPECT_FALSE(crypto::p256_verify(point, jwt.substr(0, dot2) + "x", der_signature(signature)));

  // The current-time form signs with the clock's time.
  const std::string live = vapid.authorization("https://fcm.googleapis.com/fcm/send/x", "mailto:a@b");
  // Its expiry depends on the clock, so just the form of the header is checked.
  EXPECT_EQ(live.rfind("vapid t=", 0), 0u);
}

TEST(Vapid, AudienceIsTheEndpointOrigin) {
  TempDir dir;
  const push::Vapid vapid = push::Vapid::load_or_create(dir.path() / "push-key");
  // Just the audience is read from the token, so a fixed time of 0 will do.
  const auto audience = [&](const std::string& endpoint) {
    const std::string header = vapid.authorization(endpoint, "mailto:a@b", 0);
    const std::string jwt = header.substr(8, header.find(", k=") - 8);
    const auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
    return tolvet::json::parse(b64(jwt.substr(dot1 + 1, dot2 - dot1 - 1)))["aud"].get<std::string>();
  };
  EXPECT_EQ(audience("https://push.example.net:8443/send/abc"), "https://push.example.net:8443");
  // A port is dropped when it is the default for its scheme, 443 for https and 80 for http; 8443
  // and 9000 stay. A push service compares the audience with its own origin, so an extra ":443"
  // could get the token refused.
  EXPECT_EQ(audience("https://push.example.net:443/send/abc"), "https://push.example.net");
  EXPECT_EQ(audience("https://push.example.net/send/abc"), "https://push.example.net");
  EXPECT_EQ(audience("http://127.0.0.1:80/x"), "http://127.0.0.1");
  EXPECT_EQ(audience("http://127.0.0.1:9000/x"), "http://127.0.0.1:9000");

  EXPECT_THROW(vapid.authorization("not a url", "mailto:a@b", 0), Error);
  // This one parses as a URL but has an empty host, so it fails later and with its own message.
  EXPECT_EQ(error_of([&] { vapid.authorization("file:///tmp/x", "mailto:a@b", 0); }),
            "endpoint has no host");
}
