/*
 * Checks formatters and parsers against literal strings, so that both directions are pinned to
 * PostgreSQL's text and not just to each other. Tables of inputs run under SCOPED_TRACE, which
 * names the failing case. Round trips from formatter to parser then cover values where quoting,
 * signs or rounding could go wrong.
 */
#include "internal/store/values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace cvn::store {
namespace {

using std::chrono::microseconds;
using ::testing::ElementsAre;
using Opt = std::optional<std::string>;

// Compiles only while a microsecond is a whole number of Time's ticks, so no test value is
// rounded.
Time At(std::int64_t us) { return Time(microseconds(us)); }

TEST(ValuesTest, TimestamptzParsesTheServerOutput) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339 in UTC
  };
  // Covers short fractions, offsets with minutes and with seconds, a negative offset that moves
  // the date forward, and the last microsecond before 1970.
  const Case cases[] = {
      {"2026-01-02 03:04:05+00", "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05.123456+00", "2026-01-02T03:04:05.123456Z"},
      {"2026-01-02 03:04:05.5+00", "2026-01-02T03:04:05.5Z"},
      {"2026-01-02 08:34:05.1+05:30", "2026-01-02T03:04:05.1Z"},
      {"2026-01-01 22:04:05-05", "2026-01-02T03:04:05Z"},
      {"1900-01-01 00:53:28+00:53:28", "1900-01-01T00:00:00Z"},
      {"1970-01-01 00:00:00+00", "1970-01-01T00:00:00Z"},
      {"1969-12-31 23:59:59.999999+00", "1969-12-31T23:59:59.999999Z"},
      {"2024-02-29 12:00:00+00", "2024-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTimestamptz(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want);
  }
}

TEST(ValuesTest, TimestamptzRefusesWhatTimeCannotHold) {
  // Cases fail at different steps: 2026-02-30 at the calendar check, 24:00:00 at the hour limit, a
  // missing offset at the sign, and 44 BC only once its seconds fall before the range of Time.
  for (const char* bad : {"infinity", "-infinity", "2026-02-30 00:00:00+00", "2026-01-02 03:04:05",
                          "2026-01-02T03:04:05Z", "0044-03-15 12:00:00+00 BC",
                          "294276-12-31 23:59:59+00", "2026-01-02 24:00:00+00", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTimestamptz(bad).has_value());
  }
}

TEST(ValuesTest, TimestamptzTextRoundTripsToTheMicrosecond) {
  // The epoch, a full six-digit fraction, the microsecond before 1970, the start of 1900, and the
  // last microsecond of the first second of 2100.
  for (std::int64_t us : {std::int64_t{0}, std::int64_t{1767323045123456}, std::int64_t{-1},
                          std::int64_t{-2208988800000000}, std::int64_t{4102444800999999}}) {
    SCOPED_TRACE(us);
    std::string text = FormatTimestamptz(At(us));
    auto back = ParseTimestamptz(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, At(us));
  }
  // Pins the text itself, because a mistake shared by formatter and parser would survive the round
  // trip.
  EXPECT_EQ(FormatTimestamptz(At(1767323045123456)), "2026-01-02 03:04:05.123456+00");
  // Nanoseconds are dropped towards the past, never rounded into the next microsecond.
  EXPECT_EQ(FormatTimestamptz(At(0) + std::chrono::nanoseconds(999)),
            "1970-01-01 00:00:00.000000+00");
  // Rounding towards zero would give 1970-01-01 here; flooring steps back a whole microsecond.
  EXPECT_EQ(FormatTimestamptz(At(0) - std::chrono::nanoseconds(1)),
            "1969-12-31 23:59:59.999999+00");
}

TEST(ValuesTest, TextArraysParse) {
  struct Case {
    const char* text;
    std::vector<Opt> want;
  };
  const Case cases[] = {
      {"{}", {}},
      {"{a}", {"a"}},
      {"{a,b,c}", {"a", "b", "c"}},
      {R"({"a b","c,d","e\"f","g\\h",""})", {"a b", "c,d", "e\"f", "g\\h", ""}},
      {R"({NULL,"NULL",null})", {std::nullopt, "NULL", "null"}},
      {"[0:1]={x,y}", {"x", "y"}},
      {"{ünï,cödé}", {"ünï", "cödé"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseTextArray(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // The text {"a has no closing brace and so fails the outer check; the nested array and the stray
  // commas are refused inside the element loop.
  for (const char* bad : {"", "a,b", "{a", "{{a},{b}}", R"({"a)", "{a,}", "{,a}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTextArray(bad).has_value());
  }
}

TEST(ValuesTest, ParametersUseTheServerInputForms) {
  EXPECT_TRUE(Param(nullptr).IsNull());
  EXPECT_TRUE(Param(std::optional<std::int64_t>()).IsNull());
  EXPECT_EQ(Param(std::optional<std::int64_t>(7)).Text(), "7");
  EXPECT_EQ(Param(true).Text(), "t");
  // Needs the const char* constructor: without it a literal would convert to bool ahead of
  // std::string_view.
  EXPECT_EQ(Param("x").Text(), "x");
  EXPECT_FALSE(Param("").IsNull());
  EXPECT_EQ(Param(std::int32_t{-5}).Text(), "-5");
  EXPECT_EQ(Param(std::numeric_limits<std::int64_t>::min()).Text(), "-9223372036854775808");
  EXPECT_EQ(Param(0.1).Text(), "0.1");
  EXPECT_EQ(Param(std::numeric_limits<double>::infinity()).Text(), "Infinity");
  EXPECT_EQ(Param(std::numeric_limits<double>::quiet_NaN()).Text(), "NaN");
  EXPECT_EQ(Param(Bytes{std::string("\x00\xff", 2)}).Text(), "\\x00ff");
  EXPECT_EQ(Param(std::vector<std::string>{}).Text(), "{}");
  EXPECT_EQ(Param(std::vector<std::string>{"a b", "q\"", "b\\", "NULL"}).Text(),
            R"({"a b","q\"","b\\","NULL"})");
  EXPECT_EQ(Param(std::vector<Opt>{"x", std::nullopt}).Text(), R"({"x",NULL})");
  EXPECT_EQ(Param(std::vector<std::int64_t>{1, -2}).Text(), "{1,-2}");
  EXPECT_EQ(Param(std::vector<Time>{At(0)}).Text(), R"({"1970-01-01 00:00:00.000000+00"})");
}

TEST(ValuesTest, ArraysWrittenAsParametersReadBack) {
  // Includes elements PostgreSQL would misread without quotes: the empty string, NULL as text,
  // braces and a leading space.
  std::vector<Opt> items = {"plain", "", "a\"b\\c", std::nullopt, "NULL", "{x}", " lead"};
  auto back = ParseTextArray(FormatTextArray(items));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, items);
}

TEST(ValuesTest, ScalarParsersCheckRanges) {
  EXPECT_EQ(ParseInt32("-2147483648").value(), std::numeric_limits<std::int32_t>::min());
  // One above the largest 32-bit value.
  EXPECT_FALSE(ParseInt32("2147483648"));
  EXPECT_FALSE(ParseInt64("12x"));
  EXPECT_FALSE(ParseInt64(""));
  EXPECT_FALSE(ParseBool("true"));
  EXPECT_TRUE(std::isinf(ParseDouble("-Infinity").value()));
  EXPECT_TRUE(std::isnan(ParseDouble("NaN").value()));
  EXPECT_EQ(ParseBytea("\\x00ff").value(), std::string("\x00\xff", 2));
}

}  // namespace
}  // namespace cvn::store
