/*
 * Holds the request channel to its fixed contract: how JSON becomes a typed request, which
 * operations exist, and what the parser refuses. A table of rows from a data file is decoded and
 * written back as JSON, or must fail with an exact message. Further tests hold the operation
 * names, numbers and order to lists written out by hand. The last ones cover the parser beneath it
 * all, whose handling of minus zero, huge numbers and deep nesting the decoder depends on.
 */
#include "base/error.hpp"
#include "base/json.hpp"
#include "rpc/rpc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tolvet {
namespace {

// Rows of {"in": request, "decoded": expected} or {"in": request, "err": expected refusal}. The
// file goes through json::parse, so "-0" and names given twice in it are read the way a request's
// text is.
Json load_cases() {
  // Without the variable the path is relative, so the tests must then be started from the
  // directory that holds core.
  const char* dir = std::getenv("TOLVET_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "core/tests/data") + "/rpc_cases.json");
  std::stringstream text;
  // A file that could not be opened leaves the text empty, and the failure then comes from the
  // parse.
  text << in.rdbuf();
  return json::parse(text.str());
}

TEST(RpcDecode, FixtureRows) {
  const Json cases = load_cases();
  ASSERT_TRUE(cases.is_array());
  // A fixture cut down by accident would otherwise pass with few rows or none.
  ASSERT_GT(cases.size(), 100u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& row = cases[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + json::dump(row["in"]));
    ASSERT_TRUE(row.contains("in"));
    // Two bools that differ: a row holds exactly one of the two members.
    ASSERT_NE(row.contains("decoded"), row.contains("err"));
    if (row.contains("decoded")) {
      try {
        rpc::Rpc decoded = rpc::decode(row["in"]);
        // Compared as text so that 3 and 3.0 stay different.
        EXPECT_EQ(json::dump(rpc::to_json(decoded)), json::dump(row["decoded"]));
      } catch (const Error& e) {
        ADD_FAILURE() << "refused: " << e.text();
      }
    } else {
      try {
        rpc::Rpc decoded = rpc::decode(row["in"]);
        // A request that should be refused but decodes is shown in its decoded form, which tells
        // how it was misread.
        ADD_FAILURE() << "decoded to " << json::dump(rpc::to_json(decoded));
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), row["err"].get<std::string>());
        // The refusal must be a single message with no chain of causes behind it.
        EXPECT_TRUE(e.causes().empty());
      }
    }
  }
}

// Every operation appears in the fixture decoded from both forms.
TEST(RpcDecode, FixtureCoversBothFormsOfEveryOperation) {
  const Json cases = load_cases();
  std::set<std::string> object_form, array_form;
  for (const Json& row : cases) {
    // Refused rows do not count towards coverage.
    if (!row.contains("decoded")) continue;
    // A request is either an object with an "op" member or an array that starts with the name. The
    // name is read from the decoded side, where it has the same place for both forms.
    const Json& in = row["in"];
    (in.is_array() ? array_form : object_form).insert(row["decoded"]["op"].get<std::string>());
  }
  // The cast relies on the operations being numbered without gaps from zero. An operation added
  // without fixture rows fails here by name, once for each form it lacks.
  for (std::size_t i = 0; i < rpc::kOperationCount; ++i) {
    std::string name(rpc::wire_name(static_cast<rpc::Op>(i)));
    EXPECT_TRUE(object_form.count(name)) << name << " has no decoded object-form row";
    EXPECT_TRUE(array_form.count(name)) << name << " has no decoded array-form row";
  }
}

// Secrets are decoded into the wiping type and never shown by to_json.
TEST(RpcDecode, SecretsAreHeldAsSecrets) {
  rpc::Rpc token = rpc::decode(json::parse(R"({"op": "connector_token", "name": "github", "token": "ghp_1"})"));
  EXPECT_TRUE(std::get<rpc::ConnectorToken>(token).token.equals("ghp_1"));
  // The token must not appear anywhere in the written text, whichever member might carry it.
  EXPECT_EQ(json::dump(rpc::to_json(token)).find("ghp_1"), std::string::npos);

  // In the array form the fields follow the name by position, and null fills a place that has no
  // value.
  rpc::Rpc key = rpc::decode(json::parse(R"(["set_key", "openai", "sk-2", null])"));
  ASSERT_TRUE(std::get<rpc::SetKey>(key).key);
  EXPECT_TRUE(std::get<rpc::SetKey>(key).key->equals("sk-2"));
  rpc::Rpc agent_key = rpc::decode(json::parse(R"({"op": "agent_key", "agent_id": 1, "provider": "openai", "key": ""})"));
  // An empty key is still a key that was given: the optional is set and holds an empty secret.
  // Code that treats the two alike would lose that difference.
  ASSERT_TRUE(std::get<rpc::AgentKey>(agent_key).key);
  EXPECT_TRUE(std::get<rpc::AgentKey>(agent_key).key->empty());

  EXPECT_TRUE(std::get<rpc::AccountConnectCode>(rpc::decode(json::parse(R"(["account_connect_code", "claude", "c-3"])")))
                  .code.equals("c-3"));
  EXPECT_TRUE(std::get<rpc::CloudBackupRestore>(rpc::decode(json::parse(R"({"op": "cloud_backup_restore", "code": "r-4"})")))
                  .code.equals("r-4"));
  EXPECT_TRUE(std::get<rpc::CloudRegister>(rpc::decode(json::parse(R"({"op": "cloud_register", "invite": "i-5"})")))
                  .invite.equals("i-5"));
}

TEST(RpcOperations, TableNumbersNamesAndRecords) {
  EXPECT_EQ(rpc::kOperationCount, 144u);
  EXPECT_EQ(rpc::wire_name(rpc::Op::snapshot), "snapshot");
  // Operation numbers start at 1 while the enum starts at 0, so the last of the 144 has number
  // 144.
  EXPECT_EQ(rpc::op_number(rpc::Op::snapshot), 1);
  EXPECT_EQ(rpc::op_number(rpc::Op::choose_backup_file), 9);
  EXPECT_EQ(rpc::op_number(rpc::Op::save_settings), 101);
  EXPECT_EQ(rpc::op_number(rpc::Op::push_test), 143);
  // A new operation comes last: the numbers of those before it stay.
  EXPECT_EQ(rpc::op_number(rpc::Op::message_part), 144);
  EXPECT_EQ(rpc::record_name(rpc::Op::found_tolvet), "FoundTolvet");
  EXPECT_EQ(rpc::record_name(rpc::Op::push_unsubscribe), "PushUnsubscribe");
  for (std::size_t i = 0; i < rpc::kOperationCount; ++i) {
    auto op = static_cast<rpc::Op>(i);
    // Name to operation must undo operation to name, for the whole table; two operations sharing a
    // name would fail here.
    ASSERT_EQ(rpc::op_named(rpc::wire_name(op)), op);
  }
  // Lookup respects case, and an unknown name gives an empty answer, not an error.
  EXPECT_FALSE(rpc::op_named("Snapshot"));
  EXPECT_FALSE(rpc::op_named(""));

  // The variant alternative follows the operation.
  rpc::Rpc say = rpc::decode(Json{{"op", "say"}, {"text", "hi"}});
  EXPECT_EQ(rpc::op_of(say), rpc::Op::say);
  ASSERT_TRUE(std::holds_alternative<rpc::Say>(say));
  EXPECT_EQ(std::get<rpc::Say>(say).text, "hi");
  rpc::Rpc zones = rpc::decode(json::parse(R"(["set_terrain_zones", [["the marshy shore", 1, 2, 3]]])"));
  ASSERT_TRUE(std::holds_alternative<rpc::SetTerrainZones>(zones));
  // Each zone is an array read by position, so the fourth element, the whole number 3, ends up in
  // r as 3.0.
  EXPECT_EQ(std::get<rpc::SetTerrainZones>(zones).zones.at(0).r, 3.0);
  EXPECT_EQ(rpc::op_of(rpc::decode(Json{{"op", "snapshot"}})), rpc::Op::snapshot);
}

// Every operation of the request channel, in the order of the table, and no other; a decoder's refusal of
// an unknown one lists them all in that order.
TEST(RpcOperations, TheWholeTableInItsOrder) {
  // Written out by hand and not built from the code under test, so a renamed, moved or dropped
  // operation shows up as a difference.
  const std::vector<std::string> table = {
      "snapshot", "say", "attach", "attachments", "attachment_file", "open_file", "workspace_file",
      "workspace_files", "choose_backup_file", "build", "connector_set", "connector_token", "connector_remove",
      "connector_sign_in", "connector_sign_out", "connector_log", "connector_presets", "make", "contribute",
      "withdraw", "choose_construction", "contribute_construction", "abandon_construction", "resume_paused",
      "queue_add", "queue", "queue_edit", "queue_cancel", "try_again", "alternatives", "use_alternative",
      "edit_message", "set_chat_model", "stop_task", "new_chat", "search", "grant_service", "revoke_service",
      "purge_copies", "place_construction", "relocate", "place_cottage", "dismantle", "set_reserve",
      "place_existing", "cloud_backup_enable", "cloud_backup_status", "cloud_backup_now",
      "cloud_backup_disable", "cloud_backup_restore", "dismiss_recovery", "projects", "create_project",
      "project_conversations", "share_context", "context_shares", "revoke_context_share", "export_backup",
      "read_backup", "restore_backup", "set_terrain_zones", "craft", "feed_flock", "flock_auto", "patch_plan",
      "festival", "end_festival", "outing", "charter", "new_landscape", "send_cart", "trading", "friend_code",
      "friend_code_new", "visit", "ask_to_visit", "visit_requests", "answer_social", "sign_guestbook",
      "guestbook", "friend_add", "village_share", "trade_link", "trade_from_link", "friend_remove",
      "trade_offer", "live_host", "live_visit", "share_construction", "trade_accept", "trade_answer", "growth",
      "chat", "notes", "set_notes", "archive", "new_session", "answer", "stop_all", "raise_today",
      "save_settings", "create_agent", "remove_agent", "merge_preview", "update_agent", "library",
      "found_tolvet", "rename_tolvet", "select_tolvet", "save", "saves", "save_share", "terminal_log", "plans",
      "plan_add", "plan_approve", "plan_drop", "merge_agents", "terminal_run", "load", "ledger", "set_key",
      "agent_key", "account_sign_in", "account_connect", "account_connect_code", "account_connect_state",
      "cloud_register", "cloud_leave", "service_status", "service_install", "service_uninstall", "diagnostics",
      "devices", "allow_rules", "allow_rule_remove", "pair_start", "revoke_device", "passkey_reset",
      "push_key", "push_subscribe", "push_unsubscribe", "push_test", "message_part"};
  ASSERT_EQ(table.size(), 144u);
  EXPECT_EQ(rpc::kOperationCount, table.size());
  std::vector<std::string> ours;
  for (std::size_t i = 0; i < rpc::kOperationCount; ++i) ours.emplace_back(rpc::wire_name(static_cast<rpc::Op>(i)));
  EXPECT_EQ(ours, table);

  std::string listed;
  // Builds the list as the message spells it, each name in backquotes with a comma between:
  // `snapshot`, `say` and so on.
  for (const std::string& name : table) listed += (listed.empty() ? "`" : ", `") + name + "`";
  for (const char* unknown : {"dismiss_kept_from_runs", "no_such_op"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(rpc::op_named(unknown));
    try {
      // The whole message is compared, so changing the table also changes what clients are told
      // about an unknown operation.
      rpc::decode(Json{{"op", unknown}});
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), std::string("unknown variant `") + unknown + "`, expected one of " + listed);
    }
  }
}

TEST(JsonParse, NegativeZeroIsTheFloatMinusZero) {
  for (const char* text : {"-0", "-0.0", "-0e0"}) {
    Json v = json::parse(text);
    ASSERT_TRUE(v.is_number_float()) << text;
    // The sign bit has to be asked for, because -0.0 == 0.0 is true and a plain comparison would
    // not notice a lost sign.
    EXPECT_TRUE(std::signbit(v.get<double>())) << text;
  }
  // Without the minus sign, zero stays an unsigned whole number.
  Json zero = json::parse("0");
  EXPECT_TRUE(zero.is_number_unsigned());

  // The rule holds at any place in a document and leaves its neighbours alone: 1 and 0 stay
  // unsigned, and -1 stays a whole number.
  Json nested = json::parse(R"({"a": [1, -0, {"b": -0}], "c": -1, "d": 0})");
  EXPECT_TRUE(nested["a"][1].is_number_float());
  EXPECT_TRUE(std::signbit(nested["a"][1].get<double>()));
  EXPECT_TRUE(nested["a"][2]["b"].is_number_float());
  EXPECT_TRUE(nested["a"][0].is_number_unsigned());
  EXPECT_TRUE(nested["c"].is_number_integer());
  EXPECT_EQ(nested["c"].get<std::int64_t>(), -1);
  EXPECT_TRUE(nested["d"].is_number_unsigned());

  // The variant that does not throw has to follow the same rule as parse.
  auto tried = json::try_parse("[-0]");
  ASSERT_TRUE(tried);
  EXPECT_TRUE((*tried)[0].is_number_float());
  // A lone minus sign is not a number at all, so it must not be taken for minus zero.
  EXPECT_FALSE(json::try_parse("-"));
}

// A number beyond a double's range is refused rather than read as infinity.
TEST(JsonParse, NumbersBeyondADoubleAreRefused) {
  EXPECT_FALSE(json::try_parse("1e400"));
  EXPECT_FALSE(json::try_parse(R"({"op": "raise_today", "amount": [-1e400]})"));
  // The largest double is about 1.8e308, so 1e309 lies just beyond it. Here parse throws where
  // try_parse gives an empty answer.
  EXPECT_THROW(json::parse(R"({"x": 1e309})"), Error);
  auto tiny = json::try_parse("1e-400");  // underflows to zero, still a number
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->get<double>(), 0.0);
  // The largest finite double itself is still accepted.
  EXPECT_TRUE(json::try_parse("1.7976931348623157e308"));
}

// The object around the arrays is a level too, so the total nesting is depth + 1.
std::string nested_subscription(std::size_t depth) {
  return R"({"op": "push_subscribe", "subscription": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A request nested ever deeper would exhaust the stack of whoever copies or writes it out (a push
// subscription is kept whole), so the parser refuses it; brackets inside strings do not count.
TEST(JsonParse, DeepNestingIsRefused) {
  const std::string deep = nested_subscription(100000);
  EXPECT_FALSE(json::try_parse(deep));
  EXPECT_THROW(json::parse(deep), Error);
  EXPECT_FALSE(json::try_parse(std::string(129, '[') + std::string(129, ']')));
  // Objects and arrays count together: 65 arrays, one object and 64 more arrays make 130 levels,
  // though neither run of arrays reaches 128 by itself.
  EXPECT_FALSE(json::try_parse(std::string(65, '[') + R"({"a": )" + std::string(64, '[') + std::string(64, ']') +
                               "}" + std::string(65, ']')));

  // 127 arrays inside the object make 128 levels, the deepest nesting accepted, and the
  // subscription must come through decoding unchanged.
  auto at_limit = json::try_parse(nested_subscription(127));
  ASSERT_TRUE(at_limit);
  rpc::Rpc decoded = rpc::decode(*at_limit);
  EXPECT_EQ(std::get<rpc::PushSubscribe>(decoded).subscription, (*at_limit)["subscription"]);
  EXPECT_TRUE(json::try_parse(std::string(128, '[') + std::string(128, ']')));

  // The string holds far more brackets than the limit allows. The escaped quote after them is the
  // trap: a depth count that took it for the end of the string would go on to count the brackets
  // behind it.
  const std::string brackets_in_text = R"({"op": "say", "text": ")" + std::string(5000, '[') + R"(\"\\[{"})";
  auto say = json::try_parse(brackets_in_text);
  ASSERT_TRUE(say);
  // Unescaped, the tail is a quote, one backslash and two opening brackets.
  EXPECT_EQ(std::get<rpc::Say>(rpc::decode(*say)).text, std::string(5000, '[') + "\"\\[{");
}

}  // namespace
}  // namespace tolvet
