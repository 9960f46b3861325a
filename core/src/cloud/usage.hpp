#pragma once

// The usage ping: once a UTC day at most, the maker's cloud service learns that an installation is
// in use, with the program's version and whether this is the first report of a new week or month.

#include "base/json.hpp"
#include "engine/engine.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::usage {

inline constexpr std::string_view kLastDayKey = "usage_count:last_day";
inline constexpr std::chrono::seconds kTimeout{20};

// Whether counting is on in a settings file: false only when its top-level `usage_count` is the
// boolean false; a file that is missing or not TOML counts as on. Never fails.
bool counted(const std::filesystem::path& settings);

struct Flags {
  bool new_week = false;
  bool new_month = false;
  bool operator==(const Flags&) const = default;
};

// Whether a report is due today after one on `last` (none: never reported), and with which flags:
// a new ISO 8601 week, a new calendar month. Nothing is due when `last` is today or later.
std::optional<Flags> due(const std::optional<std::chrono::year_month_day>& last, std::chrono::year_month_day today);

// A date written as "%Y-%m-%d", or nothing.
std::optional<std::chrono::year_month_day> parse_day(std::string_view text);
std::string format_day(std::chrono::year_month_day day);

// The report's body: {"new_month","new_week","version"}.
std::string body(const Flags& flags, std::string_view version);

// The environment as the step reads it (`getenv` in the program).
using EnvView = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// The clock's usage step: unless `TOLVET_HOME` or `TOLVET_NO_USAGE_COUNT` is set (to anything) or
// the setting is off, sends the report when one is due today (UTC) and records the day once the
// service accepted it. Every failure is silent and changes nothing.
void step(Tolvet t, const EnvView& env = process_env);

}  // namespace tolvet::usage
