/*
 * Exercises Face ID setup and step-up confirmation by calling the bridge's functions directly, and
 * once over a real socket. The usual path is options, then a software key signing the issued
 * challenge, then registration or confirmation, with results read back from the engine's database.
 * A key must be stored before a confirmation can be asked for, and each proof is made over a
 * challenge the bridge has just issued. Refusals are compared by their exact text, which also
 * shows which check comes first.
 */
#include "bridge/passkeys.hpp"

#include "authenticator.hpp"
#include "bridge/session.hpp"
#include "bridge_fixture.hpp"
#include "phone/pairing.hpp"

#include <gtest/gtest.h>

namespace tolvet {
namespace {

using namespace testing;
using bridge::Caller;

// The escaped bytes are the UTF-8 form of the arrow. A hex escape takes in every hex digit that
// follows it, so the space before "Phones" is what ends the last one.
const std::string kSetupClosed =
    "Face ID setup has closed for this phone. On the Mac, open Settings \xE2\x86\x92 Phones and choose Allow Face ID setup.";
const std::string kSetUpFirst = "set up Face ID for this phone first, in Settings \xE2\x86\x92 Phones";

Json registration_json(const passkey::Registration& r) {
  return {{"credential_id", r.credential_id}, {"client_data_json", r.client_data_json},
          {"attestation_object", r.attestation_object}};
}
// Goes under "step_up" for a phone with a passkey. An app key's proof has another shape, just a
// challenge and a signature, and the bridge tells the two apart.
Json assertion_json(const passkey::Assertion& a) {
  return {{"credential_id", a.credential_id}, {"client_data_json", a.client_data_json},
          {"authenticator_data", a.authenticator_data}, {"signature", a.signature}};
}

class FaceId : public BridgeTest {
 protected:
  // The address is saved before any test runs because passkeys are bound to its host:
  // "mac.example.net" here must match the host given to `key` below. Only `phone` gets a device;
  // `passcode` is left without one, and that is what gets it refused.
  FaceId() {
    Settings s = engine.settings();
    s.phone.public_url = "https://mac.example.net";
    engine.save_settings(s);
    phone.device = pair("Ada's phone");
  }
  // Starts a pairing and redeems its code straight on the database, so no connection is needed.
  Device pair(const std::string& name) {
    const std::string code = phone::start_pairing(*engine.db(), true).code;
    return phone::redeem_with(*engine.db(), code, name, std::nullopt).device;
  }
  // The text of the error `f` throws, or "(ok)".
  template <class F>
  static std::string err(F&& f) {
    // Only Error is turned into text; an exception of another type passes through and fails the
    // test. "(ok)" lets a success be compared in the same way as a refusal.
    try {
      f();
    } catch (const Error& e) {
      return e.message();
    }
    return "(ok)";
  }
  Petition petition(const std::string& kind) {
    const std::int64_t town = engine.current_tolvet();
    return engine.db()->petition_add(town, std::nullopt, kind, "may I?", nullptr);
  }
  // Registers the software authenticator's passkey for `who`.
  void register_passkey(const Caller& who) {
    // An ASSERT in a helper leaves only the helper, so a test that calls this goes on even when
    // the registration failed.
    Json options = bridge::passkey_options(b, who, Json::object());
    auto reg = key.make(passkey::Rp::from_public_url("https://mac.example.net"), options["challenge"].get<std::string>());
    Json answer = bridge::passkey_register(b, who, {{"credential", registration_json(reg)}});
    ASSERT_TRUE(answer["device"]["passkey"]);
  }

  bridge::Bridge b{engine};
  Caller phone;
  Caller passcode;
  Authenticator key{"mac.example.net"};
};

TEST_F(FaceId, PasskeySetupGivesAChallengeThenStoresTheKeyOnce) {
  // Subscribed after the constructor has paired the phone, so the list checked below holds only
  // what setup itself emits: one "devices" event, and nothing for asking for the options.
  auto rx = engine.subscribe();
  Json options = bridge::passkey_options(b, phone, Json::object());
  EXPECT_EQ(options["rp_id"], "mac.example.net");
  EXPECT_EQ(options["user_id"], b64("tolvet-device-" + std::to_string(phone.device->id)));
  EXPECT_EQ(options["user_name"], "Ada's phone");
  EXPECT_EQ(options["timeout_ms"], 120000);
  // 43 characters is what 32 bytes take in base64 without padding: 256 bits at six per character,
  // rounded up.
  EXPECT_EQ(options["challenge"].get<std::string>().size(), 43u);

  auto reg = key.make(passkey::Rp::from_public_url("https://mac.example.net"), options["challenge"].get<std::string>());
  Json answer = bridge::passkey_register(b, phone, {{"credential", registration_json(reg)}});
  EXPECT_TRUE(answer["device"]["passkey"]);
  EXPECT_FALSE(answer["device"]["passkey_setup"]);
  EXPECT_EQ(drain_types(rx), (std::vector<std::string>{"devices"}));
  EXPECT_EQ(engine.db()->device_passkey(phone.device->id)->rp, "mac.example.net");

  // The stored key is reported here rather than the closed setup, although the answer above says
  // setup is no longer open.
  EXPECT_EQ(err([&] { bridge::passkey_options(b, phone, Json::object()); }), "this phone already has Face ID set up");
}

TEST_F(FaceId, SetupRefusals) {
  EXPECT_EQ(err([&] { bridge::passkey_options(b, passcode, Json::object()); }),
            "only a paired phone can use Face ID here; sign in by pairing, not the passcode");
  EXPECT_EQ(err([&] { bridge::passkey_register(b, phone, Json::object()); }), "that isn't a passkey registration");
  // A null "app_key" counts as absent and is judged as a passkey registration, while the number 5
  // counts as present and gets the app's refusal.
  EXPECT_EQ(err([&] { bridge::passkey_register(b, phone, {{"app_key", nullptr}}); }),
            "that isn't a passkey registration");
  EXPECT_EQ(err([&] { bridge::passkey_register(b, phone, {{"app_key", 5}}); }),
            "that isn't a Face ID setup from the app");

  // "app" must be the JSON value true; the text "true" asks for a passkey, which needs the address.
  Settings s = engine.settings();
  s.phone.public_url = "";
  engine.save_settings(s);
  EXPECT_EQ(err([&] { bridge::passkey_options(b, phone, {{"app", "true"}}); }), "set the phone address on the Mac first");
  Json app = bridge::passkey_options(b, phone, {{"app", true}});
  EXPECT_EQ(app["app"], true);
  EXPECT_FALSE(app.contains("rp_id"));

  // A window that closed between the options and the registration: verified, not stored, and the
  // challenge is spent.
  s.phone.public_url = "https://mac.example.net";
  engine.save_settings(s);
  Json options = bridge::passkey_options(b, phone, Json::object());
  auto reg = key.make(passkey::Rp::from_public_url("https://mac.example.net"), options["challenge"].get<std::string>());
  // Zero puts the end of the window in the past, after the challenge was issued while it was still
  // open.
  engine.db()->run("UPDATE devices SET passkey_setup_until=0 WHERE id=?", phone.device->id);
  const Json req{{"credential", registration_json(reg)}};
  EXPECT_EQ(err([&] { bridge::passkey_register(b, phone, req); }), kSetupClosed);
  // The same request now fails on its challenge, so the challenge is checked before the window and
  // the first refusal used it up.
  EXPECT_EQ(err([&] { bridge::passkey_register(b, phone, req); }), "that confirmation is unknown or already used");
  EXPECT_EQ(err([&] { bridge::passkey_options(b, phone, Json::object()); }), kSetupClosed);
}

TEST_F(FaceId, StepUpConfirmsExactlyTheAnswerItWasIssuedFor) {
  const auto budget = petition("budget");
  const Json approve{{"op", "answer"}, {"petition_id", budget.id}, {"action", "approve"}, {"text", "raise it"}};
  EXPECT_EQ(err([&] { bridge::step_up_options(b, phone, approve); }), kSetUpFirst);
  register_passkey(phone);

  Json opts = bridge::step_up_options(b, phone, approve);
  EXPECT_EQ(opts["rp_id"], "mac.example.net");
  EXPECT_EQ(opts["credential_id"], b64(key.id));
  EXPECT_EQ(opts["timeout_ms"], 120000);
  const std::string challenge = opts["challenge"];
  const auto purpose = *bridge::answer_purpose(approve);

  // Without proof, then with a proof of another kind.
  EXPECT_EQ(err([&] { bridge::step_up(b, phone, purpose, approve); }), "confirm this with Face ID");
  Json wrong_kind = approve;
  // A challenge and signature alone are the app key's form, which a phone with a passkey can't
  // use. This refusal leaves the challenge unspent: the next proof uses it again and is turned
  // down for its purpose, not as already used.
  wrong_kind["step_up"] = {{"challenge", challenge}, {"signature", "x"}};
  EXPECT_EQ(err([&] { bridge::step_up(b, phone, purpose, wrong_kind); }), "that isn't a Face ID confirmation");

  // A proof for another text of the same answer.
  auto other = bridge::answer_purpose(Json{{"petition_id", budget.id}, {"action", "approve"}, {"text", "other"}});
  Json proved = approve;
  // The challenge was issued for the text "raise it", while `other` carries the text "other". The
  // last argument is the authenticator's counter.
  proved["step_up"] = assertion_json(key.get(passkey::Rp::from_public_url("https://mac.example.net"), challenge, 9));
  EXPECT_EQ(err([&] { bridge::step_up(b, phone, *other, proved); }), "that confirmation was for something else");

  // The right one passes and stores the phone's counter.
  const std::string fresh = bridge::step_up_options(b, phone, approve)["challenge"];
  proved["step_up"] = assertion_json(key.get(passkey::Rp::from_public_url("https://mac.example.net"), fresh, 9));
  EXPECT_EQ(err([&] { bridge::step_up(b, phone, purpose, proved); }), "(ok)");
  EXPECT_EQ(engine.db()->device_passkey(phone.device->id)->counter, 9u);
}

TEST_F(FaceId, StepUpOptionsRefusals) {
  // With a key stored, the refusal to set up Face ID first can't stand in for the ones expected
  // below.
  register_passkey(phone);
  const auto budget = petition("budget");
  const auto fault = petition("fault");
  auto ask = [&](const Json& req) { return err([&] { bridge::step_up_options(b, phone, req); }); };
  EXPECT_EQ(ask({{"action", "approve"}}), "which petition, and what answer?");
  EXPECT_EQ(ask({{"petition_id", 99999}, {"action", "approve"}}), "no such petition");
  // Kind and action decide together: denying a budget petition needs no Face ID, and neither does
  // approving a fault.
  EXPECT_EQ(ask({{"petition_id", budget.id}, {"action", "deny"}}), "this answer doesn't need Face ID");
  EXPECT_EQ(ask({{"petition_id", fault.id}, {"action", "approve"}}), "this answer doesn't need Face ID");
  // Settled only now, since the cases above need the petition open.
  engine.db()->petition_resolve(budget.id, "approved", std::nullopt);
  EXPECT_EQ(ask({{"petition_id", budget.id}, {"action", "approve"}}), "that petition is already settled");
  // The petition is settled by now, yet the refusal is about the caller, so the caller is checked
  // first.
  EXPECT_EQ(err([&] { bridge::step_up_options(b, passcode, {{"petition_id", budget.id}, {"action", "approve"}}); }),
            "only a paired phone can use Face ID here; sign in by pairing, not the passcode");
}

TEST_F(FaceId, AppKeySetupAndStepUp) {
  AppKey app;
  Json options = bridge::passkey_options(b, phone, {{"app", true}});
  const std::string challenge = options["challenge"];
  // The app signs a word along with the challenge: "register" here and "approve" for the
  // confirmation below.
  Json reg{{"public_key", b64(app.point)}, {"challenge", challenge}, {"signature", app.sign("register", challenge)}};
  Json answer = bridge::passkey_register(b, phone, {{"app_key", reg}});
  ASSERT_TRUE(answer["device"]["passkey"]) << answer;
  // An app key isn't tied to the phone address, so a fixed name is stored in place of the host.
  EXPECT_EQ(engine.db()->device_passkey(phone.device->id)->rp, passkey::kAppRp);

  const auto sandbox = petition("sandbox");
  const Json approve{{"op", "answer"}, {"petition_id", sandbox.id}, {"action", "approve"}, {"text", ""}};
  Json opts = bridge::step_up_options(b, phone, approve);
  EXPECT_EQ(opts["app"], true);
  EXPECT_FALSE(opts.contains("credential_id"));
  const auto purpose = *bridge::answer_purpose(approve);
  // A WebAuthn assertion from an app-key phone is no confirmation.
  Json webauthn = approve;
  // Signed over the right challenge, so it is the kind of proof that gets it refused.
  webauthn["step_up"] =
      assertion_json(key.get(passkey::Rp::from_public_url("https://mac.example.net"), opts["challenge"].get<std::string>(), 1));
  EXPECT_EQ(err([&] { bridge::step_up(b, phone, purpose, webauthn); }), "that isn't a Face ID confirmation");

  const std::string fresh = bridge::step_up_options(b, phone, approve)["challenge"];
  Json proved = approve;
  proved["step_up"] = {{"challenge", fresh}, {"signature", app.sign("approve", fresh)}};
  EXPECT_EQ(err([&] { bridge::step_up(b, phone, purpose, proved); }), "(ok)");
  // The app's proof carries no counter, so the stored one stays at zero.
  EXPECT_EQ(engine.db()->device_passkey(phone.device->id)->counter, 0u);
}

TEST_F(FaceId, StepUpOfAPasscodeCallerOrARevokedPhoneNamesWhy) {
  const auto budget = petition("budget");
  const auto purpose = passkey::Purpose::answer_to(budget.id, "approve", "");
  EXPECT_EQ(err([&] { bridge::step_up(b, passcode, purpose, Json::object()); }),
            "this can be approved from the Mac, or from a paired phone with Face ID (only a paired phone can use Face "
            "ID here; sign in by pairing, not the passcode)");
  // `phone` still carries its device after this, so the refusal has to come from the database.
  engine.db()->device_revoke(phone.device->id);
  EXPECT_EQ(err([&] { bridge::step_up(b, phone, purpose, Json::object()); }),
            "this can be approved from the Mac, or from a paired phone with Face ID (this phone isn't paired any more)");
}

// A phone on a real connection approves a budget petition: refused without Face ID, then with it
// the answer reaches the request dispatch.
TEST_F(FaceId, PhoneApprovesOverTheSocketWithFaceId) {
  start();
  // Pairs a second phone over the socket, apart from the fixture's `phone`; its id is asked for at
  // the end.
  const std::string code = phone::start_pairing(*engine.db(), true).code;
  WsClient ws(port(), remote_headers());
  ws.recv();
  ws.send(Json{{"auth", {{"pair", code}}}});
  ASSERT_EQ(ws.recv()["auth"], "ok");

  Json opts = ws.call(1, {{"op", "passkey_options"}})["ok"];
  auto reg = key.make(passkey::Rp::from_public_url("https://mac.example.net"), opts["challenge"].get<std::string>());
  Json registered = ws.call(2, {{"op", "passkey_register"}, {"credential", registration_json(reg)}});
  ASSERT_TRUE(registered["ok"]["device"]["passkey"]) << registered;

  const auto budget = petition("budget");
  Json approve{{"op", "answer"}, {"petition_id", budget.id}, {"action", "approve"}, {"text", ""}};
  EXPECT_EQ(ws.call(3, approve)["err"], "confirm this with Face ID");
  // The same answer in its array form must meet the same gate as the object form.
  EXPECT_EQ(ws.call(4, Json::array({"answer", budget.id, "approve", ""}))["err"], "confirm this with Face ID");
  // Asked for without a "text", while the answer sends an empty one; the two count as the same
  // purpose.
  const std::string challenge = ws.call(5, {{"op", "step_up_options"}, {"petition_id", budget.id}, {"action", "approve"}})["ok"]["challenge"];
  approve["step_up"] = assertion_json(key.get(passkey::Rp::from_public_url("https://mac.example.net"), challenge, 3));
  Json answered = ws.call(6, approve);
  // Past the gate and the step-up: whatever the dispatch answers, it is not a refusal of the bridge.
  if (answered.contains("err")) {
    const std::string e = answered["err"];
    EXPECT_EQ(e.find("Face ID"), std::string::npos) << e;
    EXPECT_EQ(e.find("only from the Mac"), std::string::npos) << e;
  }
  const std::int64_t id = ws.call(7, {{"op", "whoami"}})["ok"]["device"]["id"];
  // The stored counter proves that the confirmation passed. The searches above can't do so alone,
  // since "that confirmation was for something else" contains neither phrase.
  EXPECT_EQ(engine.db()->device_passkey(id)->counter, 3u);
}

}  // namespace
}  // namespace tolvet
