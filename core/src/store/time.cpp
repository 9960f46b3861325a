#include "store/time.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <sys/stat.h>

namespace tolvet::db {

namespace {

std::tm local(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::time_t to_time_t(clock::Time t) {
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

std::string format_timestamp(clock::Time t) {
  std::tm tm = local(to_time_t(t));
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, (off % 3600) / 60);
}

std::string format_date(clock::Time t) {
  std::tm tm = local(to_time_t(t));
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<clock::Time> parse_timestamp(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS then Z or ±HH:MM
  if (s.size() != 20 && s.size() != 25) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  int y, mo, d, h, mi, se, oh = 0, om = 0;
  if (!num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return std::nullopt;
  int sign = 1;
  if (s.size() == 20) {
    if (s[19] != 'Z') return std::nullopt;
  } else {
    if (s[19] != '+' && s[19] != '-') return std::nullopt;
    sign = s[19] == '-' ? -1 : 1;
    if (!num(20, 2, oh) || s[22] != ':' || !num(23, 2, om)) return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  std::time_t utc = ::timegm(&tm);
  utc -= sign * (oh * 3600 + om * 60);
  return std::chrono::system_clock::from_time_t(utc);
}

std::string now() { return format_timestamp(clock::now()); }
std::string today() { return format_date(clock::now()); }

std::string stamp() {
  std::tm tm = local(to_time_t(clock::now()));
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// What the C library looks at to tell whether the local time zone changed: the TZ variable and,
// without it, the file /etc/localtime (which file it is and when it was last written). The key
// holds a little more than the library compares, so it never calls a zone unchanged that the library
// would read again.
struct ZoneKey {
  bool tz_set = false;
  std::string tz;
  bool file = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_s = 0;
  long mtime_ns = 0;
  std::int64_t ctime_s = 0;
  long ctime_ns = 0;

  bool operator==(const ZoneKey&) const = default;
};

ZoneKey zone_key() {
  ZoneKey k;
  if (const char* tz = std::getenv("TZ")) {
    k.tz_set = true;
    k.tz = tz;
    return k;
  }
  struct stat st {};
  if (::stat("/etc/localtime", &st) == 0) {
    k.file = true;
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    k.size = st.st_size;
    k.mtime_s = st.st_mtim.tv_sec;
    k.mtime_ns = st.st_mtim.tv_nsec;
    k.ctime_s = st.st_ctim.tv_sec;
    k.ctime_ns = st.st_ctim.tv_nsec;
  }
  return k;
}

// The start of the budget day that begins on the local calendar day (year, mon, mday) at hour `h`,
// or none when the clocks skipped that hour on that day. `mday` may be 0: the last day of the
// month before.
std::optional<std::time_t> start_of(int year, int mon, int mday, int h) {
  std::tm want{};
  want.tm_year = year;
  want.tm_mon = mon;
  want.tm_mday = mday;
  // Normalise the date (the day before the 1st) at noon, where no zone changes its clocks.
  want.tm_hour = 12;
  want.tm_isdst = -1;
  std::time_t noon = std::mktime(&want);
  std::tm day = local(noon);

  std::optional<std::time_t> best;
  for (int dst : {0, 1}) {
    std::tm t{};
    t.tm_year = day.tm_year;
    t.tm_mon = day.tm_mon;
    t.tm_mday = day.tm_mday;
    t.tm_hour = h;
    t.tm_isdst = dst;
    std::time_t cand = std::mktime(&t);
    if (cand == static_cast<std::time_t>(-1)) continue;
    std::tm back = local(cand);
    bool same = back.tm_year == day.tm_year && back.tm_mon == day.tm_mon && back.tm_mday == day.tm_mday &&
                back.tm_hour == h && back.tm_min == 0 && back.tm_sec == 0;
    if (same && (!best || cand < *best)) best = cand;
  }
  return best;
}

// The last start worked out on this thread, for the zone it was worked out in. The start depends
// only on the zone's rules, the local date and the hour, so readings of the same budget day reuse
// it; a change of zone (the variable or the file) works it out afresh, which also has the C library
// read the new zone.
struct StartMemo {
  bool valid = false;
  ZoneKey zone;
  int year = 0, mon = 0, mday = 0, hour = 0;
  std::optional<std::time_t> start;
};

thread_local StartMemo start_memo;

}  // namespace

clock::Time budget_start_at(clock::Time now, int reset_hour) {
  int h = reset_hour > 23 ? 23 : (reset_hour < 0 ? 0 : reset_hour);
  ZoneKey zone = zone_key();
  StartMemo& memo = start_memo;
  if (!memo.valid || !(memo.zone == zone)) {
    memo.valid = false;
    // Has the library read the zone now in force before the local date below is taken.
    ::tzset();
  }
  std::tm cur = local(to_time_t(now));
  const int mday = cur.tm_mday - (cur.tm_hour < h ? 1 : 0);
  if (!memo.valid || memo.year != cur.tm_year || memo.mon != cur.tm_mon || memo.mday != mday || memo.hour != h) {
    memo.valid = false;
    memo.start = start_of(cur.tm_year, cur.tm_mon, mday, h);
    memo.zone = std::move(zone);
    memo.year = cur.tm_year;
    memo.mon = cur.tm_mon;
    memo.mday = mday;
    memo.hour = h;
    memo.valid = true;
  }
  if (!memo.start) return now;
  return std::chrono::system_clock::from_time_t(*memo.start);
}

std::string budget_day(int reset_hour) { return format_date(budget_start_at(clock::now(), reset_hour)); }

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value fits.
  std::string with_sign = neg ? "-" + std::string(digits) : std::string(digits);
  std::int64_t v = 0;
  auto r = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), v);
  if (r.ec != std::errc() || r.ptr != with_sign.data() + with_sign.size()) return std::nullopt;
  return v;
}

std::int64_t parse_counter(std::string_view text) { return parse_i64(text).value_or(0); }

}  // namespace tolvet::db
