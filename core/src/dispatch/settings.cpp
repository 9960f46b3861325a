#include "dispatch/settings.hpp"

#include "net/http_client.hpp"
#include "providers/check_key.hpp"
#include "settings/settings.hpp"
#include "settings/vault.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

namespace tolvet::dispatch {

namespace {

// Two `save_settings` requests each apply their patch to a copy of the settings; without this the
// second to save would put back what the first changed.
std::mutex& settings_writes() {
  static std::mutex mu;
  return mu;
}

std::string_view trim(std::string_view s) { return vault::trim(s); }

// The trimmed key, or none when it is absent or blank (which clears the stored key).
std::optional<Secret> key_to_store(const std::optional<Secret>& key) {
  if (!key) return std::nullopt;
  Secret trimmed(vault::trim(key->expose()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A provider address that keys will be sent to.
void check_address(const std::optional<std::string>& url, std::string_view provider) {
  if (!url || url->empty()) return;
  if (!http::secure_or_loopback(*url))
    throw Error("the " + std::string(provider) + " address must start with https:// (plain http only to this computer)");
}

}  // namespace

Json arm(Tolvet& t, rpc::SaveSettings&& r) {
  const rpc::SettingsPatch& p = r.patch;
  std::lock_guard writes(settings_writes());
  Settings s = t.settings();
  if (p.default_model) s.default_model = *p.default_model;
  if (p.reference_model) s.reference_model = *p.reference_model;
  if (p.budget_reset_hour) s.budget_reset_hour = std::min<std::uint8_t>(*p.budget_reset_hour, 23);
  if (p.quiet_hours) {
    PhoneCfg probe;
    probe.quiet_hours = std::string(trim(*p.quiet_hours));
    if (!probe.quiet_hours.empty()) {
      bool any = false;
      for (unsigned h = 0; h < 24 && !any; ++h) any = probe.quiet_at(h);
      if (!any) throw Error("quiet hours look like 22-7 (from 10pm to 7am)");
    }
    s.phone.quiet_hours = probe.quiet_hours;
  }
  if (p.daily_budget) s.daily_budget = std::isnan(*p.daily_budget) ? 0.0 : std::max(*p.daily_budget, 0.0);
  if (p.sandbox_mode) {
    if (*p.sandbox_mode != "seatbelt" && *p.sandbox_mode != "restricted" && *p.sandbox_mode != "off")
      throw Error("the sandbox mode is seatbelt, restricted or off");
    s.sandbox_mode = *p.sandbox_mode;
  }
  if (p.theme) s.theme = *p.theme;
  if (p.usage_count) s.usage_count = *p.usage_count;
  if (p.time_of_day) s.time_of_day = *p.time_of_day;
  check_address(p.openai_base_url, "OpenAI");
  if (p.openai_base_url) s.openai.base_url = *p.openai_base_url;
  check_address(p.ollama_url, "Ollama");
  if (p.ollama_url) s.ollama.base_url = *p.ollama_url;
  if (p.public_url) {
    std::string url(trim(*p.public_url));
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty() && !url.starts_with("https://"))
      throw Error("the phone address must start with https:// (phones only install and notify over https)");
    s.phone.public_url = url;
  }
  t.save_settings(s);
  return Json::object();
}

// Answers only whether a key is stored now; the key itself is never echoed.
Json arm(Tolvet& t, rpc::SetKey&& r) {
  std::optional<Secret> key = key_to_store(r.key);
  if (key && r.check.value_or(true)) providers::check_key(t.http(), t.settings(), r.provider, *key);
  Settings::save_key(t.paths().settings, r.provider, key);
  t.reload_settings();
  if (key) {
    // In the background: choosing the model may ask a program for its sign-in, which never holds
    // the request.
    t.background([](Tolvet engine) {
      try {
        engine.hooks().leave_rehearsal(engine);
      } catch (const std::exception&) {
        // Moving agents off the rehearsal model can wait for the next start; the key is stored.
      }
    });
  }
  return Json{{"stored", key.has_value()}};
}

Json arm(Tolvet& t, rpc::AgentKey&& r) {
  t.db()->agent(r.agent_id);
  std::optional<Secret> key = key_to_store(r.key);
  if (key && r.check.value_or(true)) providers::check_key(t.http(), t.settings(), r.provider, *key);
  t.set_agent_key(r.agent_id, r.provider, key);
  t.emit(ev::Agents{});
  return Json{{"stored", key.has_value()}};
}

}  // namespace tolvet::dispatch
