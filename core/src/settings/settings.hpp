#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pricing/account.hpp"
#include "pricing/pricing.hpp"
#include "base/secret.hpp"

// The user's settings: the record read from "settings.toml", the first-run template, loading with
// the move of plain secrets into the vault, the in-place saves that keep the user's comments and
// layout, and the view the interface is shown.
namespace tolvet {

inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOllamaBaseUrl = "http://localhost:11434";
inline constexpr std::string_view kCloudUrl = "https://cloud.wendle.app";
// The maker's web site: trade links ("/t") and shared village pages ("/v/") live there.
inline constexpr std::string_view kWebUrl = "https://wendle.app";

struct AnthropicCfg {
  std::optional<Secret> api_key;
  std::string base_url{kAnthropicBaseUrl};
  bool operator==(const AnthropicCfg&) const = default;
};

struct OpenAiCfg {
  std::optional<Secret> api_key;
  std::string base_url{kOpenAiBaseUrl};
  bool operator==(const OpenAiCfg&) const = default;
};

struct OllamaCfg {
  std::string base_url{kOllamaBaseUrl};
  bool operator==(const OllamaCfg&) const = default;
};

struct PhoneCfg {
  std::string public_url;
  std::uint16_t port = 7777;
  std::string quiet_hours;

  // Whether push notices stay quiet in the local hour `hour`: `quiet_hours` is "start-end" (white
  // space around either number allowed), quiet from start up to but not including end, passing
  // midnight when start is above end. Anything unreadable, an hour over 23 or start equal to end
  // means never quiet.
  bool quiet_at(unsigned hour) const;

  bool operator==(const PhoneCfg&) const = default;
};

struct CloudCfg {
  std::string url{kCloudUrl};
  std::string mac_id;
  Secret secret;
  Secret tunnel_token;
  bool operator==(const CloudCfg&) const = default;
};

// This Mac's login at the maker's cloud service, as `Settings::save_cloud` stores it.
struct CloudLogin {
  std::string mac_id;
  Secret secret;
  Secret tunnel_token;
};

struct SettingsView;

struct Settings {
  std::string default_model = "claude-haiku-5-5";
  std::string reference_model = "claude-sonnet-5-5";
  double daily_budget = 5.0;
  std::uint8_t budget_reset_hour = 0;
  std::string sandbox_mode = "seatbelt";
  // The results page of the web search service the web tools post their queries to.
  std::string web_search_url = "https://duckduckgo.com/html/";
  std::string theme = "ledger";
  std::string time_of_day = "clock";
  AnthropicCfg anthropic;
  OpenAiCfg openai;
  OllamaCfg ollama;
  PhoneCfg phone;
  CloudCfg cloud;
  pricing::Prices prices;
  bool usage_count = true;

  bool operator==(const Settings&) const = default;

  // The record with every default.
  static Settings defaults() { return Settings{}; }
  // A complete, independent copy, secrets included.
  Settings clone() const { return *this; }

  // The text a missing settings file is created with.
  static std::string_view first_run_template();

  // Parses TOML text and reads it into a record: unknown keys are skipped, missing ones take their
  // defaults, a table may be standard, inline or an array in key order. Throws `Error` with the
  // parser's or reader's message on a syntax error, a wrong type or an out-of-range integer.
  static Settings parse(std::string_view text);

  // Creates the file from the template when it is missing, moves plain secrets into the vault
  // (unless `TOLVET_VAULT` is "file"), reads the file and fills the secrets back from the vault and
  // the environment. Throws `Error`: the file system's error, or "reading <path>" caused by the
  // parser's message.
  static Settings load_or_init(const std::filesystem::path& path);

  // Writes the public keys of `s` into the file in place (never a secret, `cloud`, `prices` or
  // `anthropic.base_url`).
  static void save_public(const Settings& s, const std::filesystem::path& path);

  // Stores or clears the API key of "anthropic" or "openai": in the vault (the file loses its
  // `api_key` line), or in the file itself when `TOLVET_VAULT` is "file". An absent or blank key
  // clears.
  static void save_key(const std::filesystem::path& path, std::string_view provider,
                       const std::optional<Secret>& key);

  // Stores this Mac's cloud login, or clears it all when `login` is absent. `url` is never written.
  static void save_cloud(const std::filesystem::path& path, const std::optional<CloudLogin>& login);

  // What the interface is told: no secret, only whether keys are set. Never fails and never waits:
  // the coding-agent programs and accounts are their last known answers (settings/neighbours.hpp).
  static SettingsView view(const Settings& s, const std::filesystem::path& path);
};

struct SettingsView {
  std::string default_model;
  std::string reference_model;
  double daily_budget = 0;
  unsigned budget_reset_hour = 0;
  std::string sandbox_mode;
  std::string theme;
  std::string time_of_day;
  bool anthropic_key_set = false;
  bool openai_key_set = false;
  bool claude_code_installed = false;
  std::map<std::string, accounts::Account> accounts;  // "chatgpt", "claude", "gemini"
  std::string openai_base_url;
  std::string ollama_url;
  std::string public_url;
  unsigned phone_port = 0;
  std::string quiet_hours;
  std::string cloud_url;
  bool cloud_address = false;
  bool usage_count = false;
  std::string settings_path;
  bool operator==(const SettingsView&) const = default;
};

// JSON form, members in the order above.
template <typename J>
void to_json(J& j, const SettingsView& v) {
  j = J::object();
  j["default_model"] = v.default_model;
  j["reference_model"] = v.reference_model;
  j["daily_budget"] = v.daily_budget;
  j["budget_reset_hour"] = v.budget_reset_hour;
  j["sandbox_mode"] = v.sandbox_mode;
  j["theme"] = v.theme;
  j["time_of_day"] = v.time_of_day;
  j["anthropic_key_set"] = v.anthropic_key_set;
  j["openai_key_set"] = v.openai_key_set;
  j["claude_code_installed"] = v.claude_code_installed;
  J accounts = J::object();
  for (const auto& [name, account] : v.accounts) accounts[name] = account;
  j["accounts"] = std::move(accounts);
  j["openai_base_url"] = v.openai_base_url;
  j["ollama_url"] = v.ollama_url;
  j["public_url"] = v.public_url;
  j["phone_port"] = v.phone_port;
  j["quiet_hours"] = v.quiet_hours;
  j["cloud_url"] = v.cloud_url;
  j["cloud_address"] = v.cloud_address;
  j["usage_count"] = v.usage_count;
  j["settings_path"] = v.settings_path;
}

namespace settings {

// The neighbouring services the view asks. They are filled in by the modules that own them; an
// empty member answers "not installed" (no program found, not signed in, no note). The view shows
// their last known answers (settings/neighbours.hpp), asked again on a thread of their own.
struct Neighbours {
  // A program's path, searched with the environment variable that may name it and extra folders
  // under the home folder; none when it is found nowhere.
  std::function<std::optional<std::filesystem::path>(
      std::string_view program, std::string_view env_var, const std::vector<std::filesystem::path>& home_dirs)>
      find_cli;
  // The sign-in state of "claude", "chatgpt" or "gemini". May take seconds.
  std::function<accounts::Account(std::string_view provider)> account_status;
  // A read that finds the last answers older than this asks for new ones.
  std::chrono::milliseconds refresh_every{10000};
};

// Puts the services in place for every later `Settings::view`, forgetting the answers of the ones
// before, and starts their refreshing thread (none for empty neighbours), which asks them when the
// first view does. The thread of the neighbours before ends after the check it may be running.
void set_neighbours(Neighbours neighbours);

}  // namespace settings
}  // namespace tolvet
