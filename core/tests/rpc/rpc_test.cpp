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

namespace tolvet {
namespace {

// Rows of {"in": request, "decoded": expected} or {"in": request, "err": expected refusal}. The
// file goes through json::parse, so "-0" and names given twice in it are read the way a request's
// text is.
Json load_cases() {
  const char* dir = std::getenv("TOLVET_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "core/tests/data") + "/rpc_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

TEST(RpcDecode, FixtureRows) {
  const Json cases = load_cases();
  ASSERT_TRUE(cases.is_array());
  ASSERT_GT(cases.size(), 100u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& row = cases[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + json::dump(row["in"]));
    ASSERT_TRUE(row.contains("in"));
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
        ADD_FAILURE() << "decoded to " << json::dump(rpc::to_json(decoded));
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), row["err"].get<std::string>());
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
    if (!row.contains("decoded")) continue;
    const Json& in = row["in"];
    (in.is_array() ? array_form : object_form).insert(row["decoded"]["op"].get<std::string>());
  }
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
  EXPECT_EQ(json::dump(rpc::to_json(token)).find("ghp_1"), std::string::npos);

  rpc::Rpc key = rpc::decode(json::parse(R"(["set_key", "openai", "sk-2", null])"));
  ASSERT_TRUE(std::get<rpc::SetKey>(key).key);
  EXPECT_TRUE(std::get<rpc::SetKey>(key).key->equals("sk-2"));
  rpc::Rpc agent_key = rpc::decode(json::parse(R"({"op": "agent_key", "agent_id": 1, "provider": "openai", "key": ""})"));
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
  EXPECT_EQ(rpc::kOperationCount, 145u);
  EXPECT_EQ(rpc::wire_name(rpc::Op::snapshot), "snapshot");
  EXPECT_EQ(rpc::op_number(rpc::Op::snapshot), 1);
  EXPECT_EQ(rpc::op_number(rpc::Op::choose_backup_file), 9);
  EXPECT_EQ(rpc::op_number(rpc::Op::save_settings), 101);
  EXPECT_EQ(rpc::op_number(rpc::Op::push_test), 143);
  // A new operation comes last: the numbers of those before it stay.
  EXPECT_EQ(rpc::op_number(rpc::Op::message_part), 144);
  EXPECT_EQ(rpc::op_number(rpc::Op::dismiss_kept_from_runs), 145);
  EXPECT_EQ(rpc::record_name(rpc::Op::found_tolvet), "FoundTolvet");
  EXPECT_EQ(rpc::record_name(rpc::Op::push_unsubscribe), "PushUnsubscribe");
  for (std::size_t i = 0; i < rpc::kOperationCount; ++i) {
    auto op = static_cast<rpc::Op>(i);
    ASSERT_EQ(rpc::op_named(rpc::wire_name(op)), op);
  }
  EXPECT_FALSE(rpc::op_named("Snapshot"));
  EXPECT_FALSE(rpc::op_named(""));

  // The variant alternative follows the operation.
  rpc::Rpc say = rpc::decode(Json{{"op", "say"}, {"text", "hi"}});
  EXPECT_EQ(rpc::op_of(say), rpc::Op::say);
  ASSERT_TRUE(std::holds_alternative<rpc::Say>(say));
  EXPECT_EQ(std::get<rpc::Say>(say).text, "hi");
  rpc::Rpc zones = rpc::decode(json::parse(R"(["set_terrain_zones", [["the marshy shore", 1, 2, 3]]])"));
  ASSERT_TRUE(std::holds_alternative<rpc::SetTerrainZones>(zones));
  EXPECT_EQ(std::get<rpc::SetTerrainZones>(zones).zones.at(0).r, 3.0);
  EXPECT_EQ(rpc::op_of(rpc::decode(Json{{"op", "snapshot"}})), rpc::Op::snapshot);
}

TEST(JsonParse, NegativeZeroIsTheFloatMinusZero) {
  for (const char* text : {"-0", "-0.0", "-0e0"}) {
    Json v = json::parse(text);
    ASSERT_TRUE(v.is_number_float()) << text;
    EXPECT_TRUE(std::signbit(v.get<double>())) << text;
  }
  Json zero = json::parse("0");
  EXPECT_TRUE(zero.is_number_unsigned());

  Json nested = json::parse(R"({"a": [1, -0, {"b": -0}], "c": -1, "d": 0})");
  EXPECT_TRUE(nested["a"][1].is_number_float());
  EXPECT_TRUE(std::signbit(nested["a"][1].get<double>()));
  EXPECT_TRUE(nested["a"][2]["b"].is_number_float());
  EXPECT_TRUE(nested["a"][0].is_number_unsigned());
  EXPECT_TRUE(nested["c"].is_number_integer());
  EXPECT_EQ(nested["c"].get<std::int64_t>(), -1);
  EXPECT_TRUE(nested["d"].is_number_unsigned());

  auto tried = json::try_parse("[-0]");
  ASSERT_TRUE(tried);
  EXPECT_TRUE((*tried)[0].is_number_float());
  EXPECT_FALSE(json::try_parse("-"));
}

// A number beyond a double's range is refused rather than read as infinity.
TEST(JsonParse, NumbersBeyondADoubleAreRefused) {
  EXPECT_FALSE(json::try_parse("1e400"));
  EXPECT_FALSE(json::try_parse(R"({"op": "raise_today", "amount": [-1e400]})"));
  EXPECT_THROW(json::parse(R"({"x": 1e309})"), Error);
  auto tiny = json::try_parse("1e-400");  // underflows to zero, still a number
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->get<double>(), 0.0);
  EXPECT_TRUE(json::try_parse("1.7976931348623157e308"));
}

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
  EXPECT_FALSE(json::try_parse(std::string(65, '[') + R"({"a": )" + std::string(64, '[') + std::string(64, ']') +
                               "}" + std::string(65, ']')));

  auto at_limit = json::try_parse(nested_subscription(127));
  ASSERT_TRUE(at_limit);
  rpc::Rpc decoded = rpc::decode(*at_limit);
  EXPECT_EQ(std::get<rpc::PushSubscribe>(decoded).subscription, (*at_limit)["subscription"]);
  EXPECT_TRUE(json::try_parse(std::string(128, '[') + std::string(128, ']')));

  const std::string brackets_in_text = R"({"op": "say", "text": ")" + std::string(5000, '[') + R"(\"\\[{"})";
  auto say = json::try_parse(brackets_in_text);
  ASSERT_TRUE(say);
  EXPECT_EQ(std::get<rpc::Say>(rpc::decode(*say)).text, std::string(5000, '[') + "\"\\[{");
}

}  // namespace
}  // namespace tolvet
