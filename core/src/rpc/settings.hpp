#pragma once

#include "rpc/member.hpp"
#include "base/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Settings and key requests.
namespace tolvet::rpc {

// A change of the settings: an absent or null member leaves that setting as it is.
struct SettingsPatch {
  static constexpr std::string_view kRecord = "SettingsPatch";
  std::optional<std::string> default_model;
  std::optional<std::string> reference_model;
  std::optional<std::uint8_t> budget_reset_hour;
  std::optional<double> daily_budget;
  std::optional<std::string> sandbox_mode;
  std::optional<std::string> theme;
  std::optional<std::string> time_of_day;
  std::optional<std::string> openai_base_url;
  std::optional<std::string> ollama_url;
  std::optional<std::string> public_url;   // empty clears it
  std::optional<std::string> quiet_hours;  // e.g. "22-7"; empty clears them
  std::optional<bool> usage_count;
  static constexpr auto fields() {
    using P = SettingsPatch;
    return std::tuple{member("default_model", &P::default_model), member("reference_model", &P::reference_model),
                      member("budget_reset_hour", &P::budget_reset_hour), member("daily_budget", &P::daily_budget),
                      member("sandbox_mode", &P::sandbox_mode),       member("theme", &P::theme),
                      member("time_of_day", &P::time_of_day),         member("openai_base_url", &P::openai_base_url),
                      member("ollama_url", &P::ollama_url),           member("public_url", &P::public_url),
                      member("quiet_hours", &P::quiet_hours),         member("usage_count", &P::usage_count)};
  }
};

struct SaveSettings {
  SettingsPatch patch;
  static constexpr auto fields() { return std::tuple{member("patch", &SaveSettings::patch)}; }
};

struct SetKey {
  std::string provider;       // "anthropic" or "openai"
  std::optional<Secret> key;  // none, or empty once trimmed: remove the stored key
  std::optional<bool> check;  // none counts as true
  static constexpr auto fields() {
    return std::tuple{member("provider", &SetKey::provider), member("key", &SetKey::key),
                      member("check", &SetKey::check)};
  }
};

struct AgentKey {
  std::int64_t agent_id = 0;
  std::string provider;
  std::optional<Secret> key;  // none or empty: back to the shared key
  std::optional<bool> check;
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &AgentKey::agent_id), member("provider", &AgentKey::provider),
                      member("key", &AgentKey::key), member("check", &AgentKey::check)};
  }
};

}  // namespace tolvet::rpc
