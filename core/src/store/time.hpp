#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Times and dates as the store writes them: local time, whole seconds, numeric offset.
namespace tolvet::db {

// RFC 3339 local time of an instant, e.g. "2025-03-09T14:05:07+01:00" ("+00:00", never "Z").
std::string format_timestamp(clock::Time t);
// The local date of an instant as "%Y-%m-%d".
std::string format_date(clock::Time t);
// Reads a timestamp of the form `format_timestamp` writes (or with "Z"); nullopt when malformed.
std::optional<clock::Time> parse_timestamp(std::string_view text);

// `format_timestamp` / `format_date` of the current instant.
std::string now();
std::string today();
// Local time as "%Y%m%d-%H%M%S", for file names.
std::string stamp();

// The instant the budget day containing `now` began: the reset hour (above 23 counts as 23) of
// today, or of yesterday before that hour. A start hour the clocks skipped gives `now` itself; an
// hour the clocks passed twice gives the first of the two.
clock::Time budget_start_at(clock::Time now, int reset_hour);
// The date of the current budget day's start, read in that start's own offset.
std::string budget_day(int reset_hour);

// A signed decimal integer: optional single "+" or "-", then digits only, within 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view text);

// A signed decimal integer: optional single "+" or "-", then digits, within 64 bits. Anything
// else reads as 0.
std::int64_t parse_counter(std::string_view text);

}  // namespace tolvet::db
