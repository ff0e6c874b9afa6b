/*
 * Checks the time formatters and the two parsers against hand-written tables, then against one
 * another by round trip. Expected instants come from the standard calendar types through At, so an
 * error in the code under test cannot cancel itself out in the tables. The log-time tests depend
 * on process-wide and per-thread state: ScopedTZ must set the zone first, and LogTimesOnNewThread
 * then formats on a thread whose offset cache is still empty. The parser tables compare instants
 * on success and error text on refusal.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cvn {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// A UTC instant from calendar fields, built with the standard library's own calendar.
Time At(year y, unsigned m, unsigned d, std::chrono::nanoseconds of_day = 0ns) {
  // The day count becomes nanoseconds here, so the date has to lie inside the range of Time. The
  // calendar types don't reject a bad day: 30 February 2026 would silently become 2 March.
  return Time(sys_days{y / std::chrono::month{m} / std::chrono::day{d}}) + of_day;
}

// The whole second below this instant does not fit in Time: -9223372037 s is 145224192 ns less
// than the int64_t minimum. Flooring kMinTime to seconds and converting back to Time would
// therefore overflow.
constexpr Time kMinTime{std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())};
constexpr Time kMaxTime{std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())};

TEST(TimeTest, UtcForms) {
  // The strings stand in the order the loop checks them: trimmed nanoseconds, whole seconds,
  // milliseconds, HTTP date.
  struct Case {
    Time t;
    std::string nano, secs, millis, http;
  };
  for (const Case& c : std::vector<Case>{
           {Time{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z",
            "Thu, 01 Jan 1970 00:00:00 GMT"},
           {At(year{2026}, 1, 2, 3h + 4min + 5s + 123ms), "2026-01-02T03:04:05.123Z",
            "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.123Z", "Fri, 02 Jan 2026 03:04:05 GMT"},
           {At(year{2006}, 1, 2, 22h + 4min + 5s + 1ns), "2006-01-02T22:04:05.000000001Z",
            "2006-01-02T22:04:05Z", "2006-01-02T22:04:05.000Z", "Mon, 02 Jan 2006 22:04:05 GMT"},
           {At(year{2000}, 2, 29, 23h + 59min + 59s + 999999999ns),
            "2000-02-29T23:59:59.999999999Z", "2000-02-29T23:59:59Z", "2000-02-29T23:59:59.999Z",
            "Tue, 29 Feb 2000 23:59:59 GMT"},
           {At(year{2024}, 12, 31, 100ms), "2024-12-31T00:00:00.1Z", "2024-12-31T00:00:00Z",
            "2024-12-31T00:00:00.100Z", "Tue, 31 Dec 2024 00:00:00 GMT"},
           // Before 1970 the fraction still counts forward from the whole second below.
           {Time{} - 1ns, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z",
            "1969-12-31T23:59:59.999Z", "Wed, 31 Dec 1969 23:59:59 GMT"},
           {At(year{1969}, 7, 20, 20h + 17min + 40s), "1969-07-20T20:17:40Z",
            "1969-07-20T20:17:40Z", "1969-07-20T20:17:40.000Z", "Sun, 20 Jul 1969 20:17:40 GMT"},
           {At(year{1900}, 3, 1, 500us), "1900-03-01T00:00:00.0005Z", "1900-03-01T00:00:00Z",
            "1900-03-01T00:00:00.000Z", "Thu, 01 Mar 1900 00:00:00 GMT"},
           // The ends of the nanosecond range.
           {kMinTime, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z",
            "1677-09-21T00:12:43.145Z", "Tue, 21 Sep 1677 00:12:43 GMT"},
           {kMaxTime, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z",
            "2262-04-11T23:47:16.854Z", "Fri, 11 Apr 2262 23:47:16 GMT"},
       }) {
    // The checks below are EXPECTs, so one bad row still reports all four forms and the later rows
    // still run; the trace tells which row failed.
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    // Truncation, not rounding: 999999999ns must print .999, since rounding up would carry into
    // the next second, here even into the next day.
    EXPECT_EQ(FormatISO8601Millis(c.t), c.millis);
    EXPECT_EQ(FormatHTTPDate(c.t), c.http);
  }
}

// Sets TZ for one test and restores it afterwards. The unit tests run on one thread.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned. An unset TZ leaves
    // old_ without a value, which is distinct from a TZ set to an empty string.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ by itself, so the change is applied explicitly.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A variable that was unset has to be removed again; setting it to an empty string would
      // select a different zone from the system default.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Formats on a fresh thread, so the per-thread offset cache starts empty for each zone.
std::vector<std::string> LogTimesOnNewThread(const std::vector<Time>& times) {
  std::vector<std::string> out;
  // One thread formats the whole list in order, so the offset cached for one time is still there
  // for the next. The join comes before out is read or goes out of scope, which is what permits
  // the capture by reference.
  std::jthread([&] {
    for (Time t : times) out.push_back(FormatLogTime(t));
  }).join();
  return out;
}

TEST(TimeTest, LogTimeUsesLocalZone) {
  const Time winter = At(year{2026}, 1, 2, 3h + 4min + 5s + 123456789ns);
  // This falls in another minute than winter, so the offset must be looked up again; reusing
  // +01:00 in the Central European row would print 04:04:05 instead of 05:04:05.
  const Time summer = At(year{2026}, 7, 2, 3h + 4min + 5s);
  struct Case {
    const char* tz;
    std::string winter, summer;
  };
  // POSIX zone strings count west as positive, so "CET-1" prints as +01:00 and "<-0330>3:30" as
  // -03:30. In that last zone 03:04:05 UTC is 23:34:05 on the day before. M3.5.0 and M10.5.0/3
  // mean the last Sunday of March and of October.
  for (const Case& c : std::vector<Case>{
           {"UTC0", "2026-01-02T03:04:05.123Z", "2026-07-02T03:04:05.000Z"},
           {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-01-02T04:04:05.123+01:00",
            "2026-07-02T05:04:05.000+02:00"},
           {"<+0530>-5:30", "2026-01-02T08:34:05.123+05:30", "2026-07-02T08:34:05.000+05:30"},
           {"<-0330>3:30", "2026-01-01T23:34:05.123-03:30", "2026-07-01T23:34:05.000-03:30"},
       }) {
    SCOPED_TRACE(c.tz);
    // Destroyed at the end of each pass, so the old TZ is back before the next row sets its own.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(LogTimesOnNewThread({winter, summer}),
              (std::vector<std::string>{c.winter, c.summer}));
  }
}

TEST(TimeTest, LogTimeFollowsZoneChangeAtTheMinute) {
  // Central Europe moves to summer time at 01:00 UTC on 2026-03-29; the cached offset of the
  // minute before must not leak into the minute after.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const Time change = At(year{2026}, 3, 29, 1h);
  // The third time steps back across the change. A cache refreshed only by later minutes would
  // pass the first two and print 02:59:59.999+02:00 here.
  EXPECT_EQ(
      LogTimesOnNewThread({change - 1ms, change, change - 1ms}),
      (std::vector<std::string>{"2026-03-29T01:59:59.999+01:00", "2026-03-29T03:00:00.000+02:00",
                                "2026-03-29T01:59:59.999+01:00"}));
}

TEST(TimeTest, ParseRFC3339Accepts) {
  struct Case {
    std::string in;
    Time want;
  };
  const Time base = At(year{2026}, 1, 2, 3h + 4min + 5s);
  // Offsets are subtracted to reach UTC: midnight on 2 January at +23:59 is 00:01 on 1 January.
  // The kMinTime row fits only once its fraction is added, because its whole second alone is below
  // the range.
  for (const Case& c : std::vector<Case>{
           {"2026-01-02T03:04:05Z", base},
           {"2026-01-02T03:04:05.1Z", base + 100ms},
           {"2026-01-02T03:04:05.123Z", base + 123ms},
           {"2026-01-02T03:04:05.000000001Z", base + 1ns},
           {"2026-01-02T03:04:05.123456789Z", base + 123456789ns},
           {"2026-01-02T04:04:05.5+01:00", base + 500ms},
           {"2026-01-01T23:34:05-03:30", base},
           {"2026-01-02T03:04:05+00:00", base},
           {"2026-01-02T03:04:05-00:00", base},
           {"2026-01-02T00:00:00+23:59", base - 23h - 59min - 3h - 4min - 5s},
           {"2000-02-29T00:00:00Z", At(year{2000}, 2, 29)},
           {"1969-12-31T23:59:59.999999999Z", Time{} - 1ns},
           {"1900-03-01T00:00:00Z", At(year{1900}, 3, 1)},
           {"2262-04-11T23:47:16.854775807Z", kMaxTime},
           {"1677-09-21T00:12:43.145224192Z", kMinTime},
       }) {
    SCOPED_TRACE(c.in);
    Result<Time> got = ParseRFC3339(c.in);
    // An ASSERT, since got must hold a value before it is dereferenced; a failure ends the test
    // and skips the remaining rows.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Raw counts make a failure show the difference in nanoseconds.
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count());
  }
}

TEST(TimeTest, ParseRFC3339Refuses) {
  const std::string form =
      "want YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z, +hh:mm or -hh:mm";
  struct Case {
    std::string in, reason;
  };
  // Shape is told apart from range: "+01" is refused for its form, while "+24:00" has the right
  // form and fails on its value. The row ending in 808 is one nanosecond past kMaxTime.
  for (const Case& c : std::vector<Case>{
           {"", form},
           {"2026-01-02", form},
           {"2026-01-02 03:04:05Z", form},
           {"2026-01-02t03:04:05Z", form},
           {"2026-01-02T03:04:05z", form},
           {"2026-01-02T03:04:05", form},
           {"2026-1-02T03:04:05Z", form},
           {"2026-01-02T03:04:05.Z", form},
           {"2026-01-02T03:04:05,5Z", form},
           {"2026-01-02T03:04:05+0100", form},
           {"2026-01-02T03:04:05+01", form},
           {"2026-01-02T03:04:05Z ", form},
           {"+2026-01-02T03:04:05Z", form},
           {"2026-01-02T03:04:05.1234567890Z", "fraction longer than 9 digits"},
           {"2026-00-02T03:04:05Z", "month out of range"},
           {"2026-13-02T03:04:05Z", "month out of range"},
           {"2026-01-00T03:04:05Z", "day out of range"},
           {"2026-02-29T03:04:05Z", "day out of range"},
           {"2026-04-31T03:04:05Z", "day out of range"},
           {"2026-01-02T24:00:00Z", "hour out of range"},
           {"2026-01-02T03:60:05Z", "minute out of range"},
           {"2026-12-31T23:59:60Z", "second out of range"},
           {"2026-01-02T03:04:05+24:00", "time zone offset out of range"},
           {"2026-01-02T03:04:05-01:60", "time zone offset out of range"},
           {"0001-01-01T00:00:00Z", "time out of range"},
           {"2262-04-11T23:47:16.854775808Z", "time out of range"},
           {"9999-12-31T23:59:59Z", "time out of range"},
       }) {
    SCOPED_TRACE(c.in);
    Result<Time> got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << FormatRFC3339Nano(*got);
    // Plain concatenation matches the quoted input only because no input in the table needs
    // escaping; the newline case is therefore checked separately below.
    EXPECT_EQ(got.error().Text(), "parse time \"" + c.in + "\": " + c.reason);
  }
  // The input is quoted with escapes.
  EXPECT_EQ(ParseRFC3339("x\n").error().Text(), "parse time \"x\\n\": " + form);
}

TEST(TimeTest, ParseHTTPDate) {
  struct Case {
    std::string in;
    std::optional<Time> want;  // none: refused
  };
  for (const Case& c : std::vector<Case>{
           {"Mon, 02 Jan 2006 22:04:05 GMT", At(year{2006}, 1, 2, 22h + 4min + 5s)},
           {"Thu, 01 Jan 1970 00:00:00 GMT", Time{}},
           {"Sun, 20 Jul 1969 20:17:40 GMT", At(year{1969}, 7, 20, 20h + 17min + 40s)},
           {"Tue, 29 Feb 2000 12:00:00 GMT", At(year{2000}, 2, 29, 12h)},
           {"Wed, 02 Jan 2006 22:04:05 GMT", At(year{2006}, 1, 2, 22h + 4min + 5s)},  // name only
           {"Mon, 02 Jan 2006 22:04:05 UTC", std::nullopt},
           {"Mon, 02 Jan 2006 22:04:05 +0000", std::nullopt},
           {"Monday, 02-Jan-06 22:04:05 GMT", std::nullopt},
           {"Mon Jan  2 22:04:05 2006", std::nullopt},
           {"Mon, 2 Jan 2006 22:04:05 GMT", std::nullopt},
           {"mon, 02 Jan 2006 22:04:05 GMT", std::nullopt},
           {"Mon, 02 jan 2006 22:04:05 GMT", std::nullopt},
           {"Mon, 02 Foo 2006 22:04:05 GMT", std::nullopt},
           {"Mon, 30 Feb 2006 22:04:05 GMT", std::nullopt},
           {"Mon, 02 Jan 2006 22:04:60 GMT", std::nullopt},
           {"Mon, 02 Jan 2006 22:04:05 GMT ", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.in);
    Result<Time> got = ParseHTTPDate(c.in);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << FormatRFC3339Nano(*got);
      // Only the prefix is checked for each refused row; the two full messages after the loop
      // cover one range error and one form error.
      EXPECT_TRUE(got.error().Text().starts_with("parse http date \"")) << got.error().Text();
      // A refused row holds no time, so it must not reach the comparison below.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  }
  EXPECT_EQ(ParseHTTPDate("Mon, 30 Feb 2006 22:04:05 GMT").error().Text(),
            R"(parse http date "Mon, 30 Feb 2006 22:04:05 GMT": day out of range)");
  EXPECT_EQ(
      ParseHTTPDate("Mon, 02 Jan 2006 22:04:05 UTC").error().Text(),
      R"(parse http date "Mon, 02 Jan 2006 22:04:05 UTC": want Mon, 02 Jan 2006 15:04:05 GMT)");
}

TEST(TimeTest, FormatsParseBack) {
  // The lower end is moved up by 1s because the whole-second forms of kMinTime name an instant
  // that Time cannot hold.
  for (Time t : {Time{}, Time{} - 1ns, At(year{2026}, 1, 2, 3h + 4min + 5s + 120ms),
                 At(year{1950}, 6, 15, 1ns), kMinTime + 1s, kMaxTime}) {
    SCOPED_TRACE(FormatRFC3339Nano(t));
    Result<Time> nano = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(nano.has_value()) << nano.error().Text();
    EXPECT_EQ(*nano, t);
    // floor goes towards the past, as the formatters do: 1ns before 1970 becomes 23:59:59, where a
    // duration_cast would give 00:00:00 of the next day.
    const Time whole = std::chrono::floor<std::chrono::seconds>(t);
    Result<Time> secs = ParseRFC3339(FormatRFC3339(t));
    ASSERT_TRUE(secs.has_value()) << secs.error().Text();
    EXPECT_EQ(*secs, whole);
    Result<Time> http = ParseHTTPDate(FormatHTTPDate(t));
    ASSERT_TRUE(http.has_value()) << http.error().Text();
    EXPECT_EQ(*http, whole);
  }
}

}  // namespace
}  // namespace cvn
