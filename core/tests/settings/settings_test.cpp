#include "settings/neighbours.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/keyring.hpp"
#include "temp_home.hpp"
#include "settings/vault.hpp"
#include "patience.hpp"

namespace fs = std::filesystem;
using namespace tolvet;
using namespace tolvet::testing;

namespace {

// An in-memory keyring that can be told to refuse stores of names containing `refuse_containing`.
class FakeKeyring final : public platform::Keyring {
 public:
  std::map<std::string, std::string> items;  // account -> data
  std::optional<std::string> refuse_containing;

  bool read(const platform::KeyringItemId& id, std::string& data) override {
    auto it = items.find(id.account);
    if (it == items.end()) return false;
    data = it->second;
    return true;
  }
  bool exists(const platform::KeyringItemId& id) override { return items.count(id.account) > 0; }
  std::optional<platform::KeyringRefusal> store(const platform::KeyringItemId& id, std::string_view,
                                                std::string_view data) override {
    if (refuse_containing && id.account.find(*refuse_containing) != std::string::npos)
      return platform::KeyringRefusal{-128, "the keyring is locked"};
    items[id.account] = std::string(data);
    return std::nullopt;
  }
  void erase(const platform::KeyringItemId& id) override { items.erase(id.account); }
};

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return "<no error>";
}

std::string key_of(const std::optional<Secret>& s) { return s ? s->expose() : "<absent>"; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SettingsTest : public HomeTest {
 protected:
  SettingsTest() { fs::create_directories(home()); }
  fs::path file() const { return home() / "settings.toml"; }
  std::string text() const { return read_file(file()); }
  // The data home's entries, apart from the vault's change mark.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(home())) names.insert(e.path().filename().string());
    names.erase(std::string(vault::kMarkFile));
    return names;
  }

 private:
  ScopedEnv no_anthropic_{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv no_openai_{"OPENAI_API_KEY", std::nullopt};
};

// Keychain mode, against an in-memory keyring.
class SettingsKeychain : public SettingsTest {
 protected:
  std::optional<std::string> vault_value(std::string_view name) {
    auto v = vault::get(home(), name);
    return v ? std::optional<std::string>(v->expose()) : std::nullopt;
  }
  FakeKeyring keyring_;

 private:
  platform::ScopedKeyring use_{keyring_};
  ScopedEnv keychain_{"TOLVET_VAULT", std::nullopt};
};

const char* kMoveNotice = "moved API keys and Wendle credentials from the settings file into the Keychain\n";

}  // namespace

// ---- Record, defaults and template ----

TEST(SettingsDefaults, EveryDefault) {
  const Settings d = Settings::defaults();
  EXPECT_EQ(d.default_model, "claude-haiku-5-5");
  EXPECT_EQ(d.reference_model, "claude-sonnet-5-5");
  EXPECT_EQ(d.daily_budget, 5.0);
  EXPECT_EQ(d.budget_reset_hour, 0);
  EXPECT_EQ(d.sandbox_mode, "seatbelt");
  EXPECT_EQ(d.theme, "ledger");
  EXPECT_EQ(d.time_of_day, "clock");
  EXPECT_FALSE(d.anthropic.api_key);
  EXPECT_EQ(d.anthropic.base_url, "https://api.anthropic.com");
  EXPECT_FALSE(d.openai.api_key);
  EXPECT_EQ(d.openai.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(d.ollama.base_url, "http://localhost:11434");
  EXPECT_EQ(d.phone.public_url, "");
  EXPECT_EQ(d.phone.port, 7777);
  EXPECT_EQ(d.phone.quiet_hours, "");
  EXPECT_EQ(d.cloud.url, kCloudUrl);
  EXPECT_TRUE(d.cloud.url.starts_with("https://"));
  EXPECT_FALSE(d.cloud.url.ends_with("/"));
  EXPECT_EQ(d.cloud.mac_id, "");
  EXPECT_TRUE(d.cloud.secret.empty());
  EXPECT_TRUE(d.cloud.tunnel_token.empty());
  EXPECT_TRUE(d.prices.empty());
  EXPECT_TRUE(d.usage_count);
  // The empty text and the template both read as the defaults.
  EXPECT_EQ(Settings::parse(""), d);
  EXPECT_EQ(Settings::parse(Settings::first_run_template()), d);
}

TEST(SettingsDefaults, CloneIsIndependent) {
  Settings a;
  a.anthropic.api_key = Secret("sk-ant-1");
  a.cloud.secret = Secret("s");
  Settings b = a.clone();
  EXPECT_EQ(a, b);
  b.anthropic.api_key = Secret("other");
  b.cloud.secret = Secret("t");
  EXPECT_EQ(key_of(a.anthropic.api_key), "sk-ant-1");
  EXPECT_EQ(a.cloud.secret.expose(), "s");
}

TEST(SettingsDefaults, TemplateLines) {
  const std::string t(Settings::first_run_template());
  ASSERT_TRUE(t.ends_with("\n"));
  const auto lines = lines_of(t);
  ASSERT_EQ(lines.size(), 34u);
  // The second line does not claim that keys live in the file.
  EXPECT_EQ(lines[1].find("live in this file"), std::string::npos);
  EXPECT_NE(lines[1].find("Keychain"), std::string::npos);
  const std::map<int, std::string> fixed = {
      {1, "# Tolvet settings."},
      {3, "# Edit, save, and Tolvet picks up the change on the next model call."},
      {4, ""},
      {5, "default_model = \"claude-haiku-5-5\""},
      {6, "daily_budget = 5.0"},
      {7, "# seatbelt (macOS sandbox-exec), restricted (workspace only, best effort), or off"},
      {8, "sandbox_mode = \"seatbelt\""},
      {9, "theme = \"ledger\""},
      {10, "# clock (follow local time), day, night, or quick (a full day every four minutes)"},
      {11, "time_of_day = \"clock\""},
      {12, ""},
      {13, "[anthropic]"},
      {15, "base_url = \"https://api.anthropic.com\""},
      {16, ""},
      {17, "[openai]"},
      {18, "# Any OpenAI-compatible endpoint. Use models named \"openai:<model>\"."},
      {20, "base_url = \"https://api.openai.com/v1\""},
      {21, ""},
      {22, "[ollama]"},
      {23, "# Local models through Ollama. Use models named \"ollama:<model>\", e.g. \"ollama:qwen3.6:35b-a3b\"."},
      {24, "base_url = \"http://localhost:11434\""},
      {25, ""},
      {26, "[phone]"},
      {27, "# The stable https address your phone uses to reach this Mac (scripts/phone-access.sh sets it)."},
      {28, "public_url = \"\""},
      {29, "port = 7777"},
      {30, ""},
      {31, "# Optional price overrides, dollars per million tokens."},
      {32, "# [prices.\"openai:gpt-5-mini\"]"},
      {33, "# input = 0.25"},
      {34, "# output = 2.0"},
  };
  for (const auto& [n, want] : fixed) EXPECT_EQ(lines[n - 1], want) << "line " << n;
  EXPECT_TRUE(lines[13].starts_with("# api_key = \"")) << lines[13];
  EXPECT_TRUE(lines[18].starts_with("# api_key = \"")) << lines[18];
}

// ---- Reading ----

TEST(SettingsRead, AcceptedForms) {
  struct Case {
    const char* name;
    const char* toml;
    std::function<void(const Settings&)> check;
  };
  const std::vector<Case> cases = {
      {"integer budget", "daily_budget = 10", [](const Settings& s) { EXPECT_EQ(s.daily_budget, 10.0); }},
      {"reset hour 30", "budget_reset_hour = 30", [](const Settings& s) { EXPECT_EQ(s.budget_reset_hour, 30); }},
      {"reset hour 255", "budget_reset_hour = 255",
       [](const Settings& s) { EXPECT_EQ(s.budget_reset_hour, 255); }},
      {"phone with quiet hours only", "[phone]\nquiet_hours = \"22-7\"",
       [](const Settings& s) {
         EXPECT_EQ(s.phone.port, 7777);
         EXPECT_EQ(s.phone.public_url, "");
         EXPECT_EQ(s.phone.quiet_hours, "22-7");
       }},
      {"unknown keys", "colour = \"red\"\n[cloud]\nregion = \"eu\"\nmac_id = \"m1\"\n[extra]\nx = 1",
       [](const Settings& s) {
         Settings want;
         want.cloud.mac_id = "m1";
         EXPECT_EQ(s, want);
       }},
      {"inline table", "anthropic = { base_url = \"http://a.test\" }",
       [](const Settings& s) {
         EXPECT_EQ(s.anthropic.base_url, "http://a.test");
         EXPECT_FALSE(s.anthropic.api_key);
       }},
      {"array form, short", "phone = [\"https://p.test\", 8080]",
       [](const Settings& s) {
         EXPECT_EQ(s.phone.public_url, "https://p.test");
         EXPECT_EQ(s.phone.port, 8080);
         EXPECT_EQ(s.phone.quiet_hours, "");
       }},
      {"array form, full cloud", "cloud = [\"https://c.test\", \"mac\", \"sec\", \"tun\"]",
       [](const Settings& s) {
         EXPECT_EQ(s.cloud.url, "https://c.test");
         EXPECT_EQ(s.cloud.mac_id, "mac");
         EXPECT_EQ(s.cloud.secret.expose(), "sec");
         EXPECT_EQ(s.cloud.tunnel_token.expose(), "tun");
       }},
      {"dotted keys", "openai.base_url = \"http://o.test/v1\"\nphone.port = 0",
       [](const Settings& s) {
         EXPECT_EQ(s.openai.base_url, "http://o.test/v1");
         EXPECT_EQ(s.phone.port, 0);
       }},
      {"empty api key is kept as written", "[openai]\napi_key = \"\"",
       [](const Settings& s) { EXPECT_EQ(key_of(s.openai.api_key), ""); }},
      {"all scalars", "default_model = \"m\"\nreference_model = \"r\"\nsandbox_mode = \"off\"\ntheme = \"parchment\"\n"
                      "time_of_day = \"quick\"\nusage_count = false\n[phone]\nport = 65535",
       [](const Settings& s) {
         EXPECT_EQ(s.default_model, "m");
         EXPECT_EQ(s.reference_model, "r");
         EXPECT_EQ(s.sandbox_mode, "off");
         EXPECT_EQ(s.theme, "parchment");
         EXPECT_EQ(s.time_of_day, "quick");
         EXPECT_FALSE(s.usage_count);
         EXPECT_EQ(s.phone.port, 65535);
       }},
      {"prices in model order", "[prices.\"z-model\"]\ninput = 1\noutput = 2.5\n"
                                "[prices]\n\"openai:gpt-5-mini\" = [0.25, 2]\n\"a\" = { input = 3, output = 4, note = \"x\" }",
       [](const Settings& s) {
         std::vector<std::string> ids;
         for (const auto& [id, p] : s.prices) ids.push_back(id);
         EXPECT_EQ(ids, (std::vector<std::string>{"a", "openai:gpt-5-mini", "z-model"}));
         EXPECT_EQ(s.prices.at("z-model"), (pricing::Price{1.0, 2.5}));
         EXPECT_EQ(s.prices.at("openai:gpt-5-mini"), (pricing::Price{0.25, 2.0}));
         EXPECT_EQ(s.prices.at("a"), (pricing::Price{3.0, 4.0}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Settings::parse(c.toml));
  }
}

TEST(SettingsRead, RefusedValues) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"budget_reset_hour = 300", "invalid value: integer `300`, expected u8 for key `budget_reset_hour`"},
      {"budget_reset_hour = -1", "invalid value: integer `-1`, expected u8 for key `budget_reset_hour`"},
      {"[phone]\nport = 65536", "invalid value: integer `65536`, expected u16 for key `phone.port`"},
      {"[phone]\nport = -1", "invalid value: integer `-1`, expected u16 for key `phone.port`"},
      {"[phone]\nport = \"80\"", "invalid type: string \"80\", expected u16 for key `phone.port`"},
      {"phone = \"22-7\"", "invalid type: string \"22-7\", expected struct PhoneCfg for key `phone`"},
      {"anthropic = 5", "invalid type: integer `5`, expected struct AnthropicCfg for key `anthropic`"},
      {"openai = true", "invalid type: boolean `true`, expected struct OpenAiCfg for key `openai`"},
      {"ollama = 1.5", "invalid type: floating point `1.5`, expected struct OllamaCfg for key `ollama`"},
      {"cloud = \"x\"", "invalid type: string \"x\", expected struct CloudCfg for key `cloud`"},
      {"phone = [\"a\", 1, \"b\", 4]", "invalid length 4, expected struct PhoneCfg with 3 elements for key `phone`"},
      {"phone = [1]", "invalid type: integer `1`, expected a string for key `phone.public_url`"},
      {"default_model = 5", "invalid type: integer `5`, expected a string for key `default_model`"},
      {"daily_budget = \"5\"", "invalid type: string \"5\", expected f64 for key `daily_budget`"},
      {"usage_count = 1", "invalid type: integer `1`, expected a boolean for key `usage_count`"},
      {"budget_reset_hour = 1.0", "invalid type: floating point `1.0`, expected u8 for key `budget_reset_hour`"},
      {"[anthropic]\napi_key = 42", "invalid type: integer `42`, expected a string for key `anthropic.api_key`"},
      {"prices = \"cheap\"", "invalid type: string \"cheap\", expected a map for key `prices`"},
      {"[prices.m]\ninput = 1", "missing field `output` for key `prices.\"m\"`"},
      {"[prices]\nm = [1, 2, 3]", "invalid length 3, expected struct Price with 2 elements for key `prices.\"m\"`"},
      {"[prices]\nm = \"1/2\"", "invalid type: string \"1/2\", expected struct Price for key `prices.\"m\"`"},
      {"[prices.m]\ninput = \"1\"\noutput = 2",
       "invalid type: string \"1\", expected f64 for key `prices.\"m\"`"},
  };
  for (const auto& [toml, want] : cases) {
    const std::string& text = toml;  // a lambda may not capture a structured binding everywhere
    EXPECT_EQ(error_of([&] { Settings::parse(text); }), want) << toml;
  }
}

TEST(SettingsRead, SyntaxErrorNamesThePlace) {
  std::string e = error_of([] { Settings::parse("theme = \"ledger\"\ndaily_budget = = 5\n"); });
  EXPECT_NE(e.find("line 2"), std::string::npos) << e;
}

// ---- Loading ----

TEST_F(SettingsTest, MissingFileBecomesTheTemplate) {
  Settings s = Settings::load_or_init(file());
  EXPECT_EQ(text(), Settings::first_run_template());
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(s, Settings::defaults());
  EXPECT_EQ(listing(), (std::set<std::string>{"settings.toml"}));
  // A second load reads the same and leaves the file alone.
  EXPECT_EQ(Settings::load_or_init(file()), Settings::defaults());
  EXPECT_EQ(text(), Settings::first_run_template());
}

TEST_F(SettingsTest, LoadTightensTheMode) {
  write_file(file(), "theme = \"parchment\"\n");
  fs::permissions(file(), fs::perms(0644));
  EXPECT_EQ(Settings::load_or_init(file()).theme, "parchment");
  EXPECT_EQ(file_mode(file()), 0600u);
}

TEST_F(SettingsTest, BadFileFailsTheLoadAndIsNeverOverwritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"budget_reset_hour = 300\n", "invalid value: integer `300`, expected u8 for key `budget_reset_hour`"},
      {"phone = 7\n", "invalid type: integer `7`, expected struct PhoneCfg for key `phone`"},
      {"[prices.x]\noutput = 1\n", "missing field `input` for key `prices.\"x\"`"},
      {"[anthropic]\napi_key = \"sk-ant-kept\"\nthis is not toml\n", ""},
  };
  for (const auto& [content, cause] : cases) {
    SCOPED_TRACE(content);
    write_file(file(), content);
    std::string e = error_of([&] { Settings::load_or_init(file()); });
    const std::string prefix = "reading " + file().string() + ": ";
    EXPECT_TRUE(e.starts_with(prefix)) << e;
    if (!cause.empty()) {
      EXPECT_EQ(e, prefix + cause);
    }
    EXPECT_EQ(e.find("sk-ant-kept"), std::string::npos);
    // Saves refuse rather than replace a file they cannot read.
    if (cause.empty()) {
      EXPECT_TRUE(error_of([&] { Settings::save_public(Settings{}, file()); }).starts_with(prefix));
      EXPECT_TRUE(error_of([&] { Settings::save_key(file(), "openai", Secret("k")); }).starts_with(prefix));
      EXPECT_TRUE(error_of([&] { Settings::save_cloud(file(), std::nullopt); }).starts_with(prefix));
    }
    EXPECT_EQ(text(), content);
  }
}

TEST_F(SettingsTest, FileModeKeepsKeysInTheFile) {
  const std::string content =
      "# mine\n[anthropic]\n# my key\napi_key = \"  sk-ant-file  \"\n[cloud]\nsecret = \"s1\"\ntunnel_token = \"t1\"\n";
  write_file(file(), content);
  ::testing::internal::CaptureStderr();
  Settings s = Settings::load_or_init(file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text(), content);
  EXPECT_EQ(key_of(s.anthropic.api_key), "  sk-ant-file  ");
  EXPECT_EQ(s.cloud.secret.expose(), "s1");
  EXPECT_EQ(s.cloud.tunnel_token.expose(), "t1");
  EXPECT_FALSE(fs::exists(home() / "connectors"));
}

TEST_F(SettingsTest, KeysFromTheEnvironment) {
  struct Case {
    const char* file;
    std::optional<std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "<absent>"},
      {"", "", "<absent>"},
      {"", " sk-env ", " sk-env "},
      {"[openai]\napi_key = \"\"\n", "sk-env", "sk-env"},
      {"[openai]\napi_key = \"\"\n", std::nullopt, "<absent>"},
      {"[openai]\napi_key = \"sk-file\"\n", "sk-env", "sk-file"},
      {"", "\xff\xfe", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + std::string(" / ") + c.env.value_or("<unset>"));
    write_file(file(), c.file);
    ScopedEnv a("ANTHROPIC_API_KEY", c.env);
    ScopedEnv o("OPENAI_API_KEY", c.env);
    Settings s = Settings::load_or_init(file());
    EXPECT_EQ(key_of(s.openai.api_key), c.want);
    if (std::string(c.file).empty()) {
      EXPECT_EQ(key_of(s.anthropic.api_key), c.want);
    }
    EXPECT_EQ(text(), c.file);  // the environment's key is never written
  }
}

TEST_F(SettingsKeychain, KeysMoveIntoTheVault) {
  write_file(file(),
             "# top comment\n"
             "theme = \"ledger\"\n"
             "openai = { api_key = \"sk-oa\", base_url = \"http://o.test/v1\" }\n"
             "\n"
             "[anthropic]\n"
             "# my key, pasted today\n"
             "api_key = \" sk-ant-123 \"\n"
             "base_url = \"https://api.anthropic.com\"\n"
             "\n"
             "[cloud]\n"
             "mac_id = \"mac-1\"\n"
             "secret = \"cloud-secret\" # the secret\n"
             "tunnel_token = \"tunnel-1\"\n");
  ::testing::internal::CaptureStderr();
  Settings s = Settings::load_or_init(file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kMoveNotice);
  EXPECT_EQ(text(),
            "# top comment\n"
            "theme = \"ledger\"\n"
            "openai = { base_url = \"http://o.test/v1\" }\n"
            "\n"
            "[anthropic]\n"
            "# my key, pasted today\n"
            "base_url = \"https://api.anthropic.com\"\n"
            "\n"
            "[cloud]\n"
            "mac_id = \"mac-1\"\n"
            "secret = \"\"\n"
            "tunnel_token = \"\"\n");
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(vault_value("key.anthropic"), "sk-ant-123");
  EXPECT_EQ(vault_value("key.openai"), "sk-oa");
  EXPECT_EQ(vault_value("cloud.secret"), "cloud-secret");
  EXPECT_EQ(vault_value("cloud.tunnel"), "tunnel-1");
  EXPECT_EQ(key_of(s.anthropic.api_key), "sk-ant-123");
  EXPECT_EQ(key_of(s.openai.api_key), "sk-oa");
  EXPECT_EQ(s.cloud.secret.expose(), "cloud-secret");
  EXPECT_EQ(s.cloud.tunnel_token.expose(), "tunnel-1");
  EXPECT_EQ(s.cloud.mac_id, "mac-1");
  EXPECT_EQ(listing(), (std::set<std::string>{"settings.toml"}));

  // Nothing left to move: the next load is quiet, the file stays, the vault fills the record.
  const std::string after = text();
  ::testing::internal::CaptureStderr();
  Settings again = Settings::load_or_init(file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text(), after);
  EXPECT_EQ(again, s);
}

TEST_F(SettingsKeychain, TheFileKeyReplacesTheVaultEntry) {
  vault::put(home(), "key.openai", Secret("sk-old"));
  write_file(file(), "[openai]\napi_key = \"sk-new\"\n");
  ::testing::internal::CaptureStderr();
  Settings s = Settings::load_or_init(file());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(key_of(s.openai.api_key), "sk-new");
  EXPECT_EQ(vault_value("key.openai"), "sk-new");
  EXPECT_EQ(text(), "[openai]\n");
}

TEST_F(SettingsKeychain, BlankFileValuesAreLeftAndTheVaultWins) {
  vault::put(home(), "key.anthropic", Secret("sk-vault"));
  const std::string content = "[anthropic]\napi_key = \"   \"\n[cloud]\nsecret = \"\"\n";
  write_file(file(), content);
  ::testing::internal::CaptureStderr();
  Settings s = Settings::load_or_init(file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text(), content);
  EXPECT_EQ(key_of(s.anthropic.api_key), "sk-vault");
}

TEST_F(SettingsKeychain, ASecretTheVaultRefusesStaysAndIsReported) {
  keyring_.refuse_containing = "key.openai";
  write_file(file(), "[anthropic]\napi_key = \"sk-a\"\n[openai]\napi_key = \"sk-o\"\n");
  ::testing::internal::CaptureStderr();
  Settings s = Settings::load_or_init(file());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text(), "[anthropic]\n[openai]\napi_key = \"sk-o\"\n");
  const auto lines = lines_of(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0] + "\n", kMoveNotice);
  EXPECT_NE(lines[1].find("openai.api_key"), std::string::npos) << err;
  EXPECT_NE(lines[1].find("wouldn't keep it"), std::string::npos) << err;
  EXPECT_EQ(lines[1].find("sk-o"), std::string::npos) << err;
  EXPECT_EQ(key_of(s.anthropic.api_key), "sk-a");
  EXPECT_EQ(key_of(s.openai.api_key), "sk-o");  // the file's value stays in use

  // Once the keyring takes it, the next load moves it.
  keyring_.refuse_containing.reset();
  ::testing::internal::CaptureStderr();
  Settings::load_or_init(file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kMoveNotice);
  EXPECT_EQ(text(), "[anthropic]\n[openai]\n");
}

TEST_F(SettingsKeychain, ASecretInAnArrayFormTableStaysAndIsReported) {
  const std::string content = "anthropic = [\"sk-a\", \"https://a.test\"]\ncloud = [\"https://c.test\", \"m\", \"s\", \" \"]\n";
  write_file(file(), content);
  ::testing::internal::CaptureStderr();
  Settings s = Settings::load_or_init(file());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text(), content);
  const auto lines = lines_of(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_NE(lines[0].find("anthropic.api_key, cloud.secret"), std::string::npos) << err;
  EXPECT_EQ(lines[0].find("tunnel_token"), std::string::npos) << err;  // blank: nothing to move
  EXPECT_EQ(lines[0].find("sk-a"), std::string::npos) << err;
  EXPECT_EQ(key_of(s.anthropic.api_key), "sk-a");
  EXPECT_TRUE(keyring_.items.empty());
}

TEST_F(SettingsKeychain, UnparsableFileIsLeftAlone) {
  const std::string content = "[anthropic]\napi_key = \"sk-a\"\nnot = = toml\n";
  write_file(file(), content);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(error_of([&] { Settings::load_or_init(file()); }).starts_with("reading "));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text(), content);
  EXPECT_TRUE(keyring_.items.empty());
}

// ---- Saves ----

TEST_F(SettingsTest, SavePublicOnTheTemplate) {
  Settings::load_or_init(file());
  Settings::save_public(Settings::load_or_init(file()), file());
  auto want = lines_of(std::string(Settings::first_run_template()));
  want.insert(want.begin() + 11, {"reference_model = \"claude-sonnet-5-5\"", "budget_reset_hour = 0", "usage_count = true"});
  // "port = 7777" is now line 32.
  ASSERT_EQ(want[31], "port = 7777");
  want.insert(want.begin() + 32, "quiet_hours = \"\"");
  EXPECT_EQ(lines_of(text()), want);
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(Settings::load_or_init(file()), Settings::defaults());
}

TEST_F(SettingsTest, SavePublicWritesOnlyPublicKeys) {
  // Tables the save never writes into: they must come out as they went in.
  const std::string untouched =
      "\n"
      "[anthropic]\n"
      "api_key = \"sk-ant-file\"\n"
      "base_url = \"http://anthropic.test\"\n"
      "\n"
      "[cloud]\n"
      "url = \"https://c.test\"\n"
      "mac_id = \"m\"\n"
      "\n"
      "[prices.\"x\"]\n"
      "input = 1\n"
      "output = 2\n";
  write_file(file(), "theme = \"ledger\" # old comment goes\n\n# budget\ndaily_budget = 5.0\n" + untouched);
  fs::permissions(file(), fs::perms(0644));
  Settings s;
  s.theme = "parchment";
  s.daily_budget = 12.5;
  s.budget_reset_hour = 4;
  s.usage_count = false;
  s.anthropic.base_url = "http://elsewhere.test";
  s.anthropic.api_key = Secret("sk-record");
  s.cloud.url = "https://other.test";
  s.cloud.secret = Secret("record-secret");
  s.prices["y"] = {9, 9};
  s.openai.base_url = "http://o.test/v1";
  s.phone.port = 8080;
  s.phone.quiet_hours = "22-7";
  Settings::save_public(s, file());
  EXPECT_EQ(text(),
            "theme = \"parchment\"\n"
            "\n"
            "# budget\n"
            "daily_budget = 12.5\n"
            "default_model = \"claude-haiku-5-5\"\n"
            "reference_model = \"claude-sonnet-5-5\"\n"
            "budget_reset_hour = 4\n"
            "sandbox_mode = \"seatbelt\"\n"
            "usage_count = false\n"
            "time_of_day = \"clock\"\n" +
                untouched +
            "\n"
            "[openai]\n"
            "base_url = \"http://o.test/v1\"\n"
            "\n"
            "[ollama]\n"
            "base_url = \"http://localhost:11434\"\n"
            "\n"
            "[phone]\n"
            "public_url = \"\"\n"
            "port = 8080\n"
            "quiet_hours = \"22-7\"\n")
      << text();
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(listing(), (std::set<std::string>{"settings.toml"}));
}

TEST_F(SettingsTest, SavesRefuseATableGivenAsAPlainValue) {
  const std::string content = "phone = 5\n";
  write_file(file(), content);
  EXPECT_NE(error_of([&] { Settings::save_public(Settings{}, file()); }), "<no error>");
  EXPECT_EQ(text(), content);
}

TEST_F(SettingsTest, SavePublicCreatesAMissingFile) {
  Settings s;
  s.default_model = "openai:gpt-5-mini";
  Settings::save_public(s, file());
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(Settings::parse(text()), s);
}

TEST_F(SettingsTest, SaveKeyInFileMode) {
  Settings::load_or_init(file());
  const std::string before = text();
  EXPECT_EQ(error_of([&] { Settings::save_key(file(), "gemini", Secret("g")); }), "keys are for anthropic or openai");
  EXPECT_EQ(text(), before);

  Settings::save_key(file(), "anthropic", Secret("  sk-ant-new \n"));
  auto lines = lines_of(text());
  EXPECT_EQ(lines[14], "base_url = \"https://api.anthropic.com\"");
  EXPECT_EQ(lines[15], "api_key = \"sk-ant-new\"");
  EXPECT_EQ(key_of(Settings::load_or_init(file()).anthropic.api_key), "sk-ant-new");

  Settings::save_key(file(), "anthropic", Secret("   "));
  EXPECT_EQ(text(), before);
  Settings::save_key(file(), "openai", Secret("sk-o"));
  Settings::save_key(file(), "openai", std::nullopt);
  EXPECT_EQ(text(), before);
  EXPECT_EQ(file_mode(file()), 0600u);
}

TEST_F(SettingsTest, SaveKeyRefusesOtherProvidersBeforeTouchingAnything) {
  for (const char* p : {"gemini", "", "Anthropic", "ollama"})
    EXPECT_EQ(error_of([&] { Settings::save_key(file(), p, Secret("k")); }), "keys are for anthropic or openai");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsKeychain, SaveKeyUsesTheVault) {
  write_file(file(), "# keys\n[openai]\napi_key = \"sk-stale\" # pasted\nbase_url = \"http://o.test/v1\"\n");
  Settings::save_key(file(), "openai", Secret(" sk-o "));
  EXPECT_EQ(vault_value("key.openai"), "sk-o");
  EXPECT_EQ(text(), "# keys\n[openai]\nbase_url = \"http://o.test/v1\"\n");

  Settings::save_key(file(), "anthropic", Secret("sk-a"));
  EXPECT_EQ(vault_value("key.anthropic"), "sk-a");
  EXPECT_EQ(text(), "# keys\n[openai]\nbase_url = \"http://o.test/v1\"\n\n[anthropic]\n");

  Settings::save_key(file(), "openai", Secret(" "));
  EXPECT_EQ(vault_value("key.openai"), std::nullopt);
  EXPECT_EQ(key_of(Settings::load_or_init(file()).anthropic.api_key), "sk-a");

  keyring_.refuse_containing = "key.anthropic";
  const std::string before = text();
  EXPECT_EQ(error_of([&] { Settings::save_key(file(), "anthropic", Secret("sk-b")); }),
            "the Keychain wouldn't keep it (status -128): the keyring is locked");
  EXPECT_EQ(text(), before);
  EXPECT_EQ(vault_value("key.anthropic"), "sk-a");
}

TEST_F(SettingsKeychain, SaveCloudUsesTheVault) {
  write_file(file(), "[cloud]\n# service\nurl = \"https://c.test\"\n");
  Settings::save_cloud(file(), CloudLogin{"mac-7", Secret("sec-7"), Secret("tun-7")});
  EXPECT_EQ(text(), "[cloud]\n# service\nurl = \"https://c.test\"\nmac_id = \"mac-7\"\nsecret = \"\"\ntunnel_token = \"\"\n");
  EXPECT_EQ(vault_value("cloud.secret"), "sec-7");
  EXPECT_EQ(vault_value("cloud.tunnel"), "tun-7");
  Settings s = Settings::load_or_init(file());
  EXPECT_EQ(s.cloud.url, "https://c.test");
  EXPECT_EQ(s.cloud.mac_id, "mac-7");
  EXPECT_EQ(s.cloud.secret.expose(), "sec-7");
  EXPECT_EQ(s.cloud.tunnel_token.expose(), "tun-7");

  // A refused tunnel token: the secret was stored first, the file is not written.
  keyring_.refuse_containing = "cloud.tunnel";
  const std::string before = text();
  EXPECT_NE(error_of([&] { Settings::save_cloud(file(), CloudLogin{"mac-8", Secret("sec-8"), Secret("tun-8")}); }),
            "<no error>");
  EXPECT_EQ(text(), before);
  EXPECT_EQ(vault_value("cloud.secret"), "sec-8");
  keyring_.refuse_containing.reset();

  Settings::save_cloud(file(), std::nullopt);
  EXPECT_EQ(vault_value("cloud.secret"), std::nullopt);
  EXPECT_EQ(vault_value("cloud.tunnel"), std::nullopt);
  EXPECT_EQ(text(), "[cloud]\n# service\nurl = \"https://c.test\"\nmac_id = \"\"\nsecret = \"\"\ntunnel_token = \"\"\n");
}

TEST_F(SettingsKeychain, SaveCloudRefusesABlankSecretAndKeepsTheStoredOne) {
  write_file(file(), "[cloud]\nurl = \"https://c.test\"\n");
  Settings::save_cloud(file(), CloudLogin{"mac-1", Secret("sec-1"), Secret("tun-1")});
  const std::string before = text();
  for (auto login : {CloudLogin{"mac-2", Secret(" \n"), Secret("tun-2")}, CloudLogin{"mac-2", Secret("sec-2"), Secret("\t")}}) {
    EXPECT_EQ(error_of([&] { Settings::save_cloud(file(), login); }), "that's empty");
    EXPECT_EQ(text(), before);
    EXPECT_EQ(vault_value("cloud.tunnel"), "tun-1");
  }
  EXPECT_EQ(vault_value("cloud.secret"), "sec-2");  // stored before the blank token was refused
}

TEST_F(SettingsKeychain, SaveCloudAddsTheTable) {
  write_file(file(), "theme = \"ledger\"\n");
  Settings::save_cloud(file(), std::nullopt);
  EXPECT_EQ(text(), "theme = \"ledger\"\n\n[cloud]\nmac_id = \"\"\nsecret = \"\"\ntunnel_token = \"\"\n");
}

TEST_F(SettingsTest, SaveCloudInFileMode) {
  write_file(file(), "[cloud]\nurl = \"https://c.test\"\n");
  Settings::save_cloud(file(), CloudLogin{"mac-1", Secret("sec-1"), Secret("")});
  EXPECT_EQ(text(), "[cloud]\nurl = \"https://c.test\"\nmac_id = \"mac-1\"\nsecret = \"sec-1\"\ntunnel_token = \"\"\n");
  EXPECT_FALSE(fs::exists(home() / "connectors"));
  EXPECT_EQ(file_mode(file()), 0600u);
}

TEST_F(SettingsTest, ConcurrentSavesLoseNoChange) {
  Settings::load_or_init(file());
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> threads;
    threads.emplace_back([&] { Settings::save_key(file(), "anthropic", Secret("sk-a" + std::to_string(round))); });
    threads.emplace_back([&] { Settings::save_key(file(), "openai", Secret("sk-o" + std::to_string(round))); });
    threads.emplace_back([&] { Settings::save_cloud(file(), CloudLogin{"m" + std::to_string(round), {}, {}}); });
    threads.emplace_back([&] {
      Settings s;
      s.phone.port = static_cast<std::uint16_t>(9000 + round);
      Settings::save_public(s, file());
    });
    for (auto& t : threads) t.join();
    Settings s = Settings::load_or_init(file());
    EXPECT_EQ(key_of(s.anthropic.api_key), "sk-a" + std::to_string(round));
    EXPECT_EQ(key_of(s.openai.api_key), "sk-o" + std::to_string(round));
    EXPECT_EQ(s.cloud.mac_id, "m" + std::to_string(round));
    EXPECT_EQ(s.phone.port, 9000 + round);
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"settings.toml"}));
}

// ---- View ----

TEST(SettingsView, ShowsNoSecret) {
  Settings s;
  s.anthropic.api_key = Secret("sk-ant-SECRET1");
  s.openai.api_key = Secret("sk-SECRET2");
  s.cloud.secret = Secret("SECRET3");
  s.cloud.tunnel_token = Secret("SECRET4");
  s.cloud.mac_id = "mac-SECRETISH";
  s.anthropic.base_url = "http://anthropic.test";
  s.prices["p"] = {1, 2};
  s.daily_budget = 7.5;
  s.budget_reset_hour = 6;
  s.phone = {"https://p.test", 8123, "22-7"};
  s.usage_count = false;
  SettingsView v = Settings::view(s, "/data/home/settings.toml");
  EXPECT_TRUE(v.anthropic_key_set);
  EXPECT_TRUE(v.openai_key_set);
  EXPECT_TRUE(v.cloud_address);
  OJson j = v;
  std::vector<std::string> members;
  for (const auto& [k, _] : j.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{
                         "default_model", "reference_model", "daily_budget", "budget_reset_hour", "sandbox_mode",
                         "theme", "time_of_day", "anthropic_key_set", "openai_key_set", "claude_code_installed",
                         "accounts", "openai_base_url", "ollama_url", "public_url", "phone_port", "quiet_hours",
                         "cloud_url", "cloud_address", "usage_count", "settings_path"}));
  const std::string text = json::dump(j);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("anthropic.test"), std::string::npos) << text;
  EXPECT_EQ(j["daily_budget"], 7.5);
  EXPECT_EQ(j["budget_reset_hour"], 6);
  EXPECT_EQ(j["phone_port"], 8123);
  EXPECT_EQ(j["public_url"], "https://p.test");
  EXPECT_EQ(j["quiet_hours"], "22-7");
  EXPECT_EQ(j["openai_base_url"], "https://api.openai.com/v1");
  EXPECT_EQ(j["ollama_url"], "http://localhost:11434");
  EXPECT_EQ(j["cloud_url"], std::string(kCloudUrl));
  EXPECT_EQ(j["usage_count"], false);
  EXPECT_EQ(j["settings_path"], "/data/home/settings.toml");
}

TEST(SettingsView, WithoutKeysAndNeighbours) {
  settings::set_neighbours({});
  SettingsView v = Settings::view(Settings{}, "settings.toml");
  EXPECT_FALSE(v.anthropic_key_set);
  EXPECT_FALSE(v.openai_key_set);
  EXPECT_FALSE(v.cloud_address);
  EXPECT_FALSE(v.claude_code_installed);
  EXPECT_EQ(json::dump(OJson(v)["accounts"]),
            "{\"chatgpt\":{\"installed\":false,\"signed_in\":false,\"note\":null},"
            "\"claude\":{\"installed\":false,\"signed_in\":false,\"note\":null},"
            "\"gemini\":{\"installed\":false,\"signed_in\":false,\"note\":null}}");
}

TEST(SettingsView, AsksTheNeighbours) {
  std::vector<std::string> asked;
  std::vector<std::string> searched;
  settings::set_neighbours({
      [&](std::string_view program, std::string_view env, const std::vector<fs::path>& dirs) -> std::optional<fs::path> {
        searched.push_back(std::string(program) + "|" + std::string(env) + "|" + (dirs.empty() ? "" : dirs[0].string()) +
                           "|" + std::to_string(dirs.size()));
        return fs::path("/opt/claude");
      },
      [&](std::string_view provider) {
        asked.emplace_back(provider);
        return accounts::Account{true, provider == "claude", std::string("note for ") + std::string(provider)};
      },
  });
  // The accounts are asked on the neighbours' own thread once a view wants them; later views show
  // their answers.
  SettingsView v = Settings::view(Settings{}, "settings.toml");
  EXPECT_EQ(v.accounts.at("claude"), accounts::Account{});
  ASSERT_EQ(settings::await_neighbour_refreshes(1, kPatience), 1u);
  v = Settings::view(Settings{}, "settings.toml");
  settings::set_neighbours({});
  EXPECT_TRUE(v.claude_code_installed);
  ASSERT_FALSE(searched.empty());
  for (const std::string& s : searched) EXPECT_EQ(s, "claude|TOLVET_CLAUDE|.claude/local|1");
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"chatgpt", "claude", "gemini"}));
  EXPECT_EQ(json::dump(OJson(v)["accounts"]["claude"]), "{\"installed\":true,\"signed_in\":true,\"note\":\"note for claude\"}");
  EXPECT_EQ(v.accounts.at("gemini"), (accounts::Account{true, false, "note for gemini"}));
}

// ---- Quiet hours ----

TEST(SettingsQuietHours, Table) {
  struct Case {
    const char* text;
    std::set<unsigned> quiet;
  };
  const std::vector<Case> cases = {
      {"22-7", {22, 23, 0, 1, 2, 3, 4, 5, 6}},
      {" 9 - 17 ", {9, 10, 11, 12, 13, 14, 15, 16}},
      {"23-0", {23}},
      {"0-1", {0}},
      {"+8-+9", {8}},
      {"5-5", {}},
      {"", {}},
      {"22", {}},
      {"22-24", {}},
      {"24-3", {}},
      {"ten-six", {}},
      {"22-7x", {}},
      {"-1-5", {}},
      {"22--7", {}},
      {"4294967296-3", {}},
      {"1 0-3", {}},
  };
  for (const auto& c : cases) {
    PhoneCfg p;
    p.quiet_hours = c.text;
    std::set<unsigned> got;
    for (unsigned h = 0; h < 24; ++h)
      if (p.quiet_at(h)) got.insert(h);
    EXPECT_EQ(got, c.quiet) << "\"" << c.text << "\"";
  }
}

TEST_F(SettingsTest, SavesWriteANewFileAndKeepALink) {
  // Each save writes a new file and renames it over the old one: a new inode every time, and a
  // hard link to the old file still shows the old text.
  Settings::load_or_init(file());
  auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  };
  fs::create_hard_link(file(), home() / "old.toml");
  const std::string before = text();
  Settings s = Settings::load_or_init(file());
  s.daily_budget = 7.5;
  const auto first = inode(file());
  Settings::save_public(s, file());
  EXPECT_NE(inode(file()), first);
  EXPECT_EQ(read_file(home() / "old.toml"), before);
  EXPECT_EQ(Settings::load_or_init(file()).daily_budget, 7.5);

  // A settings file that is a link: the save changes the file it points at and the link stays.
  const fs::path real = root() / "dotfiles" / "tolvet.toml";
  fs::create_directories(real.parent_path());
  fs::rename(file(), real);
  fs::create_symlink(real, file());
  s.daily_budget = 9;
  Settings::save_public(s, file());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_EQ(Settings::load_or_init(real).daily_budget, 9);
  EXPECT_EQ(Settings::load_or_init(file()).daily_budget, 9);
  EXPECT_EQ(file_mode(real), 0600u);
  // The temporary file went beside the target, and nothing was left behind.
  EXPECT_EQ(listing(), (std::set<std::string>{"old.toml", "settings.toml"}));
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(real.parent_path())) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"tolvet.toml"}));
}

TEST_F(SettingsTest, SavesRefuseATableWrittenAsAListWithWhatToChange) {
  // Loading reads these tables in list form; a save cannot add a key to a list, so it says how to
  // rewrite the table instead of a bare "isn't a table", and the file stays as it was.
  struct Case {
    std::string text;
    std::function<void()> save;
    std::string error;
  } cases[] = {
      {"openai = [\"\", \"https://api.example.test/v1\"]\n", [&] { Settings::save_public(Settings::defaults(), file()); },
       "settings.toml writes openai as a list of values; write it as a [openai] table with one key per line, then "
       "save again"},
      {"phone = [\"\", 7777, \"\"]\n", [&] { Settings::save_public(Settings::defaults(), file()); },
       "settings.toml writes phone as a list of values; write it as a [phone] table with one key per line, then save "
       "again"},
      {"openai = [\"\", \"https://api.example.test/v1\"]\n",
       [&] { Settings::save_key(file(), "openai", Secret("sk-new")); },
       "settings.toml writes openai as a list of values; write it as a [openai] table with one key per line, then "
       "save again"},
  };
  for (auto& c : cases) {
    write_file(file(), c.text);
    ASSERT_NO_THROW(Settings::load_or_init(file()));
    EXPECT_EQ(error_of(c.save), c.error);
    EXPECT_EQ(text(), c.text);
  }
}
