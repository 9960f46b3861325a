// The settings view for the interface and the quiet-hours rule.

#include <charconv>
#include <cstdint>

#include "settings/neighbours.hpp"
#include "settings/settings.hpp"
#include "settings/vault.hpp"

namespace tolvet {

namespace {

// A whole decimal number that fits in 32 bits, with an optional leading "+".
std::optional<std::uint32_t> hour_number(std::string_view text) {
  // `from_chars` takes no plus sign, so one is dropped here: "+7" reads as 7, while "++7" and "-7"
  // are refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "7h", and `ec` catches a number too big for 32
  // bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// The text is read as "start-end" in whole hours, start included and end not. Text without a dash,
// an hour above 23 or two equal hours mean no quiet time at all.
bool PhoneCfg::quiet_at(unsigned hour) const {
  std::string_view text = quiet_hours;
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  auto start = hour_number(vault::trim(text.substr(0, dash)));
  auto end = hour_number(vault::trim(text.substr(dash + 1)));
  if (!start || !end || *start > 23 || *end > 23 || *start == *end) return false;
  if (*start < *end) return *start <= hour && hour < *end;
  // The start is later than the end, so the span runs over midnight: "22-7" covers 22, 23 and 0 to
  // 6, and 7 is outside it.
  return hour >= *start || hour < *end;
}

// For the two API keys and the tunnel token the view carries only whether they are set, never
// their text.
SettingsView Settings::view(const Settings& s, const std::filesystem::path& path) {
  SettingsView v;
  v.default_model = s.default_model;
  v.reference_model = s.reference_model;
  v.daily_budget = s.daily_budget;
  v.budget_reset_hour = s.budget_reset_hour;
  v.sandbox_mode = s.sandbox_mode;
  v.theme = s.theme;
  v.time_of_day = s.time_of_day;
  v.anthropic_key_set = s.anthropic.api_key.has_value();
  v.openai_key_set = s.openai.api_key.has_value();
  // The last known answers: the view never waits on a program or a thread.
  v.claude_code_installed =
      settings::known_program("claude", "TOLVET_CLAUDE", {std::filesystem::path(".claude/local")}).has_value();
  // Answers are picked by position below, so the order of these names must match the indices.
  auto known = settings::known_accounts({"claude", "chatgpt", "gemini"});
  v.accounts["claude"] = std::move(known[0]);
  v.accounts["chatgpt"] = std::move(known[1]);
  v.accounts["gemini"] = std::move(known[2]);
  v.openai_base_url = s.openai.base_url;
  v.ollama_url = s.ollama.base_url;
  v.public_url = s.phone.public_url;
  v.phone_port = s.phone.port;
  v.quiet_hours = s.phone.quiet_hours;
  v.cloud_url = s.cloud.url;
  v.cloud_address = !s.cloud.tunnel_token.empty();
  v.usage_count = s.usage_count;
  v.settings_path = path.string();
  return v;
}

}  // namespace tolvet
