/*
 * Works out whether a usage report is due today, sends it, and records the day once the service
 * accepts it. The step takes the last reported day from the database, compares it with today's UTC
 * date to get the week and month flags, and posts them with the version. That stored day is what
 * links one step to the next, so a failed attempt leaves it as it was and the same comparison is
 * made again later.
 */
#include "cloud/usage.hpp"
#include "files/stream.hpp"

#include "backup/backup.hpp"
#include "base/clock.hpp"
#include "cloud/service.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <sstream>
#include <toml++/toml.h>

namespace tolvet::usage {

namespace chr = std::chrono;

bool counted(const std::filesystem::path& settings) {
  try {
    platform::InFile in(settings);
    if (!in) return true;
    std::ostringstream s;
    s << in.rdbuf();
    toml::table doc = toml::parse(s.str());
    auto node = doc["usage_count"];
    // A value of another type, such as the string "false", leaves counting on; past this check the
    // dereference below has a value.
    if (!node.is_boolean()) return true;
    return *node.value<bool>();
  } catch (...) {
    return true;
  }
}

namespace {

// The ISO 8601 week-numbering year and week of a date.
std::pair<int, unsigned> iso_week(chr::year_month_day d) {
  const chr::sys_days day{d};
  const chr::weekday wd{day};
  // The Thursday of the same ISO week decides its year.
  const unsigned iso_wd = wd.iso_encoding();  // Monday 1 … Sunday 7
  // Moves to the Thursday of the Monday-to-Sunday week. Friday 2027-01-01 has number 5, so it goes
  // back one day to 2026-12-31, which is 364 days after January 1 and gives week 53 of 2026.
  const chr::sys_days thursday = day + chr::days(4 - static_cast<int>(iso_wd));
  const chr::year y = chr::year_month_day{thursday}.year();
  const chr::sys_days jan1{y / chr::January / 1};
  const unsigned week = static_cast<unsigned>((thursday - jan1).count() / 7 + 1);
  return {static_cast<int>(y), week};
}

}  // namespace

std::optional<Flags> due(const std::optional<chr::year_month_day>& last, chr::year_month_day today) {
  if (!last) return Flags{true, true};
  if (chr::sys_days{*last} >= chr::sys_days{today}) return std::nullopt;
  Flags f;
  // The pair includes the ISO year, so equal week numbers a year apart still differ. From
  // 2026-12-31 to 2027-01-01 the week stays the same while the month is new.
  f.new_week = iso_week(*last) != iso_week(today);
  f.new_month = last->year() != today.year() || last->month() != today.month();
  return f;
}

std::optional<chr::year_month_day> parse_day(std::string_view text) {
  // The length is checked first, so the fixed positions read here and below exist.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  chr::year_month_day day{chr::year(*y), chr::month(static_cast<unsigned>(*m)), chr::day(static_cast<unsigned>(*d))};
  // Digits alone can still name no real day, such as 2025-02-30.
  if (!day.ok()) return std::nullopt;
  return day;
}

std::string format_day(chr::year_month_day day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::string body(const Flags& flags, std::string_view version) {
  Json j = {{"version", std::string(version)}, {"new_week", flags.new_week}, {"new_month", flags.new_month}};
  return j.dump();
}

std::optional<std::string> process_env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

void step(Tolvet t, const EnvView& env) {
  try {
    if (env("TOLVET_HOME") || env("TOLVET_NO_USAGE_COUNT")) return;
    Settings s = t.settings();
    if (!s.usage_count) return;
    const chr::year_month_day today{chr::floor<chr::days>(clock::now())};
    std::optional<chr::year_month_day> last;
    try {
      // An unreadable day or a failed read leaves `last` empty, which counts as never reported and
      // sets both flags.
      if (auto v = t.db()->kv_get(kLastDayKey)) last = parse_day(*v);
    } catch (const std::exception&) {
    }
    auto flags = due(last, today);
    if (!flags) return;
    http::Request req;
    req.method = "POST";
    req.url = cloud::url(s, "/v1/usage");
    req.headers.push_back({"content-type", "application/json"});
    req.body = body(*flags, backup::kAppVersion);
    req.timeout = kTimeout;
    http::Response r = t.http().send(req);
    if (!r.ok()) return;
    // `today` was taken before sending, so a request that runs past midnight still records the day
    // its flags were worked out for.
    t.db()->kv_set(kLastDayKey, format_day(today));
  } catch (const std::exception&) {
    // Silent: the next hourly step tries again.
  }
}

}  // namespace tolvet::usage
