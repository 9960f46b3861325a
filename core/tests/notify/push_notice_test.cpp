/*
 * Checks how a petition becomes the text of a push notice, and the settings and subscriptions that
 * go with sending one. The title comes from the petition's kind, agent and detail; the notice adds
 * the clipped ask, a tag, a group and a link, and is then written as JSON within a size limit.
 * Other tests cover quiet hours in local time, the reading of subscriptions sent by browsers and
 * phone apps, and what is derived from an endpoint. The quiet hours test changes the process's
 * time zone, so it must set it before asking.
 */
#include "notify/notice.hpp"
#include "notify/send.hpp"
#include "notify/subscription.hpp"

#include "base/error.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace tolvet;
using namespace tolvet::notify;
using tolvet::testing::ScopedEnv;

namespace {

// The fixed numbers come back in the results: id 42 in the tag "petition-42" and tolvet_id 3 in
// the group "village-3".
Petition petition(std::optional<std::string> agent, std::string kind, Json detail = Json::object()) {
  Petition p;
  p.id = 42;
  p.tolvet_id = 3;
  p.agent = std::move(agent);
  p.kind = std::move(kind);
  p.ask = "May I?";
  p.detail = std::move(detail);
  return p;
}

TEST(PetitionNotice, TitleFollowsTheKind) {
  struct Case {
    std::optional<std::string> agent;
    std::string kind;
    Json detail;
    std::string title;
  };
  // Agent names are written in capitals, accented letters included, and a petition without an
  // agent speaks as "The wendle". A detail that is missing or isn't text, such as the 7 below,
  // becomes "a service", and an unknown kind gets the general "needs you". The budget title names
  // no agent.
  const std::vector<Case> cases = {
      {"typewriter", "fault", {}, "TYPEWRITER hit a fault"},
      {"typewriter", "budget", {}, "Budget reached: everyone has stopped"},
      {"typewriter", "sandbox", {}, "TYPEWRITER wants to go beyond the sandbox"},
      {"typewriter", "question", {}, "A question from TYPEWRITER"},
      {"typewriter", "objection", {}, "TYPEWRITER objects"},
      {"mayor", "new_agent", {}, "MAYOR proposes a new cottage"},
      {"scout", "web_after_read", {{"read", "mail"}}, "SCOUT wants to go online after reading mail"},
      {"scout", "web_after_read", {{"read", 7}}, "SCOUT wants to go online after reading a service"},
      {"scout", "connector_write", {{"connector", "github"}}, "SCOUT wants to write to github"},
      {"scout", "connector_write", nullptr, "SCOUT wants to write to a service"},
      {"scout", "whatever", {}, "SCOUT needs you"},
      {std::nullopt, "question", {}, "A question from The wendle"},
      {std::nullopt, "fault", {}, "The wendle hit a fault"},
      {"élan-vital", "objection", {}, "ÉLAN-VITAL objects"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_for(petition(c.agent, c.kind, c.detail)), c.title) << c.kind;
}

TEST(PetitionNotice, NamesAndTextsInTheTitleAreClipped) {
  const std::string long_name(300, 'a');
  const std::string long_read(5000, 'r');
  // Name and detail are clipped separately, so a long name doesn't use up the room of what was
  // read. Each keeps kTitleTextMax characters, followed by a space and an ellipsis, which is three
  // bytes in UTF-8.
  const std::string t = title_for(petition(long_name, "web_after_read", {{"read", long_read}}));
  EXPECT_EQ(t, std::string(kTitleTextMax, 'A') + " \xE2\x80\xA6 wants to go online after reading " +
                   std::string(kTitleTextMax, 'r') + " \xE2\x80\xA6");
}

TEST(PetitionNotice, CarriesTheClippedAskTheTagAndTheGroup) {
  Petition p = petition("scout", "sandbox");
  // 170 characters are the most an ask may have and stay whole; one more, below, cuts it to 170
  // and adds the mark.
  p.ask = std::string(170, 'x');
  // With a task the group is named after it, here task-9. Without one, below, it falls back to the
  // petition's tolvet_id.
  Payload n = petition_notice(p, 9);
  EXPECT_EQ(n.body, p.ask);
  EXPECT_EQ(n.tag, "petition-42");
  EXPECT_EQ(n.group, "task-9");
  EXPECT_EQ(n.url, "/?panel=petitions");

  p.ask = std::string(171, 'x');
  n = petition_notice(p, std::nullopt);
  EXPECT_EQ(n.body, std::string(170, 'x') + " \xE2\x80\xA6");
  EXPECT_EQ(n.group, "village-3");
  // The JSON is compared as text, so the order of its keys is part of what is checked.
  EXPECT_EQ(payload_text(n), R"({"title":"SCOUT wants to go beyond the sandbox","body":")" + n.body +
                                 R"(","tag":"petition-42","group":"village-3","url":"/?panel=petitions"})");
}

TEST(PetitionNotice, TheTestNoticeHasNoGroup) {
  // A notice without a group leaves the key out of the JSON instead of writing null.
  EXPECT_EQ(payload_text(test_notice()),
            R"({"title":"Wendle","body":"Notifications work. Petitions will arrive here.","tag":"tolvet-test",)"
            R"("url":"/?panel=petitions"})");
}

TEST(PetitionNotice, TheLongestNoticeFitsOnePushMessage) {
  // Every character of the texts a control character, which JSON writes six bytes long.
  Petition p = petition(std::string(500, '\x01'), "connector_write", {{"connector", std::string(500, '\x02')}});
  p.ask = std::string(5000, '\x03');
  // Clipped to 170 characters, the ask alone still takes 170 x 6 = 1020 bytes here.
  EXPECT_LE(payload_text(petition_notice(p, 123456789)).size(), kPayloadMax);
  // The same bound for a long plain ask, with a four-byte character far behind the cut.
  p.ask = std::string(5000, 'a') + "\xF0\x9F\x8C\xBE";
  EXPECT_LE(payload_text(petition_notice(p, 1)).size(), kPayloadMax);
}

TEST(QuietHours, FollowTheLocalHour) {
  // The C library rereads TZ only on tzset, which therefore follows each change, also the one when
  // the inner scope below ends.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  Settings s;
  s.phone.quiet_hours = "22-7";
  auto at = [](int h, int m) {
    // 20000 whole days come first, so h and m are the UTC time of day.
    return clock::Time(std::chrono::hours(24 * 20000 + h) + std::chrono::minutes(m));
  };
  // The range runs past midnight: 23:30 and 6:59 lie inside, while 7:00 is already outside because
  // the end hour doesn't count.
  EXPECT_TRUE(quiet(s, at(23, 30)));
  EXPECT_TRUE(quiet(s, at(6, 59)));
  EXPECT_FALSE(quiet(s, at(7, 0)));
  EXPECT_FALSE(quiet(s, at(21, 59)));
  s.phone.quiet_hours = "";
  EXPECT_FALSE(quiet(s, at(23, 30)));
  {
    // Two hours east of UTC, 21:30 UTC is 23:30 local.
    ScopedEnv east("TZ", "EET-2");
    ::tzset();
    // A POSIX TZ offset is what must be added to local time to reach UTC, so EET-2 lies ahead of
    // UTC, not behind it.
    s.phone.quiet_hours = "22-7";
    EXPECT_TRUE(quiet(s, at(21, 30)));
  }
  ::tzset();
}

TEST(Subscription, StoresBrowsersAndPhoneAppsAndRefusesTheRest) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string sent;
    std::string endpoint;  // empty: refused with `refusal`
    std::string refusal;
  };
  // Only the JSON value true selects the apns-dev prefix; the text "true" does not. A token of 32
  // hex digits passes in either case, while 31 digits or a "g" are refused. An apns value that
  // isn't text is passed over, so the error is about the missing endpoint. The https prefix must
  // be in small letters.
  const std::vector<Case> cases = {
      {R"({"apns":")" + hex64 + R"(","sandbox":true})", "apns-dev:" + hex64, ""},
      {R"({"apns":")" + hex64 + R"(","sandbox":false})", "apns:" + hex64, ""},
      {R"({"apns":")" + hex64 + R"("})", "apns:" + hex64, ""},
      {R"({"apns":")" + hex64 + R"(","sandbox":"true"})", "apns:" + hex64, ""},
      {R"({"apns":"0123456789ABCDEFabcdef0123456789"})", "apns:0123456789ABCDEFabcdef0123456789", ""},
      {R"({"apns":"0123456789abcdef0123456789abcde"})", "", "that isn't an Apple device token"},
      {R"({"apns":"0123456789abcdef0123456789abcdeg"})", "", "that isn't an Apple device token"},
      {R"({"apns":""})", "", "that isn't an Apple device token"},
      {R"({"endpoint":"https://push.example/x","keys":{"p256dh":"P=","auth":"A"}})", "https://push.example/x", ""},
      {R"({"endpoint":"http://push.example/x","keys":{"p256dh":"P","auth":"A"}})", "", "push endpoints must be https"},
      {R"({"endpoint":"HTTPS://push.example/x","keys":{"p256dh":"P","auth":"A"}})", "", "push endpoints must be https"},
      {R"({"endpoint":5})", "", "subscription has no endpoint"},
      {R"(null)", "", "subscription has no endpoint"},
      {R"({"apns":7})", "", "subscription has no endpoint"},
      {R"({"endpoint":"https://p/x"})", "", "subscription has no p256dh key"},
      {R"({"endpoint":"https://p/x","keys":{"auth":"A"}})", "", "subscription has no p256dh key"},
      {R"({"endpoint":"https://p/x","keys":{"p256dh":"P","auth":null}})", "", "subscription has no auth secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    try {
      // A refusal that fails to come shows in the endpoint comparison, and an unwanted one in the
      // handler below.
      PushSubscription s = subscription_from(json::parse(c.sent));
      EXPECT_EQ(s.endpoint, c.endpoint);
      if (s.endpoint.starts_with("apns")) {
        EXPECT_EQ(s.p256dh, "");
        EXPECT_EQ(s.auth, "");
      } else {
        // Browser keys are stored as they were sent, with the padding sign still on.
        EXPECT_EQ(s.p256dh, "P=");
        EXPECT_EQ(s.auth, "A");
      }
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.refusal);
      EXPECT_TRUE(c.endpoint.empty());
    }
  }
}

TEST(AppTargets, TokenAndKindComeFromTheEndpoint) {
  EXPECT_EQ(app_token("apns-dev:abc"), "abc");
  EXPECT_EQ(app_token("apns:abc"), "abc");
  // A doubled prefix goes completely, so no part of it ends up in the token.
  EXPECT_EQ(app_token("apns:apns:abc"), "abc");
  EXPECT_TRUE(is_app_target(PushTarget{1, "apns:abc", "", ""}));
  // The start of the endpoint decides: "apns" in the path of a web address doesn't make it an app.
  EXPECT_FALSE(is_app_target(PushTarget{1, "https://push.example/apns", "p", "a"}));
  Settings s;
  EXPECT_EQ(subject(s), kContact);
  s.phone.public_url = "http://mac.example";
  // Only an https address replaces the built-in contact; a plain http one is passed over.
  EXPECT_EQ(subject(s), kContact);
  s.phone.public_url = "https://mac.example";
  EXPECT_EQ(subject(s), "https://mac.example");
}

}  // namespace
