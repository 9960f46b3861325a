#include "base/clock.hpp"
#include "store/db.hpp"
#include "store/time.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>

using namespace tolvet;
using tolvet::testing::ScopedEnv;

namespace {

// Sets the process's time zone for one scope.
class Zone {
 public:
  explicit Zone(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
  ~Zone() { ::tzset(); }

 private:
  ScopedEnv env_;
};

clock::Time utc(const char* text) {
  auto t = db::parse_timestamp(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(clock::Time{});
}

}  // namespace

TEST(Time, TimestampAndDateForms) {
  struct Case {
    const char* zone;
    const char* instant;
    const char* timestamp;
    const char* date;
  } cases[] = {
      {"UTC", "2025-03-09T14:05:07Z", "2025-03-09T14:05:07+00:00", "2025-03-09"},
      {"Europe/Berlin", "2025-03-09T14:05:07Z", "2025-03-09T15:05:07+01:00", "2025-03-09"},
      {"America/New_York", "2025-03-09T03:30:00Z", "2025-03-08T22:30:00-05:00", "2025-03-08"},
      {"Asia/Kolkata", "2025-01-01T00:00:00Z", "2025-01-01T05:30:00+05:30", "2025-01-01"},
  };
  for (const auto& c : cases) {
    Zone z(c.zone);
    clock::Override at(utc(c.instant) + std::chrono::milliseconds(900));
    EXPECT_EQ(db::now(), c.timestamp) << c.zone;
    EXPECT_EQ(db::today(), c.date) << c.zone;
    EXPECT_EQ(db::parse_timestamp(c.timestamp), utc(c.instant)) << c.zone;
  }
}

TEST(Time, BudgetDayStart) {
  struct Case {
    const char* zone;
    const char* now;  // an instant
    int reset_hour;
    const char* start;  // the expected start, as local timestamp
    const char* day;
  } cases[] = {
      // Before the reset hour the budget day is still yesterday's.
      {"Europe/Berlin", "2025-06-10T03:30:00+02:00", 4, "2025-06-09T04:00:00+02:00", "2025-06-09"},
      {"Europe/Berlin", "2025-06-10T04:00:00+02:00", 4, "2025-06-10T04:00:00+02:00", "2025-06-10"},
      // Reset hour 0 is the calendar day.
      {"Europe/Berlin", "2025-06-10T00:00:00+02:00", 0, "2025-06-10T00:00:00+02:00", "2025-06-10"},
      // Hours above 23 count as 23.
      {"UTC", "2025-06-10T22:59:00+00:00", 30, "2025-06-09T23:00:00+00:00", "2025-06-09"},
      {"UTC", "2025-06-10T23:00:00+00:00", 30, "2025-06-10T23:00:00+00:00", "2025-06-10"},
      {"UTC", "2025-06-10T12:00:00+00:00", 255, "2025-06-09T23:00:00+00:00", "2025-06-09"},
      // The first of the month looks back to the last day of the previous month.
      {"UTC", "2025-03-01T01:00:00+00:00", 5, "2025-02-28T05:00:00+00:00", "2025-02-28"},
      // Clocks go forward 02:00 -> 03:00: the start hour 02:00 does not exist, so the start is now.
      {"America/New_York", "2025-03-09T03:10:00-04:00", 2, "2025-03-09T03:10:00-04:00", "2025-03-09"},
      // Clocks go back: 01:00-02:00 happens twice; the start is the first 01:00.
      {"America/New_York", "2025-11-02T01:30:00-05:00", 1, "2025-11-02T01:00:00-04:00", "2025-11-02"},
      {"America/New_York", "2025-11-02T01:30:00-04:00", 1, "2025-11-02T01:00:00-04:00", "2025-11-02"},
  };
  for (const auto& c : cases) {
    Zone z(c.zone);
    clock::Time now = utc(c.now);
    EXPECT_EQ(db::format_timestamp(db::budget_start_at(now, c.reset_hour)), c.start) << c.zone << " " << c.now;
    clock::Override at(now);
    EXPECT_EQ(db::budget_day(c.reset_hour), c.day) << c.zone << " " << c.now;
  }
}

// The start worked out on a thread that has read no budget day yet.
clock::Time start_on_new_thread(clock::Time now, int reset_hour) {
  clock::Time out{};
  std::thread([&] { out = db::budget_start_at(now, reset_hour); }).join();
  return out;
}

TEST(Time, BudgetDayStartFollowsAChangeOfZoneBetweenReadings) {
  const clock::Time now = utc("2025-06-10T08:00:00Z");
  struct Case {
    const char* zone;
    int reset_hour;
    const char* start;
  } cases[] = {
      {"Europe/Berlin", 4, "2025-06-10T04:00:00+02:00"},  {"Europe/Berlin", 4, "2025-06-10T04:00:00+02:00"},
      {"America/New_York", 4, "2025-06-10T04:00:00-04:00"}, {"Asia/Kolkata", 4, "2025-06-10T04:00:00+05:30"},
      {"Europe/Berlin", 4, "2025-06-10T04:00:00+02:00"},  {"Europe/Berlin", 12, "2025-06-09T12:00:00+02:00"},
      {"UTC", 12, "2025-06-09T12:00:00+00:00"},           {"America/New_York", 3, "2025-06-10T03:00:00-04:00"},
      {"Pacific/Auckland", 3, "2025-06-10T03:00:00+12:00"}, {"America/New_York", 3, "2025-06-10T03:00:00-04:00"},
  };
  for (const auto& c : cases) {
    Zone z(c.zone);
    // Read twice in the zone: the second reading is the kept one.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(db::format_timestamp(db::budget_start_at(now, c.reset_hour)), c.start) << c.zone << " " << i;
    EXPECT_EQ(db::budget_start_at(now, c.reset_hour), start_on_new_thread(now, c.reset_hour)) << c.zone;
  }
  // The variable changed without telling the library: the next reading still takes the new zone.
  Zone berlin("Europe/Berlin");
  EXPECT_EQ(db::format_timestamp(db::budget_start_at(now, 4)), "2025-06-10T04:00:00+02:00");
  {
    ScopedEnv tokyo("TZ", std::string("Asia/Tokyo"));
    EXPECT_EQ(db::format_timestamp(db::budget_start_at(now, 4)), "2025-06-10T04:00:00+09:00");
  }
  EXPECT_EQ(db::format_timestamp(db::budget_start_at(now, 4)), "2025-06-10T04:00:00+02:00");
}

TEST(Time, BudgetDayStartKeptReadingsMatchFreshOnesAcrossSummerTime) {
  // Every 20 minutes over the days around both changes of the clocks, for start hours at, around
  // and away from the changed hour (02:00 is skipped in March, 01:00 passes twice in November),
  // each reading made after the previous one on the same thread.
  struct Span {
    const char* zone;
    const char* from;
  } spans[] = {
      {"America/New_York", "2025-03-08T00:00:00Z"},
      {"America/New_York", "2025-11-01T00:00:00Z"},
      {"Europe/Berlin", "2025-03-29T00:00:00Z"},
      {"Australia/Lord_Howe", "2025-04-05T00:00:00Z"},  // clocks go back half an hour
  };
  for (const auto& span : spans) {
    Zone z(span.zone);
    for (int hour : {0, 1, 2, 3, 23}) {
      int skipped = 0;
      for (int step = 0; step < 3 * 72; ++step) {
        const clock::Time now = utc(span.from) + std::chrono::minutes(20 * step);
        const clock::Time kept = db::budget_start_at(now, hour);
        ASSERT_EQ(kept, start_on_new_thread(now, hour)) << span.zone << " " << hour << " " << db::format_timestamp(now);
        EXPECT_LE(kept, now);
        if (kept == now) ++skipped;
      }
      // Only a start hour the clocks skip makes readings answer their own instant.
      if (std::string(span.zone) == "America/New_York" && hour == 2 && span.from[5] == '0') {
        EXPECT_GT(skipped, 1) << span.zone;
      }
    }
  }
}

TEST(Time, StampIsLocalWholeSeconds) {
  Zone z("Europe/Berlin");
  clock::Override at(utc("2025-01-02T03:04:05Z"));
  EXPECT_EQ(db::stamp(), "20250102-040405");
}

TEST(Time, ParseTimestampRefusesMalformed) {
  for (const char* bad : {"", "2025-03-09", "2025-03-09T14:05:07", "2025-03-09T14:05:07+0100",
                          "2025-13-09T14:05:07+01:00", "2025-03-09T14:05:07+01:00x"})
    EXPECT_FALSE(db::parse_timestamp(bad).has_value()) << bad;
}

class KvTest : public tolvet::testing::HomeTest {
 protected:
  Db db = Db::open_memory();
};

TEST_F(KvTest, CounterParsing) {
  struct Case {
    const char* stored;
    std::int64_t want;
  } cases[] = {{"5", 5},   {"+5", 5},    {"-12", -12}, {"", 0},    {"-", 0},   {"+", 0},
               {" 5", 0},  {"5 ", 0},    {"5.0", 0},   {"abc", 0}, {"+-5", 0}, {"--5", 0},
               {"9223372036854775807", INT64_MAX},     {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", 0},             {"0x10", 0}};
  for (const auto& c : cases) {
    db.kv_set("flock_queued:1", c.stored);
    EXPECT_EQ(db.counter("flock_queued:1"), c.want) << '"' << c.stored << '"';
  }
  EXPECT_EQ(db.counter("absent"), 0);
  db.counter_set("boat:1", -3);
  EXPECT_EQ(db.kv_get("boat:1"), "-3");
  db.counter_set("boat:1", 42);
  EXPECT_EQ(db.kv_get("boat:1"), "42");
}

TEST_F(KvTest, KeyValueRoundTrip) {
  EXPECT_FALSE(db.kv_get("current_tolvet").has_value());
  db.kv_set("current_tolvet", "1");
  db.kv_set("current_tolvet", "2");
  EXPECT_EQ(db.kv_get("current_tolvet"), "2");
  db.kv_del("current_tolvet");
  EXPECT_FALSE(db.kv_get("current_tolvet").has_value());
  EXPECT_NO_THROW(db.kv_del("never-there"));
  db.kv_set("empty", "");
  EXPECT_EQ(db.kv_get("empty"), "");
}

TEST_F(KvTest, DayCounts) {
  EXPECT_EQ(db.day_counts(1, "2025-03-09"), DayCounts{});
  auto c = db.count_day(1, "2025-03-09", {{"calls", 1}, {"tokens", 1500}, {"bogus", 9}});
  EXPECT_EQ(c, (DayCounts{0, 0, 1, 1500}));
  c = db.count_day(1, "2025-03-09", {{"calls", 1}, {"turns", 1}, {"prompts", 2}});
  EXPECT_EQ(c, (DayCounts{1, 2, 2, 1500}));
  // An unknown column still creates the row.
  EXPECT_EQ(db.count_day(2, "2025-03-09", {{"turns; DROP TABLE kv", 1}}), DayCounts{});
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM day_counts"), 2);
  // Other settlements and days are separate.
  EXPECT_EQ(db.day_counts(1, "2025-03-10"), DayCounts{});
  // The JSON form: these four members, in this order.
  EXPECT_EQ(json::dump(OJson(c)), R"({"turns":1,"prompts":2,"calls":2,"tokens":1500})");
  EXPECT_EQ(Json(c), (Json{{"turns", 1}, {"prompts", 2}, {"calls", 2}, {"tokens", 1500}}));
}
