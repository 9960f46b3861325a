/*
 * Checks how phones subscribe to notices and how those notices reach them, against scripted push
 * and cloud servers. The first fixture sends the push operations as requests and looks at the
 * stored targets and the deliveries. The other two install the notice hooks, so that filing a
 * petition is what starts a send. One runs the send inline, which lets a test look at the result
 * at once, and the other leaves it to a background thread and has to wait.
 */
#include "notify/hooks.hpp"
#include "notify/notice.hpp"
#include "notify/send.hpp"

#include "push_home.hpp"
#include "rpc_calls.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class PushRequests : public PushHomeTest {
 protected:
  // `more` is pasted in after the id, so it must bring its own leading comma. Without it,
  // with_device("push_test", 3) gives {"op":"push_test","device_id":3}.
  std::string with_device(const char* op, std::int64_t id, const std::string& more = "") {
    return std::string(R"({"op":")") + op + R"(","device_id":)" + std::to_string(id) + more + "}";
  }
};

TEST_F(PushRequests, KeyIsMadeOnceAndReadBack) {
  const Json a = call(engine(), R"({"op":"push_key"})");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a["key"].get<std::string>().size(), 87u);
  // An equal second answer shows that the key was kept and not made anew.
  EXPECT_EQ(call(engine(), R"({"op":"push_key"})"), a);
  // The key file may be read and written by its owner only.
  EXPECT_EQ(file_mode(home() / "push-key"), 0600u);
}

TEST_F(PushRequests, SubscribeStoresForTheCallingPhone) {
  const std::int64_t id = app("ada", std::string(64, 'a'));
  auto rx = engine().subscribe();
  EXPECT_EQ(refusal(engine(), R"({"op":"push_subscribe","subscription":{"apns":")" + std::string(64, 'b') + R"("}})"),
            "notifications are for paired phones; pair this browser first");
  EXPECT_EQ(refusal(engine(), with_device("push_subscribe", id, R"(,"subscription":{"endpoint":"http://x/y"})")),
            "push endpoints must be https");
  EXPECT_EQ(refusal(engine(), with_device("push_subscribe", id, R"(,"subscription":{"apns":"12"})")),
            "that isn't an Apple device token");
  // The three refused requests must not announce a change, and draining here also leaves the queue
  // empty for the count at the end.
  EXPECT_TRUE(drain_types(rx).empty());

  const std::string sub = R"({"endpoint":"https://push.example/e1","keys":{"p256dh":"P","auth":"A"},"expirationTime":null})";
  EXPECT_EQ(call(engine(), with_device("push_subscribe", id, R"(,"subscription":)" + sub)), Json::object());
  auto targets = engine().db()->push_targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].endpoint, "https://push.example/e1");
  EXPECT_EQ(targets[0].p256dh, "P");
  EXPECT_EQ(targets[0].auth, "A");
  // The second subscription takes the place of the first: the number of targets stays at one. With
  // "sandbox" true the token is stored behind "apns-dev:", and its capital letters are kept.
  EXPECT_EQ(call(engine(), with_device("push_subscribe", id,
                                       R"(,"subscription":{"apns":")" + std::string(64, 'C') + R"(","sandbox":true})")),
            Json::object());
  EXPECT_EQ(engine().db()->push_targets()[0].endpoint, "apns-dev:" + std::string(64, 'C'));
  // An unknown device changes nothing and is no error.
  EXPECT_EQ(call(engine(), with_device("push_subscribe", 999, R"(,"subscription":)" + sub)), Json::object());
  EXPECT_EQ(engine().db()->push_targets().size(), 1u);
  // Two stored subscriptions and the one for an unknown device make three events.
  EXPECT_EQ(drain_types(rx), (std::vector<std::string>{"devices", "devices", "devices"}));
}

TEST_F(PushRequests, UnsubscribeNeedsTheDevice) {
  const std::int64_t id = browser("ada");
  EXPECT_EQ(refusal(engine(), R"({"op":"push_unsubscribe"})"), "no device");
  // The refused request named no device, so ada's subscription has to be untouched.
  EXPECT_TRUE(has_push(id));
  auto rx = engine().subscribe();
  EXPECT_EQ(call(engine(), with_device("push_unsubscribe", id)), Json::object());
  EXPECT_FALSE(has_push(id));
  EXPECT_EQ(drain_types(rx), (std::vector<std::string>{"devices"}));
}

TEST_F(PushRequests, TestNoticeGoesToTheCallerOrToEveryPhone) {
  EXPECT_EQ(refusal(engine(), R"({"op":"push_test"})"), "no phone has notifications turned on");
  const std::int64_t a = browser("ada");
  browser("bo");
  // A paired device without a subscription. Naming it is refused even though two other phones
  // could be reached, so a request with a device does not fall back to the others.
  const std::int64_t quiet = engine().db()->device_add("cy", "hash-cy", false).id;
  EXPECT_EQ(refusal(engine(), with_device("push_test", quiet)), "no phone has notifications turned on");

  EXPECT_EQ(call(engine(), with_device("push_test", a)), (Json{{"sent", 1}}));
  ASSERT_EQ(push.deliveries().size(), 1u);
  EXPECT_EQ(push.deliveries()[0].name, "ada");
  // The decrypted text ends in the byte 2, which marks the last record of an encrypted push
  // message.
  EXPECT_EQ(push.deliveries()[0].plaintext, notify::payload_text(notify::test_notice()) + "\x02");
  // Without a device the notice goes to ada and bo; cy has no subscription and is not counted.
  EXPECT_EQ(call(engine(), R"({"op":"push_test"})"), (Json{{"sent", 2}}));

  // A gone subscription is no failure; the phone's notices are off afterwards.
  push.script("ada", 410);
  EXPECT_EQ(call(engine(), with_device("push_test", a)), (Json{{"sent", 0}}));
  EXPECT_FALSE(has_push(a));
  EXPECT_EQ(refusal(engine(), with_device("push_test", a)), "no phone has notifications turned on");
}

TEST_F(PushRequests, TestNoticeToThePhoneAppNeedsAPhoneAddress) {
  const std::int64_t a = app("ada", std::string(64, 'a'));
  write_settings(false);
  EXPECT_EQ(refusal(engine(), with_device("push_test", a)),
            "iPhone app notifications need a Wendle phone address (SETTINGS → Phones)");
  write_settings(true);
  EXPECT_EQ(call(engine(), with_device("push_test", a)), (Json{{"sent", 1}}));
  // Once the address is set, the app's notice is seen at the cloud as a push request, and a test
  // notice belongs to no group.
  EXPECT_TRUE(cloud.requests("POST /v1/push").at(0).json()["group"].is_null());
}

// New petitions reach the phones as notices, sent inline here.
class PetitionNotices : public PushHomeTest {
 protected:
  // `tz_` is set up before the body runs, and tzset() makes the C library read the new zone. Local
  // time is then UTC, so quiet hours can be compared with the hours given to at().
  PetitionNotices() : tz_("TZ", "UTC") {
    ::tzset();
    // Calls the send on the spot in place of starting a thread. Deliveries are therefore complete
    // when file_petition() returns, and `spawned` counts the sends that were started.
    notify::install(options.hooks, [this](std::function<void()> send) {
      ++spawned;
      send();
    });
  }
  ~PetitionNotices() override {
    // The hook holds `this` and writes to `spawned`, so the engine is stopped while the fixture's
    // members still exist.
    shut_down();
    ::tzset();
  }
  // A time on one fixed day: at(23, 30) is 20400 days, 23 hours and 30 minutes after the epoch.
  static clock::Time at(int hour, int minute) {
    return clock::Time(std::chrono::hours(24 * 20400 + hour) + std::chrono::minutes(minute));
  }
  void quiet_hours(const std::string& hours) {
    Settings s = engine().settings();
    s.phone.quiet_hours = hours;
    engine().save_settings(s);
  }
  // Reads the notice of delivery `i`. The closing record byte is cut off first, because it is not
  // part of the JSON. A missing delivery throws at at(), and a missing text throws in the parser.
  Json notice(std::size_t i) {
    const auto d = push.deliveries().at(i);
    std::string text = d.plaintext.value_or("");
    if (!text.empty()) text.pop_back();
    return json::parse(text);
  }

  int spawned = 0;

 private:
  ScopedEnv tz_;
};

TEST_F(PetitionNotices, ANewPetitionIsToldOutsideQuietHours) {
  browser("ada");
  const std::int64_t village = engine().current_tolvet();
  // The span runs over midnight: 23:30 falls inside it, and 7:00 is already outside, so the end
  // hour itself is not quiet.
  quiet_hours("22-7");
  {
    clock::Override now(at(23, 30));
    engine().file_petition(village, std::nullopt, "question", "Which way to the river?", Json::object());
  }
  // Quiet hours are checked before a send is started, so even the counter stays at zero.
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(push.deliveries().empty());

  Petition p;
  {
    clock::Override now(at(7, 0));
    p = engine().file_petition(village, std::nullopt, "question", std::string(200, 'q'), Json::object());
  }
  EXPECT_EQ(spawned, 1);
  ASSERT_EQ(push.deliveries().size(), 1u);
  // The 200 letters are cut to 170, followed by a space and an ellipsis, which is three bytes in
  // UTF-8.
  EXPECT_EQ(notice(0), (Json{{"title", "A question from The wendle"},
                              {"body", std::string(170, 'q') + " \xE2\x80\xA6"},
                              {"tag", "petition-" + std::to_string(p.id)},
                              {"group", "village-" + std::to_string(village)},
                              {"url", "/?panel=petitions"}}));
}

TEST_F(PetitionNotices, NothingIsSpawnedWithoutAPhone) {
  engine().file_petition(engine().current_tolvet(), std::nullopt, "fault", "x", Json::object());
  EXPECT_EQ(spawned, 0);
  // A phone that is paired but has no subscription counts as no phone here.
  engine().db()->device_add("cy", "hash-cy", false);
  engine().file_petition(engine().current_tolvet(), std::nullopt, "fault", "x", Json::object());
  EXPECT_EQ(spawned, 0);
}

TEST_F(PetitionNotices, AFailedSendDoesNotDisturbTheFiling) {
  browser("ada");
  push.script("ada", 500, "down");
  ::testing::internal::CaptureStderr();
  Petition p = engine().file_petition(engine().current_tolvet(), std::nullopt, "fault", "x", Json::object());
  // The send ran inline, so its error text has been written by the time the capture ends.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(p.id, 0);
  EXPECT_NE(err.find("[push] device "), std::string::npos) << err;
  EXPECT_EQ(engine().db()->petitions_open().size(), 1u);
}

// The program's own wiring: the notice goes out on a thread of its own.
class PetitionNoticesInTheBackground : public PushHomeTest {
 protected:
  PetitionNoticesInTheBackground() { notify::install(options.hooks); }
};

TEST_F(PetitionNoticesInTheBackground, FilingDoesNotWaitForThePhone) {
  browser("ada");
  Settings s = engine().settings();
  s.phone.quiet_hours = "";
  engine().save_settings(s);
  const Petition p = engine().file_petition(engine().current_tolvet(), std::nullopt, "budget", "Stop?", Json::object());
  // The filing returns before the send is done, so the delivery has to be waited for. `kPatience`
  // bounds the wait if none arrives.
  ASSERT_TRUE(push.wait_for(1, kPatience));
  const auto d = push.deliveries().at(0);
  // Compares the raw text and not parsed JSON, so the order of the members is checked too.
  EXPECT_EQ(d.plaintext, R"({"title":"Budget reached: everyone has stopped","body":"Stop?","tag":"petition-)" +
                             std::to_string(p.id) + R"(","group":"village-)" + std::to_string(p.tolvet_id) +
                             R"(","url":"/?panel=petitions"})" + std::string("\x02"));
}

}  // namespace
