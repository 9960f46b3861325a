/*
 * Checks the daily usage report from its parts up to the whole step. The first tests take the pure
 * pieces: whether counting is on, which flags are due, how a day is written and what the body
 * holds. The UsageStep tests then run the step against a scripted cloud, where the only memory
 * between runs is the last reported day under kLastDayKey. The environment goes in through view(),
 * so the step can be tried with variables set, empty or absent.
 */
#include "cloud/usage.hpp"

#include "base/clock.hpp"
#include "cloud/hooks.hpp"
#include "cloud_home.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tolvet::testing {
namespace {

namespace chr = std::chrono;
using chr::year_month_day;

year_month_day day(int y, unsigned m, unsigned d) { return year_month_day{chr::year(y), chr::month(m), chr::day(d)}; }

TEST(UsageCounted, OnlyAFalseTopLevelBooleanTurnsCountingOff) {
  TempDir dir;
  const auto file = dir.path() / "settings.toml";
  EXPECT_TRUE(usage::counted(file)) << "a missing file counts";
  struct Case {
    std::string text;
    bool counted;
  };
  // Counting stays on unless the whole file parses and the top-level key is the boolean false.
  // Under [phone] the key belongs to another table, and the unclosed "[phone" spoils the file, so
  // the false before it has no effect.
  const Case cases[] = {
      {"usage_count = false\n", false},
      {"usage_count = true\n", true},
      {"usage_count = \"no\"\n", true},
      {"usage_count = 0\n", true},
      {"theme = \"ledger\"\n", true},
      {"[phone]\nusage_count = false\n", true},
      {"usage_count = false\n[phone\n", true},
      {"", true},
  };
  for (const Case& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(usage::counted(file), c.counted) << c.text;
  }
}

TEST(UsageDue, WeeksAreIsoWeeksAndMonthsCalendarMonths) {
  struct Case {
    std::optional<year_month_day> last;
    year_month_day today;
    std::optional<usage::Flags> due;
  };
  // Flags holds the week first, then the month. 2025-03-31 is a Monday, so the next day is in the
  // same week but a new month. 2024-12-30 and 2025-01-02 both fall in 2025-W01, so a new year
  // alone starts no week. Two false flags still mean a report is due; nullopt, for a last day
  // equal to or after today, means none is.
  const Case cases[] = {
      {std::nullopt, day(2025, 4, 1), usage::Flags{true, true}},
      {day(2025, 3, 31), day(2025, 4, 1), usage::Flags{false, true}},
      {day(2025, 4, 6), day(2025, 4, 7), usage::Flags{true, false}},
      {day(2024, 12, 30), day(2025, 1, 2), usage::Flags{false, true}},
      {day(2025, 4, 8), day(2025, 4, 9), usage::Flags{false, false}},
      {day(2021, 1, 3), day(2021, 1, 4), usage::Flags{true, false}},  // 2020-W53 to 2021-W01
      {day(2025, 4, 1), day(2025, 4, 1), std::nullopt},
      {day(2025, 4, 2), day(2025, 4, 1), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(usage::due(c.last, c.today), c.due) << usage::format_day(c.today);
}

TEST(UsageDue, DaysAreReadOnlyInTheirOneForm) {
  EXPECT_EQ(usage::parse_day("2025-03-31"), day(2025, 3, 31));
  // "2025-02-30" and "2025-13-01" have the right shape but name no real day, so checking the
  // digits and dashes alone would not be enough.
  for (const char* bad : {"", "2025-3-31", "2025-02-30", "20250331", "2025-03-31T00:00", "yesterday", "2025-13-01"})
    EXPECT_FALSE(usage::parse_day(bad)) << bad;
  EXPECT_EQ(usage::format_day(day(2025, 1, 2)), "2025-01-02");
}

TEST(UsageBody, HoldsTheFlagsAndTheVersionInNameOrder) {
  EXPECT_EQ(usage::body({false, true}, "0.2.8"), R"({"new_month":true,"new_week":false,"version":"0.2.8"})");
}

class UsageStep : public CloudTest {
 protected:
  // The environment the step sees: none of the test's own.
  std::map<std::string, std::string> env;
  // Reads env at each call, so a test can change it between steps. An absent name gives nullopt
  // and a name set to "" gives an empty string, which the step has to tell apart.
  usage::EnvView view() {
    return [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  // Noon UTC of a day.
  static clock::Time noon(year_month_day d) { return chr::sys_days{d} + chr::hours(12); }
};

TEST_F(UsageStep, ReportsOncePerDayAndOnlyAfterTheServiceAccepted) {
  clock::Override today(noon(day(2025, 4, 1)));
  Tolvet& t = engine();
  cloud.script("POST /v1/usage", 500);
  usage::step(t, view());
  EXPECT_FALSE(t.db()->kv_get(usage::kLastDayKey)) << "a refused report is not recorded";

  usage::step(t, view());
  // The 500 answered only the first request. With no day stored, the second step tries again, is
  // accepted, and records the day.
  EXPECT_EQ(t.db()->kv_get(usage::kLastDayKey), "2025-04-01");
  usage::step(t, view());
  auto sent = cloud.requests("POST /v1/usage");
  ASSERT_EQ(sent.size(), 2u) << "nothing more the same day";
  EXPECT_EQ(sent[1].body, R"({"new_month":true,"new_week":true,"version":"0.2.8"})");
  EXPECT_FALSE(sent[1].header("authorization"));
  EXPECT_EQ(sent[1].header("content-type"), "application/json");
  EXPECT_TRUE(cloud.requests("POST /v1/join").empty()) << "the report needs no login";
}

TEST_F(UsageStep, TheFlagsFollowTheLastReportedDay) {
  clock::Override today(noon(day(2025, 4, 1)));
  Tolvet& t = engine();
  t.db()->kv_set(usage::kLastDayKey, "2025-03-31");
  usage::step(t, view());
  // Replaces the day the step above has just stored, without which this second step would send
  // nothing. A value that is no day counts as no last report, so both flags come out true.
  t.db()->kv_set(usage::kLastDayKey, "not a day");
  usage::step(t, view());
  auto sent = cloud.requests("POST /v1/usage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json(), Json({{"new_month", true}, {"new_week", false}, {"version", "0.2.8"}}));
  EXPECT_EQ(sent[1].json(), Json({{"new_month", true}, {"new_week", true}, {"version", "0.2.8"}}));
}

TEST_F(UsageStep, NothingIsSentWhenCountingIsTurnedOff) {
  Tolvet& t = engine();
  // Being set is what counts, not the value: an empty variable turns counting off as well.
  const std::map<std::string, std::string> off[] = {
      {{"TOLVET_HOME", "/somewhere"}},
      {{"TOLVET_HOME", ""}},
      {{"TOLVET_NO_USAGE_COUNT", ""}},
      {{"TOLVET_NO_USAGE_COUNT", "1"}},
  };
  for (const auto& e : off) {
    env = e;
    usage::step(t, view());
  }
  // From here only the saved setting can hold the report back.
  env.clear();
  Settings s = t.settings();
  s.usage_count = false;
  t.save_settings(s);
  usage::step(t, view());
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(t.db()->kv_get(usage::kLastDayKey));

  // The program's own environment in a test holds TOLVET_HOME.
  s.usage_count = true;
  t.save_settings(s);
  usage::step(t);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(UsageStep, RunsOnTickOneAndTheBackupCheckOnTickThreeThenHourly) {
  EngineHooks h;
  cloud::CloudOptions o;
  std::vector<std::uint64_t> usage_ticks, backup_ticks;
  std::uint64_t now = 0;
  // Both lambdas hold now by reference, so they record the tick the loop below is on.
  o.usage_step = [&](const Tolvet&) { usage_ticks.push_back(now); };
  o.backup_step = [&](const Tolvet&) { backup_ticks.push_back(now); };
  cloud::install(h, o);
  Tolvet& t = engine();
  // The steps repeat every 180 ticks, so 400 ticks cover three runs of each: 1, 181 and 361, with
  // the next at 541.
  for (now = 1; now <= 400; ++now) h.clock_steps(t, now);
  EXPECT_EQ(usage_ticks, (std::vector<std::uint64_t>{1, 181, 361}));
  EXPECT_EQ(backup_ticks, (std::vector<std::uint64_t>{3, 183, 363}));
}

}  // namespace
}  // namespace tolvet::testing
