/*
 * Runs passkey and app-key setup and confirmation against software signers, mostly by comparing
 * the exact error text of each refusal. A challenge is issued for one device and one Purpose,
 * signed into a response by Authenticator or AppKey, and handed to register_passkey, confirm,
 * register_app_key or confirm_app_key, which spend it and check the response. The lower-level
 * verify_registration, verify_assertion and check_client_data are also called directly with the
 * fixed challenge "ch", which keeps the challenge store out of those cases. Time is passed in as a
 * number, so expiry needs no waiting.
 */
#include "crypto/passkey.hpp"

#include "authenticator.hpp"
#include "cbor_writer.hpp"
#include "crypto/crypto.hpp"
#include "crypto_bytes.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace crypto = tolvet::crypto;
namespace w = tolvet::testing::cbor;
using namespace tolvet::passkey;
using tolvet::Error;
using tolvet::Json;
using tolvet::testing::der_signature;
using tolvet::testing::error_of;

namespace {

using tolvet::testing::AppKey;
using tolvet::testing::Authenticator;
using tolvet::testing::b64;

// In seconds. Lifetimes are tested by adding offsets to this value, so results don't hang on the
// real clock.
const std::int64_t kNow = 1765600000;
// The three parts are varied one at a time in the challenge tests, to show that each is bound to
// the challenge.
const Purpose kApprove = Purpose::answer_to(7, "approve", "send the email");

}  // namespace

TEST(Rp, FromThePublicAddress) {
  // Blanks around the address, the path and the query all fall away, and the host is lowered. The
  // id is the bare host, while the origin keeps a port that isn't the default.
  Rp rp = Rp::from_public_url("  https://Wendle-Mac.Example.NET:8443/phone?x=1 \n");
  EXPECT_EQ(rp.id, "wendle-mac.example.net");
  EXPECT_EQ(rp.origin, "https://wendle-mac.example.net:8443");
  // 443 is the https default, so the origin leaves it out, as browsers do. Keeping it would break
  // the origin comparison in check_client_data.
  rp = Rp::from_public_url("https://abc.trycloudflare.com:443/");
  EXPECT_EQ(rp.id, "abc.trycloudflare.com");
  EXPECT_EQ(rp.origin, "https://abc.trycloudflare.com");
  EXPECT_EQ(Rp::from_public_url("HTTPS://mac.example.net").origin, "https://mac.example.net");

  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"", "set the phone address on the Mac first"},
      {"   ", "set the phone address on the Mac first"},
      {"mac.example.net", "set the phone address on the Mac first"},
      {"http://mac.example.net:8443/", "Face ID needs the phone address to be https"},
      {"wss://mac.example.net/", "Face ID needs the phone address to be https"},
      {"https://192.168.1.20:8443/", "Face ID needs the phone address to be a name, not an IP address"},
      {"https://[fe80::1]/", "Face ID needs the phone address to be a name, not an IP address"},
      {"https://[::1]:8443/", "Face ID needs the phone address to be a name, not an IP address"},
      {"https://10.1/", "Face ID needs the phone address to be a name, not an IP address"},
      {"https://0x7f000001/", "Face ID needs the phone address to be a name, not an IP address"},
  };
  for (const auto& c : cases) {
    // error_of gives the message of the error thrown, or "(no error)" when the call returns
    // normally.
    EXPECT_EQ(error_of([&] { Rp::from_public_url(c.url); }), c.error) << c.url;
  }
}

TEST(Challenges, AreOneTimeAndBoundToDeviceAndPurpose) {
  Challenges challenges;
  const std::string c = challenges.issue(1, Purpose::registration(), kNow);
  // 43 characters of unpadded base64url carry 32 bytes: 256 bits at six per character, rounded up.
  EXPECT_EQ(c.size(), 43u);
  EXPECT_TRUE(crypto::base64url_decode(c).has_value());
  // Device, purpose and time are the same as before, so the difference must come from the
  // challenge's own random part.
  EXPECT_NE(challenges.issue(1, Purpose::registration(), kNow), c);

  EXPECT_NO_THROW(challenges.take(c, 1, Purpose::registration(), kNow));
  EXPECT_EQ(error_of([&] { challenges.take(c, 1, Purpose::registration(), kNow); }),
            "that confirmation is unknown or already used");

  const struct {
    std::int64_t device;
    Purpose purpose;
  } others[] = {
      {2, Purpose::registration()},
      {1, kApprove},
  };
  // Each round issues a fresh challenge to device 1 for registration, then takes it with one thing
  // wrong: first the device, then the purpose.
  for (const auto& o : others) {
    const std::string r = challenges.issue(1, Purpose::registration(), kNow);
    EXPECT_EQ(error_of([&] { challenges.take(r, o.device, o.purpose, kNow); }),
              "that confirmation was for something else");
    // Spent even though the checks failed.
    EXPECT_EQ(error_of([&] { challenges.take(r, 1, Purpose::registration(), kNow); }),
              "that confirmation is unknown or already used");
  }
  // One part differs in each: the action, the text by a single letter, or the number. Binding the
  // text means an approval can't be moved to a message with other wording.
  for (const Purpose& other : {Purpose::answer_to(7, "deny", "send the email"),
                               Purpose::answer_to(7, "approve", "send the mail"),
                               Purpose::answer_to(8, "approve", "send the email")}) {
    const std::string a = challenges.issue(1, kApprove, kNow);
    EXPECT_EQ(error_of([&] { challenges.take(a, 1, other, kNow); }),
              "that confirmation was for something else");
  }
  const std::string a = challenges.issue(1, kApprove, kNow);
  // A Purpose built anew from equal parts passes, so purposes are compared by value.
  EXPECT_NO_THROW(challenges.take(a, 1, Purpose::answer_to(7, "approve", "send the email"), kNow));
}

TEST(Challenges, LiveFor120Seconds) {
  Challenges challenges;
  const std::string on_time = challenges.issue(1, Purpose::registration(), kNow);
  const std::string late = challenges.issue(1, Purpose::registration(), kNow);
  // The limit is inclusive: an age of 120 seconds passes and 121 is too old.
  EXPECT_NO_THROW(challenges.take(on_time, 1, Purpose::registration(), kNow + 120));
  EXPECT_EQ(error_of([&] { challenges.take(late, 1, Purpose::registration(), kNow + 121); }),
            "that confirmation expired; try again");

  // Issuing sweeps out what has expired.
  challenges.issue(1, Purpose::registration(), kNow);
  challenges.issue(2, Purpose::registration(), kNow + 100);
  // Two are left, so the failed take above removed the expired challenge. At an age of 100 seconds
  // here, it would have escaped the sweep and made the count three.
  EXPECT_EQ(challenges.size(), 2u);
  challenges.issue(3, Purpose::registration(), kNow + 121);
  // The challenge from kNow is now 121 seconds old and goes; the one from kNow + 100 stays and the
  // new one joins it, which makes two again.
  EXPECT_EQ(challenges.size(), 2u);
}

TEST(Challenges, OnlyOneOfTwoConcurrentTakesPasses) {
  Challenges challenges;
  // A race may not show in one attempt, hence the rounds. Four threads share each challenge, so
  // finding it and removing it must be one indivisible step; otherwise two threads could both find
  // it.
  for (int round = 0; round < 50; ++round) {
    const std::string c = challenges.issue(1, kApprove, kNow);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // The losing threads throw. The error has to be caught inside the thread, because an
        // exception that leaves a thread's function ends the program.
        try {
          challenges.take(c, 1, kApprove, kNow);
          ++passed;
        } catch (const Error&) {
        }
      });
    }
    // The threads hold references to c and passed, so they must finish before the count is read
    // and before both go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1);
  }
}

TEST(Records, ReadFromObjectsOrArrays) {
  // Objects are read by member name and may carry extra members; arrays are read by position and
  // must have exactly the right length. A record that doesn't fit gives an empty result, not an
  // error.
  auto reg = Registration::from_json(
      Json{{"credential_id", "a"}, {"client_data_json", "b"}, {"attestation_object", "c"},
           {"extra", 1}});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->attestation_object, "c");
  auto as_array = Assertion::from_json(Json::array({"a", "b", "c", "d"}));
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->signature, "d");
  EXPECT_TRUE(AppKeyRegistration::from_json(Json::array({"k", "c", "s"})));
  EXPECT_TRUE(AppKeyAssertion::from_json(Json{{"challenge", "c"}, {"signature", "s"}}));

  // Refused here: a missing member, a member that isn't a string, an array one too short, an array
  // one too long, a bare string, and null.
  EXPECT_FALSE(Registration::from_json(Json{{"credential_id", "a"}, {"client_data_json", "b"}}));
  EXPECT_FALSE(Registration::from_json(
      Json{{"credential_id", 1}, {"client_data_json", "b"}, {"attestation_object", "c"}}));
  EXPECT_FALSE(Assertion::from_json(Json::array({"a", "b", "c"})));
  EXPECT_FALSE(AppKeyAssertion::from_json(Json::array({"c", "s", "x"})));
  EXPECT_FALSE(AppKeyAssertion::from_json(Json("c")));
  EXPECT_FALSE(AppKeyAssertion::from_json(Json()));
}

TEST(Passkey, RegistersAndConfirmsWithASoftwareAuthenticator) {
  const Rp rp = Rp::from_public_url("https://mac.example.net:8443");
  Authenticator phone(rp.id);
  Challenges challenges;

  std::string c = challenges.issue(3, Purpose::registration(), kNow);
  // The 4 is the signature counter the authenticator reports; it becomes the stored starting value
  // checked below.
  Registration reg = phone.make(rp, c, 4);
  reg.credential_id += "==";  // padding is tolerated
  const Passkey key = register_passkey(challenges, rp, 3, reg, kNow + 10);
  // The id is stored without the padding added above, so padded and unpadded spellings end up as
  // one stored form.
  EXPECT_EQ(key.credential_id, b64(phone.id));
  EXPECT_EQ(key.public_key, b64(phone.point));
  EXPECT_EQ(key.rp, "mac.example.net");
  EXPECT_EQ(key.counter, 4u);

  c = challenges.issue(3, kApprove, kNow);
  // confirm returns the new counter and leaves the const key at 4, so storing the value falls to
  // the caller. The calls below are therefore still measured against 4, not 5.
  EXPECT_EQ(confirm(challenges, rp, 3, kApprove, key, phone.get(rp, c, 5), kNow + 10), 5u);
  // The challenge was spent.
  EXPECT_EQ(error_of([&] { confirm(challenges, rp, 3, kApprove, key, phone.get(rp, c, 6), kNow); }),
            "that confirmation is unknown or already used");

  // A high-S signature verifies after normalisation.
  c = challenges.issue(3, kApprove, kNow);
  // The last argument asks for the signature with n - s in place of s. Its counter, 9, is above
  // the stored 4, so the counter rule doesn't interfere.
  const Assertion high = phone.get(Authenticator::client_data("webauthn.get", c, rp.origin), 9, true);
  EXPECT_EQ(confirm(challenges, rp, 3, kApprove, key, high, kNow), 9u);
}

TEST(Passkey, CounterRule) {
  const Rp rp = Rp::from_public_url("https://mac.example.net");
  Authenticator phone(rp.id);
  Passkey key{b64(phone.id), b64(phone.point), rp.id, 0};
  // The counter sent must be greater than the one stored, except that 0 after 0 passes, as from an
  // authenticator that doesn't count. Falling from 5 back to 0 is refused. The rows with
  // 4294967295 need an unsigned comparison: as a signed 32-bit number it would be -1 and both
  // would come out the other way.
  const struct {
    std::uint32_t stored, sent;
    bool ok;
  } cases[] = {{0, 0, true}, {0, 1, true}, {5, 6, true}, {5, 5, false}, {5, 0, false},
               {4294967295u, 0, false}, {1, 4294967295u, true}};
  for (const auto& c : cases) {
    key.counter = c.stored;
    const std::string got = error_of([&] { verify_assertion(rp, "ch", key, phone.get(rp, "ch", c.sent)); });
    EXPECT_EQ(got, c.ok ? "(no error)" : "this passkey's counter went backwards; it may have been cloned")
        << c.stored << " -> " << c.sent;
  }
}

TEST(Passkey, ClientDataChecks) {
  const Rp rp = Rp::from_public_url("https://mac.example.net");
  // Type, site and challenge are held fixed, so only the client data text can change the outcome.
  const auto check = [&](const std::string& text) {
    return error_of([&] { check_client_data(text, "webauthn.get", rp, "ch"); });
  };
  // Starts from valid client data and changes a single member, so each failure has one cause.
  const auto with = [](const char* member, Json value) {
    Json data = Authenticator::client_data("webauthn.get", "ch", "https://mac.example.net");
    if (value.is_discarded()) {
      data.erase(member);
    } else {
      data[member] = std::move(value);
    }
    return tolvet::json::dump(data);
  };
  // A discarded value stands for "remove this member". Null wouldn't do, as it is a real JSON
  // value that a response could carry.
  const Json gone = Json(Json::value_t::discarded);
  EXPECT_EQ(check(with("crossOrigin", false)), "(no error)");
  EXPECT_EQ(check(with("crossOrigin", gone)), "(no error)");
  // The refusal is tied to the JSON boolean true, tested further down; the string "true" doesn't
  // count as it.
  EXPECT_EQ(check(with("crossOrigin", "true")), "(no error)");
  const std::string ok = with("crossOrigin", false);
  // The hash is taken over the exact text received, because the authenticator signs over the hash
  // of those bytes. Parsing and writing the JSON again could change spacing or order and break the
  // signature check.
  EXPECT_EQ(check_client_data(ok, "webauthn.get", rp, "ch"), crypto::sha256(ok));

  EXPECT_EQ(check("{not json"), "client data isn't JSON");
  // Valid JSON that isn't an object is treated as having no type, so it gets the type error and
  // not the JSON one.
  EXPECT_EQ(check("[1,2]"), "wrong kind of WebAuthn response");
  EXPECT_EQ(check(with("type", "webauthn.create")), "wrong kind of WebAuthn response");
  EXPECT_EQ(check(with("type", gone)), "wrong kind of WebAuthn response");
  EXPECT_EQ(check(with("challenge", "other")), "the response answers a different challenge");
  // A challenge that isn't a string counts as a mismatch and raises no separate type error.
  EXPECT_EQ(check(with("challenge", 5)), "the response answers a different challenge");
  EXPECT_EQ(check(with("origin", "https://evil.example")),
            "Face ID was used from https://evil.example but this Mac expects https://mac.example.net");
  // An origin that isn't a string can't be quoted in the message, so a question mark takes its
  // place.
  EXPECT_EQ(check(with("origin", 443)),
            "Face ID was used from ? but this Mac expects https://mac.example.net");
  EXPECT_EQ(check(with("crossOrigin", true)), "cross-origin WebAuthn isn't accepted");

  // client_challenge reads before anything is spent.
  EXPECT_EQ(client_challenge(b64(ok)), "ch");
  // White space around the text and padding at its end are tolerated.
  EXPECT_EQ(error_of([&] { client_challenge(" " + b64(ok) + "==\n"); }), "(no error)");
  EXPECT_EQ(error_of([&] { client_challenge(b64(R"({"challenge":5})")); }),
            "client data has no challenge");
  EXPECT_EQ(error_of([&] { client_challenge(b64("[]")); }), "client data has no challenge");
  // The plus sign belongs to the standard base64 alphabet, not to the URL-safe one.
  EXPECT_EQ(error_of([&] { client_challenge("a+b"); }), "client data isn't base64url");
  EXPECT_NE(error_of([&] { client_challenge(b64("{oops")); }), "(no error)");
}

TEST(Passkey, RegistrationRefusals) {
  const Rp rp = Rp::from_public_url("https://mac.example.net");
  Authenticator phone(rp.id);
  Challenges challenges;
  const auto verify = [&](const Registration& reg) {
    return error_of([&] { verify_registration(rp, "ch", reg); });
  };
  const Json data = Authenticator::client_data("webauthn.create", "ch", rp.origin);
  // Good client data lets the cases below get past the client data checks and fail on the
  // attestation.
  const std::string good_client = b64(tolvet::json::dump(data));

  EXPECT_EQ(verify(phone.make(rp, "ch")), "(no error)");
  // The next three lack usable authenticator data in different ways: the member is absent, it is a
  // text string instead of bytes, or the whole attestation is an array and not a map. All share
  // one message.
  EXPECT_EQ(verify({b64(phone.id), good_client, b64(w::map({{w::text("fmt"), w::text("none")}}))}),
            "attestation has no authenticator data");
  EXPECT_EQ(verify({b64(phone.id), good_client,
                    b64(w::map({{w::text("authData"), w::text("not bytes")}}))}),
            "attestation has no authenticator data");
  EXPECT_EQ(verify({b64(phone.id), good_client, b64(w::array({}))}),
            "attestation has no authenticator data");
  // Here the authenticator data is present but carries no attested credential.
  EXPECT_EQ(verify({b64(phone.id), good_client,
                    b64(w::map({{w::text("authData"), w::bytes(phone.auth_data(0, 0, {}))}}))}),
            "the authenticator didn't return a credential");
  // The id claimed beside the attestation has to equal the id inside the authenticator data;
  // otherwise a key could be filed under another credential's id.
  EXPECT_EQ(verify({b64("other-id"), good_client, phone.make(rp, "ch").attestation_object}),
            "credential id doesn't match the authenticator data");
  // The point is the phone's own good one, so the refusal comes from how the key is described, not
  // from its coordinates.
  EXPECT_EQ(verify({b64(phone.id), good_client, b64(phone.attestation(0, w::cose_key(phone.point, 7)))}),
            "only ES256 (P-256) passkeys are supported");
  EXPECT_EQ(verify({b64(phone.id), "%%", phone.make(rp, "ch").attestation_object}),
            "client data isn't base64url");
  EXPECT_EQ(verify({b64(phone.id), good_client, "a=b"}), "attestation isn't base64url");
  // Client data made for signing in can't be used to register, even with the right challenge and
  // origin.
  EXPECT_EQ(verify(phone.make(Authenticator::client_data("webauthn.get", "ch", rp.origin))),
            "wrong kind of WebAuthn response");

  Authenticator no_uv(rp.id);
  // 0x01 is the user-present flag alone. The user-verified flag, 0x04, is missing, so a mere touch
  // doesn't count as Face ID.
  no_uv.flags = 0x01;
  EXPECT_EQ(verify(no_uv.make(rp, "ch")), "Face ID (or the device passcode) has to confirm this");
  // Authenticator data starts with the SHA-256 of the site's id. This one hashes mac.example.org,
  // while the origin in the client data is still the expected one.
  Authenticator other_site("mac.example.org");
  EXPECT_EQ(verify(other_site.make(rp, "ch")),
            "the passkey belongs to a different site than mac.example.net");

  // Through register_passkey: unreadable client data fails before any challenge is spent.
  const std::string c = challenges.issue(1, Purpose::registration(), kNow);
  EXPECT_NE(error_of([&] {
              register_passkey(challenges, rp, 1, {b64(phone.id), b64("{nope"), "AA"}, kNow);
            }),
            "(no error)");
  EXPECT_EQ(error_of([&] {
              register_passkey(challenges, rp, 1, {b64(phone.id), b64("{}"), "AA"}, kNow);
            }),
            "client data has no challenge");
  // Both failures came before the challenge could be looked up, so c is still waiting and is used
  // at the end.
  EXPECT_EQ(challenges.size(), 1u);
  // A registration answering an answer challenge is refused, and the challenge is spent.
  const std::string a = challenges.issue(1, kApprove, kNow);
  EXPECT_EQ(error_of([&] { register_passkey(challenges, rp, 1, phone.make(rp, a), kNow); }),
            "that confirmation was for something else");
  EXPECT_EQ(error_of([&] { register_passkey(challenges, rp, 1, phone.make(rp, a), kNow); }),
            "that confirmation is unknown or already used");
  // c was issued first and outlived the refusals above, so spending one challenge leaves the
  // others alone.
  EXPECT_NO_THROW(register_passkey(challenges, rp, 1, phone.make(rp, c), kNow));
}

TEST(Passkey, AssertionRefusals) {
  const Rp rp = Rp::from_public_url("https://mac.example.net");
  Authenticator phone(rp.id);
  const Passkey key{b64(phone.id), b64(phone.point), rp.id, 3};
  // An empty Rp as the last argument means the usual site; just the case of the moved address
  // passes another.
  const auto verify = [&](const Passkey& stored, const Assertion& a, const Rp& at = Rp()) {
    return error_of([&] { verify_assertion(at.id.empty() ? rp : at, "ch", stored, a); });
  };
  // The counter 4 is above the stored 3, so the counter rule stays satisfied. The cases below copy
  // this response and damage one field each.
  const Assertion good = phone.get(rp, "ch", 4);
  EXPECT_EQ(verify(key, good), "(no error)");

  // The address moved since setup: refused before any signature is looked at.
  const Rp moved = Rp::from_public_url("https://new.example.net");
  EXPECT_EQ(verify(key, good, moved),
            "this phone's Face ID was set up for mac.example.net; on the Mac, allow Face ID setup again");
  Assertion a = good;
  a.credential_id = b64("someone else");
  EXPECT_EQ(verify(key, a), "that isn't this phone's passkey");
  a = good;
  a.credential_id += "=";
  // The id is compared after its padding is dropped, as at registration.
  EXPECT_EQ(verify(key, a), "(no error)");
  a = good;
  a.authenticator_data = "!";
  EXPECT_EQ(verify(key, a), "authenticator data isn't base64url");
  a = good;
  a.signature = "*";
  EXPECT_EQ(verify(key, a), "signature isn't base64url");
  a = good;
  a.signature = b64("not der");
  EXPECT_EQ(verify(key, a), "the signature is malformed");
  a = good;
  // This signature is genuine, but it was made over authenticator data with counter 5 and is
  // attached to data with counter 4.
  a.signature = phone.get(rp, "ch", 5).signature;  // signs other data
  EXPECT_EQ(verify(key, a), "the Face ID signature didn't verify");
  // The impostor has the right credential id but its own key pair. The id is just a label; the
  // stored public key decides.
  Authenticator impostor(rp.id);
  impostor.id = phone.id;
  EXPECT_EQ(verify(key, impostor.get(rp, "ch", 4)), "the Face ID signature didn't verify");
  EXPECT_EQ(verify(key, phone.get(rp, "other", 4)), "the response answers a different challenge");

  Passkey damaged = key;
  // The length and the 0x04 prefix are right, but the coordinates aren't on the curve, so decoding
  // the text alone wouldn't reveal the damage.
  damaged.public_key = b64("\x04" + std::string(64, '\x01'));
  EXPECT_EQ(verify(damaged, good), "the stored key is damaged");
  damaged.public_key = "!!";
  EXPECT_EQ(verify(damaged, good), "stored key isn't base64url");
  // A compressed stored point is read as well.
  Passkey compressed = key;
  std::string c = phone.point.substr(0, 33);
  // Byte 64 is the last of Y. Its lowest bit picks the prefix: 0x02 for even, 0x03 for odd.
  c[0] = (phone.point[64] & 1) ? 0x03 : 0x02;
  compressed.public_key = b64(c);
  EXPECT_EQ(verify(compressed, good), "(no error)");

  Authenticator no_uv(rp.id);
  // Scalar and id are copied so that the signature and the credential match and the missing
  // user-verified flag is the one thing wrong.
  no_uv.scalar = phone.scalar;
  no_uv.id = phone.id;
  no_uv.flags = 0x01;
  EXPECT_EQ(verify(key, no_uv.get(rp, "ch", 4)), "Face ID (or the device passcode) has to confirm this");
}

TEST(AppKey, RegistersAndConfirms) {
  Challenges challenges;
  const AppKey app;
  std::string c = challenges.issue(4, Purpose::registration(), kNow);
  const Passkey key =
      register_app_key(challenges, 4, {b64(app.point), c, app.sign("register", c)}, kNow);
  // An app key brings no credential id, so one is derived: "app-" and the first 16 characters of
  // the encoded SHA-256 of its point, 20 characters in all. The same key therefore gets the same
  // id each time.
  EXPECT_EQ(key.credential_id, "app-" + b64(crypto::sha256(app.point)).substr(0, 16));
  EXPECT_EQ(key.credential_id.size(), 20u);
  EXPECT_EQ(key.public_key, b64(app.point));
  // A fixed marker takes the place of a host name. confirm_app_key goes by it to tell an app key
  // from a passkey made in Safari.
  EXPECT_EQ(key.rp, "wendle-iphone-app");
  EXPECT_EQ(key.counter, 0u);

  c = challenges.issue(4, kApprove, kNow);
  EXPECT_NO_THROW(confirm_app_key(challenges, 4, kApprove, key, {c, app.sign("approve", c)}, kNow));

  // Signed for the wrong action, either way round.
  c = challenges.issue(4, kApprove, kNow);
  EXPECT_EQ(error_of([&] {
              confirm_app_key(challenges, 4, kApprove, key, {c, app.sign("register", c)}, kNow);
            }),
            "the Face ID signature didn't verify");
  c = challenges.issue(4, Purpose::registration(), kNow);
  EXPECT_EQ(error_of([&] {
              register_app_key(challenges, 4, {b64(app.point), c, app.sign("approve", c)}, kNow);
            }),
            "the Face ID signature didn't verify");
}

TEST(AppKey, Refusals) {
  Challenges challenges;
  const AppKey app;
  // Each call gets a fresh challenge and, unless a signature is given, a correct one, so the
  // public key is the one thing wrong.
  const auto reg = [&](const std::string& public_key, const std::string& signature = "") {
    const std::string c = challenges.issue(4, Purpose::registration(), kNow);
    return error_of([&] {
      register_app_key(challenges, 4, {public_key, c, signature.empty() ? app.sign("register", c) : signature},
                       kNow);
    });
  };
  std::string compressed = app.point.substr(0, 33);
  compressed[0] = (app.point[64] & 1) ? 0x03 : 0x02;
  // Full length but the prefix of a compressed point: checking the length alone would let it
  // through to the next step.
  std::string as_02 = app.point;
  as_02[0] = 0x02;
  const std::string uncompressed_only = "the phone's Face ID key should be an uncompressed P-256 point";
  // Stricter than for a stored passkey, where the compressed form is read.
  EXPECT_EQ(reg(b64(compressed)), uncompressed_only);
  EXPECT_EQ(reg(b64(as_02)), uncompressed_only);
  EXPECT_EQ(reg(b64(app.point.substr(0, 64))), uncompressed_only);
  EXPECT_EQ(reg("#"), "public key isn't base64url");
  // Prefix and length pass here, so a second check, whether the point is on the curve, has to
  // refuse it.
  EXPECT_EQ(reg(b64("\x04" + std::string(64, '\x07'))), "the phone's Face ID key isn't a P-256 key");
  EXPECT_EQ(reg(b64(app.point), b64("junk")), "the signature is malformed");

  // A passkey made in Safari cannot confirm through the app, before any challenge is spent.
  const std::string c = challenges.issue(4, kApprove, kNow);
  // It holds the app's own public key, so the signature would verify; the site name alone causes
  // the refusal.
  const Passkey safari{"abc", b64(app.point), "mac.example.net", 3};
  EXPECT_EQ(error_of([&] {
              confirm_app_key(challenges, 4, kApprove, safari, {c, app.sign("approve", c)}, kNow);
            }),
            "this phone's Face ID was set up in Safari; approve from there, or set it up again in the app");
  const Passkey key{"app-x", b64(app.point), "wendle-iphone-app", 0};
  // The same challenge succeeds with the app key, which shows that the refusal above left it
  // unspent.
  EXPECT_NO_THROW(confirm_app_key(challenges, 4, kApprove, key, {c, app.sign("approve", c)}, kNow));
  EXPECT_EQ(error_of([&] {
              confirm_app_key(challenges, 4, kApprove, key, {c, app.sign("approve", c)}, kNow);
            }),
            "that confirmation is unknown or already used");
  Passkey damaged = key;
  // 65 bytes of 0x04 have the right length and prefix yet name no point on the curve.
  damaged.public_key = b64(std::string(65, '\x04'));
  const std::string d = challenges.issue(4, kApprove, kNow);
  EXPECT_EQ(error_of([&] {
              confirm_app_key(challenges, 4, kApprove, damaged, {d, app.sign("approve", d)}, kNow);
            }),
            "the phone's Face ID key isn't a P-256 key");
}

TEST(Challenges, AreBoundedInNumber) {
  // Issuing without end keeps at most 1024 waiting; the newest ones stay usable.
  Challenges challenges;
  std::vector<std::string> issued;
  // The first one ends earliest, so it is the first to make room.
  for (int i = 0; i < 1100; ++i) issued.push_back(challenges.issue(1, Purpose::registration(), i == 0 ? kNow - 1 : kNow));
  // Of 1100 issued, 76 had to go. Apart from the first, all end in the same second, so which
  // others were dropped isn't asserted.
  EXPECT_EQ(challenges.size(), 1024u);
  EXPECT_NO_THROW(challenges.take(issued.back(), 1, Purpose::registration(), kNow));
  // The first challenge is one second old and far from expired, so it was removed to make room and
  // not for its age.
  EXPECT_EQ(error_of([&] { challenges.take(issued.front(), 1, Purpose::registration(), kNow); }),
            "that confirmation is unknown or already used");
}

TEST(Passkey, OversizedFieldsAreRefusedBeforeDecoding) {
  const Rp rp = Rp::from_public_url("https://mac.example.net");
  // One character over the bound of 65536. "A" is valid base64url, so length is the sole reason to
  // refuse it.
  const std::string huge(64 * 1024 + 1, 'A');
  EXPECT_EQ(error_of([&] { client_challenge(huge); }), "client data is too large");
  Registration reg;
  // Both fields are too large; the message shows that client data is measured first.
  reg.client_data_json = huge;
  reg.attestation_object = huge;
  EXPECT_EQ(error_of([&] { verify_registration(rp, "ch", reg); }), "client data is too large");
  // Right at the bound a field is still read (and here refused for what it holds).
  EXPECT_NE(error_of([&] { client_challenge(std::string(64 * 1024, 'A')); }), "client data is too large");
}
