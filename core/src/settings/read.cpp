// Reading settings text into the record, and the first-run template.

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <limits>
#include <sstream>

#include "base/error.hpp"
#include "settings/pricing_toml.hpp"
#include "settings/settings.hpp"
#include "settings/detail.hpp"

namespace tolvet {

namespace {

constexpr std::string_view kTemplate =
    "# Tolvet settings.\n"
    "# API keys found in this file are moved to the Keychain when Tolvet loads it, and are never shown in the app.\n"
    "# Edit, save, and Tolvet picks up the change on the next model call.\n"
    "\n"
    "default_model = \"claude-haiku-5-5\"\n"
    "daily_budget = 5.0\n"
    "# seatbelt (macOS sandbox-exec), restricted (workspace only, best effort), or off\n"
    "sandbox_mode = \"seatbelt\"\n"
    "theme = \"ledger\"\n"
    "# clock (follow local time), day, night, or quick (a full day every four minutes)\n"
    "time_of_day = \"clock\"\n"
    "\n"
    "[anthropic]\n"
    "# api_key = \"sk-ant-your-key-here\"\n"
    "base_url = \"https://api.anthropic.com\"\n"
    "\n"
    "[openai]\n"
    "# Any OpenAI-compatible endpoint. Use models named \"openai:<model>\".\n"
    "# api_key = \"sk-your-key-here\"\n"
    "base_url = \"https://api.openai.com/v1\"\n"
    "\n"
    "[ollama]\n"
    "# Local models through Ollama. Use models named \"ollama:<model>\", e.g. \"ollama:qwen3.6:35b-a3b\".\n"
    "base_url = \"http://localhost:11434\"\n"
    "\n"
    "[phone]\n"
    "# The stable https address your phone uses to reach this Mac (scripts/phone-access.sh sets it).\n"
    "public_url = \"\"\n"
    "port = 7777\n"
    "\n"
    "# Optional price overrides, dollars per million tokens.\n"
    "# [prices.\"openai:gpt-5-mini\"]\n"
    "# input = 0.25\n"
    "# output = 2.0\n";


[[noreturn]] void fail(std::string_view what, std::string_view key) {
  throw Error(fmt::format("{} for key `{}`", what, key));
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view expected, std::string_view key) {
  fail(fmt::format("invalid type: {}, expected {}", toml_unexpected(node), expected), key);
}

std::string text(const toml::node& node, std::string_view key) {
  if (auto v = node.value_exact<std::string>()) return *v;
  wrong_type(node, "a string", key);
}

double number(const toml::node& node, std::string_view key) {
  if (node.is_floating_point()) return *node.value<double>();
  if (node.is_integer()) return static_cast<double>(*node.value<std::int64_t>());
  wrong_type(node, "f64", key);
}

bool flag(const toml::node& node, std::string_view key) {
  if (auto v = node.value_exact<bool>()) return *v;
  wrong_type(node, "a boolean", key);
}

template <typename T>
T whole(const toml::node& node, std::string_view type_name, std::string_view key) {
  if (!node.is_integer()) wrong_type(node, type_name, key);
  std::int64_t v = *node.value<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
    fail(fmt::format("invalid value: integer `{}`, expected {}", v, type_name), key);
  return static_cast<T>(v);
}

// One key of a record: its name and how its value is read into the record.
template <typename R>
struct Field {
  std::string_view name;
  void (*read)(R&, const toml::node&, std::string_view key);
};

// Reads a table given as a standard or inline table, or as an array of its values in field order.
// Missing keys keep the record's defaults; unknown keys are skipped.
template <typename R, std::size_t N>
R read_record(const toml::node& node, std::string_view struct_name, std::string_view prefix,
              const std::array<Field<R>, N>& fields) {
  R out{};
  auto key_of = [&](const Field<R>& f) {
    return prefix.empty() ? std::string(f.name) : fmt::format("{}.{}", prefix, f.name);
  };
  if (const toml::table* t = node.as_table()) {
    for (const Field<R>& f : fields)
      if (const toml::node* v = t->get(f.name)) f.read(out, *v, key_of(f));
    return out;
  }
  if (const toml::array* a = node.as_array()) {
    if (a->size() > N)
      fail(fmt::format("invalid length {}, expected struct {} with {} elements", a->size(), struct_name, N),
           prefix);
    for (std::size_t i = 0; i < a->size(); ++i) fields[i].read(out, *a->get(i), key_of(fields[i]));
    return out;
  }
  wrong_type(node, fmt::format("struct {}", struct_name), prefix.empty() ? "settings" : prefix);
}

#define TOLVET_FIELD(R, member, how) \
  Field<R> { #member, [](R& r, const toml::node& n, std::string_view k) { r.member = how; } }

const std::array<Field<AnthropicCfg>, 2> kAnthropicFields{{
    TOLVET_FIELD(AnthropicCfg, api_key, Secret(text(n, k))),
    TOLVET_FIELD(AnthropicCfg, base_url, text(n, k)),
}};

const std::array<Field<OpenAiCfg>, 2> kOpenAiFields{{
    TOLVET_FIELD(OpenAiCfg, api_key, Secret(text(n, k))),
    TOLVET_FIELD(OpenAiCfg, base_url, text(n, k)),
}};

const std::array<Field<OllamaCfg>, 1> kOllamaFields{{
    TOLVET_FIELD(OllamaCfg, base_url, text(n, k)),
}};

const std::array<Field<PhoneCfg>, 3> kPhoneFields{{
    TOLVET_FIELD(PhoneCfg, public_url, text(n, k)),
    TOLVET_FIELD(PhoneCfg, port, whole<std::uint16_t>(n, "u16", k)),
    TOLVET_FIELD(PhoneCfg, quiet_hours, text(n, k)),
}};

const std::array<Field<CloudCfg>, 4> kCloudFields{{
    TOLVET_FIELD(CloudCfg, url, text(n, k)),
    TOLVET_FIELD(CloudCfg, mac_id, text(n, k)),
    TOLVET_FIELD(CloudCfg, secret, Secret(text(n, k))),
    TOLVET_FIELD(CloudCfg, tunnel_token, Secret(text(n, k))),
}};

pricing::Prices read_prices(const toml::node& node, std::string_view key) {
  if (!node.is_table()) wrong_type(node, "a map", key);
  return pricing::prices_from_toml(node);
}

const std::array<Field<Settings>, 15> kSettingsFields{{
    TOLVET_FIELD(Settings, default_model, text(n, k)),
    TOLVET_FIELD(Settings, reference_model, text(n, k)),
    TOLVET_FIELD(Settings, daily_budget, number(n, k)),
    TOLVET_FIELD(Settings, budget_reset_hour, whole<std::uint8_t>(n, "u8", k)),
    TOLVET_FIELD(Settings, sandbox_mode, text(n, k)),
    TOLVET_FIELD(Settings, web_search_url, text(n, k)),
    TOLVET_FIELD(Settings, theme, text(n, k)),
    TOLVET_FIELD(Settings, time_of_day, text(n, k)),
    TOLVET_FIELD(Settings, anthropic, read_record(n, "AnthropicCfg", k, kAnthropicFields)),
    TOLVET_FIELD(Settings, openai, read_record(n, "OpenAiCfg", k, kOpenAiFields)),
    TOLVET_FIELD(Settings, ollama, read_record(n, "OllamaCfg", k, kOllamaFields)),
    TOLVET_FIELD(Settings, phone, read_record(n, "PhoneCfg", k, kPhoneFields)),
    TOLVET_FIELD(Settings, cloud, read_record(n, "CloudCfg", k, kCloudFields)),
    TOLVET_FIELD(Settings, prices, read_prices(n, k)),
    TOLVET_FIELD(Settings, usage_count, flag(n, k)),
}};

#undef TOLVET_FIELD

}  // namespace

void settings_detail::wipe_strings(toml::node& node) noexcept {
  if (toml::table* t = node.as_table()) {
    for (auto& [key, value] : *t) wipe_strings(value);
  } else if (toml::array* a = node.as_array()) {
    for (toml::node& value : *a) wipe_strings(value);
  } else if (toml::value<std::string>* s = node.as_string()) {
    std::string& v = s->get();
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
}

std::string_view Settings::first_run_template() { return kTemplate; }

Settings Settings::parse(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw Error(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
  }
  try {
    Settings out = read_record(doc, "Settings", "", kSettingsFields);
    settings_detail::wipe_strings(doc);
    return out;
  } catch (...) {
    settings_detail::wipe_strings(doc);
    throw;
  }
}

}  // namespace tolvet
