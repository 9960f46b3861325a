#include "engine_home.hpp"
#include "fake_provider.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class SettingsTest : public EngineHomeTest {
 protected:
  // The Anthropic key check goes to the loopback fake.
  void SetUp() override {
    write_file(home() / "settings.toml", "[anthropic]\nbase_url = \"" + fake.base_url() + "\"\n");
  }
  Json save(const std::string& patch) { return call(engine(), R"({"op":"save_settings","patch":)" + patch + "}"); }
  std::string refuse(const std::string& patch) {
    return refusal(engine(), R"({"op":"save_settings","patch":)" + patch + "}");
  }

  FakeProvider fake;
};

TEST_F(SettingsTest, PatchChangesOnlyWhatItNames) {
  Tolvet& t = engine();
  Settings before = t.settings();
  EXPECT_EQ(save("{}"), Json::object());
  EXPECT_EQ(t.settings(), before);
  auto events = t.subscribe();
  save(R"({"budget_reset_hour":30,"daily_budget":-2.5,"theme":"night","reference_model":"","usage_count":false,)"
       R"("quiet_hours":" 22-7 ","public_url":"  https://wendle.example.org//  ","sandbox_mode":"restricted",)"
       R"("ollama_url":"http://127.0.0.1:11434","openai_base_url":"https://llm.example.org/v1","time_of_day":"dusk"})");
  Settings s = t.settings();
  EXPECT_EQ(s.budget_reset_hour, 23);
  EXPECT_EQ(s.daily_budget, 0.0);
  EXPECT_EQ(s.theme, "night");
  EXPECT_EQ(s.reference_model, "");
  EXPECT_FALSE(s.usage_count);
  EXPECT_EQ(s.phone.quiet_hours, "22-7");
  EXPECT_EQ(s.phone.public_url, "https://wendle.example.org");
  EXPECT_EQ(s.sandbox_mode, "restricted");
  EXPECT_EQ(s.ollama.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(s.openai.base_url, "https://llm.example.org/v1");
  EXPECT_EQ(s.time_of_day, "dusk");
  EXPECT_EQ(s.default_model, before.default_model);
  EXPECT_EQ(drain_types(events).front(), "settings");
  // Saved to the file: a fresh read agrees.
  EXPECT_EQ(t.settings_fresh().phone.public_url, "https://wendle.example.org");
  save(R"({"quiet_hours":"   ","public_url":""})");
  EXPECT_EQ(t.settings().phone.quiet_hours, "");
  EXPECT_EQ(t.settings().phone.public_url, "");
}

TEST_F(SettingsTest, RefusedPatchesChangeNothing) {
  Tolvet& t = engine();
  Settings before = t.settings();
  const std::string quiet = "quiet hours look like 22-7 (from 10pm to 7am)";
  const std::string phone = "the phone address must start with https:// (phones only install and notify over https)";
  struct Case {
    std::string patch, text;
  };
  const Case cases[] = {
      {R"({"quiet_hours":"7-7","theme":"night"})", quiet},
      {R"({"quiet_hours":"abc"})", quiet},
      {R"({"quiet_hours":"25-3"})", quiet},
      {R"({"public_url":"http://wendle.example.org","theme":"night"})", phone},
      {R"({"public_url":"wendle.example.org"})", phone},
      {R"({"quiet_hours":"7-7","public_url":"http://x"})", quiet},
      {R"({"sandbox_mode":"none"})", "the sandbox mode is seatbelt, restricted or off"},
      {R"({"openai_base_url":"http://llm.example.org/v1"})",
       "the OpenAI address must start with https:// (plain http only to this computer)"},
      {R"({"ollama_url":"http://192.168.1.20:11434"})",
       "the Ollama address must start with https:// (plain http only to this computer)"},
      {R"({"ollama_url":"localhost:11434"})",
       "the Ollama address must start with https:// (plain http only to this computer)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refuse(c.patch), c.text) << c.patch;
  EXPECT_EQ(t.settings(), before);
  for (const char* ok : {R"({"sandbox_mode":"off"})", R"({"sandbox_mode":"seatbelt"})",
                         R"({"ollama_url":"http://localhost:11434"})", R"({"openai_base_url":"http://[::1]:8080/v1"})"})
    EXPECT_EQ(save(ok), Json::object()) << ok;
}

TEST_F(SettingsTest, OverlappingSavesKeepEachOthersChanges) {
  Tolvet& t = engine();
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      if (i % 2)
        save(R"({"theme":"t)" + std::to_string(i) + R"("})");
      else
        save(R"({"time_of_day":"d)" + std::to_string(i) + R"("})");
    });
  for (auto& w : writers) w.join();
  Settings s = t.settings_fresh();
  EXPECT_TRUE(s.theme.starts_with("t")) << s.theme;
  EXPECT_TRUE(s.time_of_day.starts_with("d")) << s.time_of_day;
}

TEST_F(SettingsTest, SetKeyChecksStoresAndNeverEchoes) {
  Tolvet& t = engine();
  const std::string key = "sk-ant-test-0123456789";
  fake.push(ScriptedReply::json(401, Json{{"error", "nope"}}));
  EXPECT_EQ(refusal(t, R"({"op":"set_key","provider":"anthropic","key":")" + key + R"("})"),
            "anthropic didn't accept that key");
  EXPECT_FALSE(t.settings().anthropic.api_key.has_value());
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/v1/models");
  EXPECT_EQ(fake.requests()[0].header("x-api-key"), key);

  fake.push(ScriptedReply::json(200, Json{{"data", Json::array()}}));
  Json stored = call(t, R"({"op":"set_key","provider":"anthropic","key":"  )" + key + R"(  "})");
  EXPECT_EQ(stored, (Json{{"stored", true}}));
  EXPECT_EQ(stored.dump().find(key), std::string::npos);
  ASSERT_TRUE(t.settings().anthropic.api_key.has_value());
  EXPECT_TRUE(t.settings().anthropic.api_key->equals(key));

  // Blank clears without asking the provider; an unchecked key is stored without asking either.
  EXPECT_EQ(call(t, R"({"op":"set_key","provider":"anthropic","key":"   "})"), (Json{{"stored", false}}));
  EXPECT_FALSE(t.settings().anthropic.api_key.has_value());
  EXPECT_EQ(call(t, R"({"op":"set_key","provider":"openai","key":"sk-o","check":false})"), (Json{{"stored", true}}));
  EXPECT_TRUE(t.settings().openai.api_key->equals("sk-o"));
  EXPECT_EQ(call(t, R"({"op":"set_key","provider":"openai"})"), (Json{{"stored", false}}));
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(refusal(t, R"({"op":"set_key","provider":"gemini","key":"k"})"), "keys are for anthropic or openai");
  EXPECT_EQ(refusal(t, R"({"op":"set_key","provider":"gemini","key":"k","check":false})"),
            "keys are for anthropic or openai");
}

TEST_F(SettingsTest, AgentKeyNeedsTheAgentFirst) {
  Tolvet& t = engine();
  EXPECT_EQ(refusal(t, R"({"op":"agent_key","agent_id":987654,"provider":"anthropic","key":"k"})"),
            "Query returned no rows");
  EXPECT_TRUE(fake.requests().empty());
  const std::int64_t town = t.current_tolvet();
  std::int64_t mayor = t.db()->mayor(town).id;
  const std::string base = R"({"op":"agent_key","agent_id":)" + std::to_string(mayor);
  fake.push(ScriptedReply::json(403, Json::object()));
  EXPECT_EQ(refusal(t, base + R"(,"provider":"anthropic","key":"own-key"})"), "anthropic didn't accept that key");
  EXPECT_FALSE(t.agent_key(mayor, "anthropic").has_value());
  auto events = t.subscribe();
  EXPECT_EQ(call(t, base + R"(,"provider":"anthropic","key":"own-key","check":false})"), (Json{{"stored", true}}));
  EXPECT_TRUE(t.agent_key(mayor, "anthropic")->equals("own-key"));
  EXPECT_EQ(drain_types(events), (std::vector<std::string>{"agents"}));
  EXPECT_EQ(call(t, base + R"(,"provider":"anthropic","key":" "})"), (Json{{"stored", false}}));
  EXPECT_FALSE(t.agent_key(mayor, "anthropic").has_value());
  EXPECT_EQ(refusal(t, base + R"(,"provider":"ollama","key":"k","check":false})"),
            "an agent can have its own key for Anthropic or OpenAI");
}

}  // namespace
