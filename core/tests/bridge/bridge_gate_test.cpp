/*
 * Checks which requests the bridge lets a remote caller make, which need a step-up on a paired
 * phone first, and which are left to the Mac. A request passes two looks: remote_gate judges the
 * raw JSON, and admit, called through the remote helpers, returns either a decoded request or a
 * refusal text. Many cases are sent as an object and again as the array that array_form builds
 * from it, since the form must not change the verdict. The paired phone and the petitions are rows
 * in the engine's database, so they must be stored before a request that refers to them is judged.
 */
#include "bridge/gate.hpp"

#include "bridge/session.hpp"
#include "bridge_fixture.hpp"
#include "rpc/rpc.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace tolvet {
namespace {

using namespace testing;
using bridge::Caller;

// The callers differ in two things, whether they have a device and whether they are local. The
// members are built before the constructor's body runs, which is why the body can still give
// phone_caller its device.
class RuleTable : public BridgeTest {
 protected:
  RuleTable() {
    phone_caller.device = engine.db()->device_add("phone", "hash", true);
  }

  // Stores a real petition of this kind and returns its row. The rules for approvals go by the
  // kind of the stored petition, which an answer names only by id.
  Petition petition(const std::string& kind) {
    const std::int64_t town = engine.current_tolvet();
    return engine.db()->petition_add(town, std::nullopt, kind, "may I?", nullptr);
  }

  // The refusal a remote caller gets for the request, or "" when it reaches the dispatch.
  std::string remote(const Json& req, const Caller& who) {
    // A refused request leaves a.request empty and puts the reason in a.refusal.
    auto a = bridge::admit(b, who, req);
    return a.request ? "" : a.refusal;
  }
  std::string remote(const Json& req) { return remote(req, passcode_caller); }

  bridge::Bridge b{engine};
  Caller passcode_caller;                 // remote, no device
  Caller phone_caller;                    // remote, a paired phone
  Caller local_caller{std::nullopt, true};
};

// The request in array form: the operation's name, then its members in declaration order.
Json array_form(const Json& object) {
  // Decoding serves only to find the record type, and with it the order of the members. The values
  // are copied from the original object, so a wrapped patch or a tools list arrives unchanged.
  rpc::Rpc decoded = rpc::decode(object);
  Json out = Json::array({object.at("op")});
  std::visit(
      [&](const auto& record) {
        using R = std::decay_t<decltype(record)>;
        // A member the object leaves out becomes null and still takes its place, because in array
        // form a member is known by its position alone. Skipping it would shift the later ones.
        std::apply([&](const auto&... m) { (out.push_back(object.value(std::string(m.name), Json(nullptr))), ...); },
                   rpc::fields_of<R>());
      },
      decoded);
  return out;
}

// A settings patch in array form with one member set, by its position.
Json patch_array(std::size_t at, const Json& value) {
  // For example, patch_array(3, 50) gives three nulls, 50 and eight more nulls, which sets
  // daily_budget alone. A position of 12 or more would leave the whole patch null.
  Json a = Json::array();
  for (std::size_t i = 0; i < 12; ++i) a.push_back(i == at ? value : Json(nullptr));
  return a;
}

// Starts with a space, so the reasons it is added to must end without one.
const std::string kSuffix = " only from the Mac Wendle runs on";

// Sends every row through remote_gate directly, then through admit as a passcode caller, as a
// paired phone and as the Mac. A paired phone gets the same refusal as a passcode caller: pairing
// opens none of these operations.
TEST_F(RuleTable, EveryReservedOperationIsRefusedInEitherForm) {
  struct Case {
    Json req;
    std::string reason;
  } cases[] = {
      {{{"op", "load"}, {"file", "spring.json"}}, "loading a snapshot is allowed"},
      {{{"op", "set_key"}, {"provider", "anthropic"}}, "keys and account sign-ins are set up"},
      {{{"op", "agent_key"}, {"agent_id", 2}, {"provider", "anthropic"}, {"key", "sk-ant"}},
       "keys and account sign-ins are set up"},
      {{{"op", "account_sign_in"}, {"provider", "claude"}}, "keys and account sign-ins are set up"},
      {{{"op", "account_connect"}, {"provider", "chatgpt"}}, "keys and account sign-ins are set up"},
      {{{"op", "account_connect_code"}, {"provider", "claude"}, {"code", ""}}, "keys and account sign-ins are set up"},
      {{{"op", "save_share"}, {"name", "Elm"}, {"ext", "png"}, {"data", "x"}},
       "saving a picture to the Mac's Downloads is done"},
      {{{"op", "pair_start"}}, "pairing and removing phones is done"},
      {{{"op", "revoke_device"}, {"device_id", 3}}, "pairing and removing phones is done"},
      {{{"op", "passkey_reset"}, {"device_id", 3}}, "pairing and removing phones is done"},
      {{{"op", "raise_today"}, {"amount", 3}}, "raising the budget outside a petition is allowed"},
      {{{"op", "read_backup"}, {"path", "/tmp/a.zip"}}, "backups are made and restored"},
      {{{"op", "export_backup"}}, "backups are made and restored"},
      {{{"op", "restore_backup"}, {"path", "/tmp/a.zip"}}, "backups are made and restored"},
      {{{"op", "choose_backup_file"}}, "backups are made and restored"},
      {{{"op", "cloud_backup_enable"}}, "backups are made and restored"},
      {{{"op", "cloud_backup_disable"}}, "backups are made and restored"},
      {{{"op", "cloud_backup_restore"}, {"code", "ABCD-EFGH"}}, "backups are made and restored"},
      {{{"op", "cloud_leave"}}, "this Mac's Wendle address is managed"},
      {{{"op", "cloud_register"}, {"invite", ""}}, "this Mac's Wendle address is managed"},
      {{{"op", "terminal_run"}, {"agent_id", 7}, {"command", "ls"}}, "commands are typed into the terminal"},
      {{{"op", "merge_agents"}, {"keep_id", 1}, {"absorb_id", 2}}, "agents are merged"},
      {{{"op", "purge_copies"}, {"connector", "github"}}, "service access is granted and copies removed"},
      {{{"op", "grant_service"}, {"connector", "github"}, {"project_id", 4}},
       "service access is granted and copies removed"},
      {{{"op", "connector_set"}, {"name", "github"}}, "connectors and their logins are set up"},
      {{{"op", "connector_token"}, {"name", "github"}, {"token", "ghp_abc"}}, "connectors and their logins are set up"},
      {{{"op", "connector_remove"}, {"name", "github"}}, "connectors and their logins are set up"},
      {{{"op", "connector_sign_in"}, {"name", "google"}}, "connectors and their logins are set up"},
      {{{"op", "connector_sign_out"}, {"provider", "google"}}, "connectors and their logins are set up"},
      {{{"op", "service_install"}}, "the background service is managed"},
      {{{"op", "service_uninstall"}}, "the background service is managed"},
      {{{"op", "create_agent"}, {"name", "Wren"}, {"role", "scribe"}, {"tools", Json::array()}},
       "an agent's tools are changed"},
      {{{"op", "update_agent"}, {"agent_id", 4}, {"tools", {"web"}}}, "an agent's tools are changed"},
      {{{"op", "save_settings"}, {"patch", {{"theme", "dusk"}, {"daily_budget", 50}}}},
       "settings other than theme and time of day can be changed"},
      {{{"op", "answer"}, {"petition_id", 1}, {"action", "always"}, {"text", ""}}, "\"always allow\" is set"},
  };
  for (const auto& c : cases) {
    const std::string want = c.reason + kSuffix;
    auto gate = bridge::remote_gate(engine, c.req);
    // Has to stop the test when it fails, since std::get on the next line would throw for any
    // other alternative.
    ASSERT_TRUE(std::holds_alternative<bridge::Refuse>(gate)) << c.req;
    EXPECT_EQ(std::get<bridge::Refuse>(gate).text, want);
    EXPECT_EQ(remote(c.req), want) << c.req;
    EXPECT_EQ(remote(c.req, phone_caller), want) << c.req;
    // The raw look lets arrays through, as Json::array({"load"}) shows further down, so this
    // refusal can only come from admit judging the request again once it is decoded.
    const Json array = array_form(c.req);
    EXPECT_EQ(remote(array), want) << array;
    // The Mac itself runs them all.
    EXPECT_EQ(remote(c.req, local_caller), "") << c.req;
    EXPECT_EQ(remote(array, local_caller), "") << array;
  }
  // Kept out of the table because its text goes on after the usual ending, so reason plus kSuffix
  // would not match it.
  EXPECT_EQ(remote({{"op", "open_file"}}),
            "files open in their app only from the Mac Wendle runs on; on the phone, download them instead");
}

TEST_F(RuleTable, ConditionalRowsJudgeTheDecodedRequestToo) {
  // These operations are refused only for what they carry. A member counts as set when it is not
  // null: create_agent with null tools passes, while usage_count set to false is refused just as a
  // budget of 50 is.
  struct Case {
    Json req;
    bool refused;
  } cases[] = {
      {{{"op", "create_agent"}, {"name", "Wren"}, {"role", "scribe"}, {"tools", nullptr}}, false},
      {{{"op", "create_agent"}, {"name", "Wren"}, {"role", "scribe"}}, false},
      {{{"op", "update_agent"}, {"agent_id", 4}, {"model", "m"}}, false},
      {{{"op", "save_settings"}, {"patch", Json::object()}}, false},
      {{{"op", "save_settings"}, {"patch", {{"theme", "dusk"}}}}, false},
      {{{"op", "save_settings"}, {"patch", {{"time_of_day", "dawn"}}}}, false},
      {{{"op", "save_settings"}, {"patch", {{"theme", "dusk"}, {"time_of_day", "dawn"}}}}, false},
      // The patch in array form: default_model, reference_model, budget_reset_hour, daily_budget,
      // sandbox_mode, theme, time_of_day, openai_base_url, ollama_url, public_url, quiet_hours, usage_count.
      {{{"op", "save_settings"}, {"patch", patch_array(3, 50)}}, true},
      {{{"op", "save_settings"}, {"patch", patch_array(5, "dusk")}}, false},
      {{{"op", "save_settings"}, {"patch", patch_array(6, "dawn")}}, false},
      {{{"op", "save_settings"}, {"patch", patch_array(9, "https://mac.example.net")}}, true},
      {{{"op", "save_settings"}, {"patch", patch_array(11, false)}}, true},
  };
  for (const auto& c : cases) {
    const std::string want = c.refused ? "" : "";
    // Only the outer request changes form here. The patch keeps its own, so an array patch is
    // judged both inside an object and inside an array.
    for (const Json& form : {c.req, array_form(c.req)}) {
      const std::string got = remote(form);
      if (c.refused)
        EXPECT_NE(got.find(kSuffix), std::string::npos) << form;
      else
        EXPECT_EQ(got, want) << form;
    }
  }
  // A raw patch member that is not an object passes the first look; decoding decides.
  EXPECT_TRUE(std::holds_alternative<bridge::Allow>(
      bridge::remote_gate(engine, Json{{"op", "save_settings"}, {"patch", "x"}})));
  // With no patch there is nothing to decode, and the refusal comes from decoding rather than from
  // a rule. rfind with position 0 tests only the start of the text, as the rest is the decoder's
  // own wording.
  EXPECT_EQ(remote({{"op", "save_settings"}}).rfind("bad request: ", 0), 0u);
}

// The raw look must neither throw on odd input nor match loosely: "loa" is not taken for "load",
// and an op that is a number, a null request and an array all pass. Allow means only that this
// look has no objection, since admit may still refuse the request.
TEST_F(RuleTable, OperationNamesOutsideTheTableAreAllowed) {
  for (const Json& req : {Json{{"op", 5}}, Json{{"op", "say"}}, Json{{"op", "abc"}}, Json{{"op", std::string(21, 'a')}},
                          Json{{"op", "loa"}}, Json(nullptr), Json::array({"load"})})
    EXPECT_TRUE(std::holds_alternative<bridge::Allow>(bridge::remote_gate(engine, req))) << req;
}

TEST_F(RuleTable, ApprovalsByKindOfPetition) {
  const auto merge = petition("merge");
  const auto fault = petition("fault");
  // The kinds that a remote caller may approve, but only after a step-up.
  for (const char* kind : {"budget", "sandbox", "web_after_read", "connector_write"}) {
    const auto p = petition(kind);
    Json approve{{"op", "answer"}, {"petition_id", p.id}, {"action", "approve"}, {"text", "go"}};
    auto gate = bridge::remote_gate(engine, approve);
    ASSERT_TRUE(std::holds_alternative<bridge::StepUp>(gate)) << kind;
    // The purpose is tied to one exact answer: this petition's id, the action and the text "go".
    EXPECT_EQ(std::get<bridge::StepUp>(gate).purpose, passkey::Purpose::answer_to(p.id, "approve", "go"));
    // The words in brackets are the ones live_device throws for a caller without a device. The
    // passcode caller has none, so it is pointed to pairing, while the phone below is told to set
    // up Face ID.
    const std::string wanted =
        "this can be approved from the Mac, or from a paired phone with Face ID (only a paired phone can use Face "
        "ID here; sign in by pairing, not the passcode)";
    EXPECT_EQ(remote(approve), wanted) << kind;
    EXPECT_EQ(remote(array_form(approve)), wanted) << kind;
    // A phone without a key is told to set one up, in either form.
    EXPECT_EQ(remote(approve, phone_caller), "set up Face ID for this phone first, in Settings \xE2\x86\x92 Phones");
    EXPECT_EQ(remote(array_form(approve), phone_caller),
              "set up Face ID for this phone first, in Settings \xE2\x86\x92 Phones");
    // The Mac's own browser goes straight on, and so does a denial.
    EXPECT_EQ(remote(approve, local_caller), "");
    EXPECT_EQ(remote({{"op", "answer"}, {"petition_id", p.id}, {"action", "deny"}, {"text", ""}}), "");
    EXPECT_TRUE(bridge::needs_step_up(kind));
  }
  EXPECT_FALSE(bridge::needs_step_up("merge"));
  EXPECT_FALSE(bridge::needs_step_up("fault"));
  // Kinds are compared with their case, so "Budget" is not "budget".
  EXPECT_FALSE(bridge::needs_step_up("Budget"));

  // Approving a merge is refused outright, with no step-up on offer, yet denying one is open to a
  // remote caller. A fault needs neither, and an unknown id such as 99999 is let through to the
  // dispatch.
  Json approve_merge{{"op", "answer"}, {"petition_id", merge.id}, {"action", "approve"}, {"text", ""}};
  EXPECT_EQ(remote(approve_merge), "a merge is approved" + kSuffix);
  EXPECT_EQ(remote(array_form(approve_merge)), "a merge is approved" + kSuffix);
  EXPECT_EQ(remote({{"op", "answer"}, {"petition_id", merge.id}, {"action", "deny"}, {"text", ""}}), "");
  EXPECT_EQ(remote({{"op", "answer"}, {"petition_id", fault.id}, {"action", "approve"}, {"text", ""}}), "");
  EXPECT_EQ(remote({{"op", "answer"}, {"petition_id", 99999}, {"action", "approve"}, {"text", ""}}), "");
  // "always" is refused whatever the petition, even one that does not exist.
  EXPECT_EQ(remote({{"op", "answer"}, {"petition_id", 99999}, {"action", "always"}, {"text", ""}}),
            "\"always allow\" is set" + kSuffix);
}

TEST_F(RuleTable, AnswerPurposeNeedsAnIntegerPetitionAndATextAction) {
  EXPECT_EQ(bridge::answer_purpose({{"petition_id", 3}, {"action", "approve"}}),
            passkey::Purpose::answer_to(3, "approve", ""));
  // A text that is missing or is not a string counts as empty, so both requests give the same
  // purpose.
  EXPECT_EQ(bridge::answer_purpose({{"petition_id", 3}, {"action", "approve"}, {"text", 5}}),
            passkey::Purpose::answer_to(3, "approve", ""));
  EXPECT_FALSE(bridge::answer_purpose({{"petition_id", 3.5}, {"action", "approve"}}));
  EXPECT_FALSE(bridge::answer_purpose({{"petition_id", "3"}, {"action", "approve"}}));
  // This is the largest unsigned 64-bit number and does not fit a signed id. Converted without a
  // range check it would wrap to -1.
  EXPECT_FALSE(bridge::answer_purpose({{"petition_id", 18446744073709551615ull}, {"action", "approve"}}));
  EXPECT_FALSE(bridge::answer_purpose({{"petition_id", 3}, {"action", true}}));
  EXPECT_FALSE(bridge::answer_purpose(Json::array({3, "approve"})));
}

TEST_F(RuleTable, PushRequestsOfARemoteCallerNameItsOwnDevice) {
  const std::int64_t own = phone_caller.device->id;
  // Admits the request and returns the device id that the decoded record ends up with, which may
  // differ from the one sent.
  auto device_of = [&](const Json& req, const Caller& who) -> std::optional<std::int64_t> {
    auto a = bridge::admit(b, who, req);
    EXPECT_TRUE(a.request.has_value()) << a.refusal;
    std::optional<std::int64_t> id;
    std::visit(
        [&](const auto& r) {
          // The visitor is compiled for every record type, and those without a device_id must
          // still compile. They leave id empty.
          if constexpr (requires { r.device_id; }) id = r.device_id;
        },
        *a.request);
    return id;
  };
  const Json sub{{"endpoint", "https://push.example/x"}};
  for (const Json& req :
       {Json{{"op", "push_unsubscribe"}, {"device_id", 999}}, Json{{"op", "push_test"}},
        Json{{"op", "push_subscribe"}, {"subscription", sub}, {"device_id", 999}}, Json::array({"push_test", 999}),
        Json::array({"push_unsubscribe", 999})}) {
    // The caller's own id replaces the 999 and also fills in for push_test, which names no device.
    // A passcode caller has no device, so its 999 is dropped and nothing takes its place.
    EXPECT_EQ(device_of(req, phone_caller), own) << req;
    EXPECT_EQ(device_of(req, passcode_caller), std::nullopt) << req;
  }
  // The Mac's own window keeps what it sent.
  EXPECT_EQ(device_of({{"op", "push_test"}, {"device_id", 999}}, local_caller), 999);
  EXPECT_TRUE(bridge::admit(b, phone_caller, {{"op", "push_key"}}).request);
}

// The Caller keeps the device it was given when it was made, even after that phone is revoked. The
// last call must therefore fail because of the database row, not because of anything in
// phone_caller.
TEST_F(RuleTable, LiveDeviceIsReadAfresh) {
  try {
    bridge::live_device(engine, passcode_caller);
    // Reached only if live_device did not throw. Without it, a call that wrongly succeeds would
    // pass unnoticed.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "only a paired phone can use Face ID here; sign in by pairing, not the passcode");
  }
  EXPECT_EQ(bridge::live_device(engine, phone_caller).id, phone_caller.device->id);
  engine.db()->device_revoke(phone_caller.device->id);
  try {
    bridge::live_device(engine, phone_caller);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "this phone isn't paired any more");
  }
}

}  // namespace
}  // namespace tolvet
