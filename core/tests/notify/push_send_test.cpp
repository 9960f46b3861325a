/*
 * Sends notices through push_to to a fake push service and a fake relay, and checks what arrives,
 * what is counted and which subscriptions survive. The helpers register devices in the engine's
 * database, and the targets are read back from there. Browsers get one encrypted message each,
 * while phone apps go together in one relay request. push_to returns how many were accepted,
 * clears subscriptions reported gone, and throws when something failed and nothing was accepted.
 * Answers other than the usual success must be scripted before the send.
 */
#include "notify/send.hpp"

#include "crypto/push.hpp"
#include "event_drain.hpp"
#include "push_home.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace tolvet;
using namespace tolvet::testing;
using notify::push_to;
using notify::test_notice;

namespace {

// Gives the error's text, or a fixed marker when the send succeeds, so a missing error shows up as
// a plain mismatch.
std::string error_of_send(Tolvet& t, const std::vector<PushTarget>& targets) {
  try {
    push_to(t, targets, test_notice());
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

class PushSend : public PushHomeTest {
 protected:
  // Reads the database on each call, so a test sees subscriptions it has changed, or an earlier
  // send has cleared, only by calling this again.
  std::vector<PushTarget> targets() { return engine().db()->push_targets(); }
};

TEST_F(PushSend, WebPushSendsEncryptedSignedMessages) {
  browser("ada");
  browser("bo");
  // Taken before the send, so that the expiry checked below can be bracketed from both sides.
  const std::int64_t before = std::time(nullptr);
  EXPECT_EQ(push_to(engine(), targets(), test_notice()), 2);

  const auto got = push.deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "ada");
  EXPECT_EQ(got[1].name, "bo");
  for (const auto& d : got) {
    EXPECT_EQ(d.headers.at("ttl"), "86400");
    EXPECT_EQ(d.headers.at("urgency"), "high");
    EXPECT_EQ(d.headers.at("content-encoding"), "aes128gcm");
    EXPECT_EQ(d.headers.at("content-type"), "application/octet-stream");
    // The byte 2 ends the last record of an aes128gcm message; it is part of the encrypted text,
    // not of the notice.
    EXPECT_EQ(d.plaintext, notify::payload_text(test_notice()) + "\x02");
    // The 103 bytes are an 86-byte header (16 salt, 4 record size, 1 key length, 65 public key),
    // the closing byte and a 16-byte tag.
    EXPECT_EQ(d.body.size(), notify::payload_text(test_notice()).size() + 103);
    EXPECT_TRUE(d.vapid_ok);
    EXPECT_EQ(d.vapid_key, notify::public_key(engine()));
    // The signature is made out to the push service's origin, not to the full endpoint.
    EXPECT_EQ(d.audience, push.origin());
    EXPECT_EQ(d.subject, notify::kContact);
    // The signed token lasts 43200 seconds, or 12 hours. The lower bound uses the time before the
    // send and the upper one the time now, so a slow run doesn't fail.
    EXPECT_GE(d.expires, before + 43200);
    EXPECT_LE(d.expires, std::time(nullptr) + 43200);
  }
}

TEST_F(PushSend, TheSubjectIsAnHttpsPhoneAddress) {
  browser("ada");
  write_settings(true, "https://mac.example.net");
  EXPECT_EQ(push_to(engine(), targets(), test_notice()), 1);
  EXPECT_EQ(push.deliveries().at(0).subject, "https://mac.example.net");
}

TEST_F(PushSend, GoneSubscriptionsAreClearedAndCountNothing) {
  const auto a = browser("ada"), b = browser("bo"), c = browser("cy");
  // 410 and 404 both mean that the subscription no longer exists, and both clear it.
  push.script("ada", 410);
  push.script("bo", 404);
  // Subscribed before the send, since the events to be counted are raised during it.
  auto rx = engine().subscribe();
  EXPECT_EQ(push_to(engine(), targets(), test_notice()), 1);
  EXPECT_FALSE(has_push(a));
  EXPECT_FALSE(has_push(b));
  EXPECT_TRUE(has_push(c));
  // One event for each cleared subscription, not one for the whole send.
  EXPECT_EQ(drain_types(rx), (std::vector<std::string>{"devices", "devices"}));

  // A gone subscription is no failure, even when nothing was sent.
  const auto d = browser("dee");
  push.script("dee", 410);
  const PushTarget last = targets().back();
  EXPECT_EQ(push_to(engine(), {last}, test_notice()), 0);
  EXPECT_FALSE(has_push(d));
}

TEST_F(PushSend, OneFailureIsWrittenOutAndTheOthersStillGo) {
  const auto a = browser("ada");
  browser("bo");
  push.script("ada", 500, std::string(300, 'e'));
  ::testing::internal::CaptureStderr();
  // The 500 for one device doesn't throw, because the other notice was accepted. It goes to stderr
  // instead, with the 300-character answer cut to 200 and marked.
  EXPECT_EQ(push_to(engine(), targets(), test_notice()), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[push] device " + std::to_string(a) + ": push service said 500: " + std::string(200, 'e') +
                     " \xE2\x80\xA6\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(push.deliveries().size(), 2u);
  // A server error says nothing about the subscription, so it is kept for the next send.
  EXPECT_TRUE(has_push(a));

  // With nothing accepted the send fails with the last failure.
  push.script("ada", 503, "busy");
  push.script("bo", 429, "");
  // Both devices fail, and the error thrown is the later 429, not the 503 before it.
  EXPECT_EQ(error_of_send(engine(), targets()), "push service said 429: ");
}

TEST_F(PushSend, KeysAreReadWithOrWithoutPadding) {
  FakeSubscription s = push.subscribe("ada");
  // The fake's keys come without padding. 65 key bytes make 87 characters and need one "=", and 16
  // secret bytes make 22 and need two.
  const std::int64_t id = phone("ada", PushSubscription{s.endpoint, s.p256dh + "=", s.auth + "=="});
  EXPECT_EQ(push_to(engine(), targets(), test_notice()), 1);

  // From here on each bad value fails before anything is sent, and the message names the field at
  // fault.
  engine().db()->device_set_push(id, PushSubscription{s.endpoint, "not*base64", s.auth});
  EXPECT_EQ(error_of_send(engine(), targets()), "p256dh: not URL-safe base64");
  engine().db()->device_set_push(id, PushSubscription{s.endpoint, s.p256dh, "#"});
  EXPECT_EQ(error_of_send(engine(), targets()), "auth: not URL-safe base64");
  // "AAAA" is valid base64 but decodes to three bytes, which can't be a P-256 key, so the message
  // differs from the one for bad text.
  engine().db()->device_set_push(id, PushSubscription{s.endpoint, "AAAA", s.auth});
  EXPECT_EQ(error_of_send(engine(), targets()), "bad p256dh key");
  // Only the first send, with good keys, reached the service.
  EXPECT_EQ(push.deliveries().size(), 1u);
}

TEST_F(PushSend, APayloadTooLongForOneMessageIsNotSent) {
  browser("ada");
  notify::Payload big = test_notice();
  // The body alone fills the limit, so the JSON around it takes the payload over.
  big.body = std::string(notify::kPayloadMax, 'x');
  try {
    push_to(engine(), targets(), big);
    ADD_FAILURE() << "sent";
  } catch (const Error& e) {
    EXPECT_TRUE(e.text().starts_with("the notice is too long for one push message")) << e.text();
  }
  EXPECT_TRUE(push.deliveries().empty());
  // Takes off exactly what the payload has too much: if the JSON around the body took 90 bytes,
  // the body would lose 90. This works because each "x" is one byte in JSON.
  big.body.resize(notify::kPayloadMax - (notify::payload_text(big).size() - notify::kPayloadMax));
  EXPECT_EQ(notify::payload_text(big).size(), notify::kPayloadMax);
  EXPECT_EQ(push_to(engine(), targets(), big), 1);
  // A full payload plus the 103 bytes of encryption gives 4096, so kPayloadMax is 3993.
  EXPECT_EQ(push.deliveries().at(0).body.size(), 4096u);
  EXPECT_EQ(push.deliveries().at(0).plaintext, notify::payload_text(big) + "\x02");
}

TEST_F(PushSend, RelayCarriesThePhoneAppsNotice) {
  const std::string t1(64, 'a'), t2(64, 'b');
  app("ada", t1);
  // The last argument registers a sandbox token, which comes back as "sandbox":true in the
  // request.
  app("bo", t2, true);
  EXPECT_EQ(push_to(engine(), targets(), test_notice()), 2);
  const auto sent = cloud.requests("POST /v1/push");
  // Both phones share one request, though the send counts 2.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer secret-9");
  // The relay gets the notice as readable fields, and here a missing group is written as null,
  // unlike in the Web Push payload.
  EXPECT_EQ(sent[0].json(), json::parse(R"({"to":[{"token":")" + t1 + R"(","sandbox":false},{"token":")" + t2 +
                                        R"(","sandbox":true}],"title":"Wendle","body":"Notifications work. )"
                                        R"(Petitions will arrive here.","url":"/?panel=petitions",)"
                                        R"("tag":"tolvet-test","group":null})"));
  EXPECT_TRUE(push.deliveries().empty());
}

TEST_F(PushSend, RelayClearsOnlyTokensItNamesExactly) {
  // Two tokens end in "bc", and the relay's answer lists "bc" as gone. Matching by ending would
  // clear both; only the one named in full may go. The 5 in the list is no text and is passed
  // over.
  const std::string t1 = std::string(62, 'a') + "bc", t2 = std::string(62, 'c') + "bc", t3(64, 'd');
  const auto a = app("ada", t1), b = app("bo", t2), c = app("cy", t3);
  cloud.script("POST /v1/push", 200, R"({"sent":1,"gone":["bc","",")" + t2 + R"(",5]})");
  auto rx = engine().subscribe();
  // The count comes from the relay's "sent", not from the number of tokens in the request.
  EXPECT_EQ(push_to(engine(), targets(), test_notice()), 1);
  EXPECT_TRUE(has_push(a));
  EXPECT_FALSE(has_push(b));
  EXPECT_TRUE(has_push(c));
  EXPECT_EQ(drain_types(rx), (std::vector<std::string>{"devices"}));
}

TEST_F(PushSend, RelayRepliesAndRefusals) {
  const auto a = app("ada", std::string(64, 'a'));
  struct Case {
    int status;
    std::string body;
    std::string outcome;  // the count, or the error
  };
  // With status 200 a count that is missing, negative or not whole reads as 0 and is no failure,
  // while 3 is taken as given although only one app is registered. With the other statuses here
  // the send throws, using the relay's error if it is text and "refused" otherwise.
  const std::vector<Case> cases = {
      {200, "not json", "0"},
      {200, R"({"sent":-1})", "0"},
      {200, R"({"sent":1.5})", "0"},
      {200, R"({"sent":3})", "3"},
      {500, R"({"error":"apns said no"})", "push relay: apns said no"},
      {503, "down", "push relay: refused"},
      {403, R"({"error":7})", "push relay: refused"},
  };
  for (const auto& c : cases) {
    cloud.script("POST /v1/push", c.status, c.body);
    std::string outcome;
    ::testing::internal::CaptureStderr();
    try {
      outcome = std::to_string(push_to(engine(), targets(), test_notice()));
    } catch (const Error& e) {
      outcome = e.text();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, c.outcome) << c.body;
    if (c.status != 200) {
      // The thrown text is also written to stderr, under a name for all phone apps, since the
      // relay request isn't tied to one device.
      EXPECT_EQ(err, "[push] iPhone app: " + c.outcome + "\n");
    }
  }
  // None of these answers names a token as gone, so the subscription outlives them all.
  EXPECT_TRUE(has_push(a));
}

TEST_F(PushSend, PhoneAppsNeedAPhoneAddress) {
  app("ada", std::string(64, 'a'));
  // Writes settings without a phone address; the send must then fail before it asks the relay.
  write_settings(false);
  EXPECT_EQ(error_of_send(engine(), targets()),
            "iPhone app notifications need a Wendle phone address (SETTINGS → Phones)");
  EXPECT_TRUE(cloud.requests("POST /v1/push").empty());

  // A Web Push failure goes before the relay's; any notice accepted makes the send a success.
  browser("bo");
  push.script("bo", 500, "no");
  EXPECT_EQ(error_of_send(engine(), targets()), "push service said 500: no");
  // The scripted 500 was used up by the send before, so this notice is accepted, and the phone
  // app's failure no longer makes the send throw.
  EXPECT_EQ(push_to(engine(), targets(), test_notice()), 1);
}

TEST_F(PushSend, RelayAndWebPushCountTogether) {
  app("ada", std::string(64, 'a'));
  browser("bo");
  browser("cy");
  // One phone through the relay and two browsers add up to 3.
  EXPECT_EQ(push_to(engine(), targets(), test_notice()), 3);
}

TEST_F(PushSend, AKeyThatCannotBeLoadedEndsTheSend) {
  browser("ada");
  // Replaces the stored key with text that can't be read as one. This concerns the whole send and
  // not a single device, so the error is thrown and nothing goes out.
  write_file(home() / "push-key", "padded=");
  try {
    push_to(engine(), targets(), test_notice());
    ADD_FAILURE() << "sent";
  } catch (const Error& e) {
    EXPECT_TRUE(e.text().starts_with("reading the push key")) << e.text();
  }
  EXPECT_TRUE(push.deliveries().empty());
}

// Without the test's widened address check, only public addresses are reached.
class PushSendDefault : public PushHomeTest {
 protected:
  // Done in the constructor, which gtest runs before SetUp. With no hook set, the built-in address
  // check applies.
  PushSendDefault() { options.hooks.push_reachable = nullptr; }
};

TEST_F(PushSendDefault, NeverReachesThisComputer) {
  const auto a = browser("ada");
  EXPECT_EQ(error_of_send(engine(), engine().db()->push_targets()),
            "couldn't reach " + push.origin() + ": 127.0.0.1 is not a public address");
  EXPECT_TRUE(push.deliveries().empty());
  // An address that is refused isn't a gone subscription, so it stays stored.
  EXPECT_TRUE(has_push(a));
}

}  // namespace
