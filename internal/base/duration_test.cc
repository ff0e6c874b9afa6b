/*
 * Pins the text form of durations from four sides: formatting, parsing, the exact wording of parse
 * errors, and rounding. Each table test loops over literal cases, with a scoped trace naming the
 * row that failed. Several tables share kMin and kMax, because the ends of the int64 nanosecond
 * range are where sign handling and overflow matter. A further test feeds the output of
 * FormatDuration to ParseDuration, so the two must agree with each other as well as with the
 * tables.
 */
#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace cvn {
namespace {

using namespace std::chrono_literals;

// 2^63-1 nanoseconds; one more no longer fits in the count.
constexpr Duration kMax{std::numeric_limits<int64_t>::max()};
// Its magnitude, 2^63, is one greater than kMax, so it cannot be negated within int64.
constexpr Duration kMin{std::numeric_limits<int64_t>::min()};

TEST(DurationTest, FormatTexts) {
  struct Case {
    Duration d;
    std::string want;
  };
  // The unit depends on size: 999999999ns is still below a second and prints as 999.999999ms, not
  // rounded up to 1s. Once minutes appear, the seconds part stays even when zero, so 3h gives
  // 3h0m0s, and 8min + 1ns needs all nine fraction digits.
  for (const Case& c : std::vector<Case>{
           {0ns, "0s"},
           {1ns, "1ns"},
           {999ns, "999ns"},
           {1us, "1\u00b5s"},
           {1100ns, "1.1\u00b5s"},
           {2200us, "2.2ms"},
           {500ms, "500ms"},
           {999999999ns, "999.999999ms"},
           {1s, "1s"},
           {1500ms, "1.5s"},
           {3300ms, "3.3s"},
           {90s, "1m30s"},
           {4min + 5001ms, "4m5.001s"},
           {5h + 6min + 7001ms, "5h6m7.001s"},
           {8min + 1ns, "8m0.000000001s"},
           {3h, "3h0m0s"},
           {1h + 500ms, "1h0m0.5s"},
           {-1min, "-1m0s"},
           {-1ns, "-1ns"},
           {-1500us, "-1.5ms"},
           {kMax, "2562047h47m16.854775807s"},
           {kMin, "-2562047h47m16.854775808s"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(DurationTest, ParseTexts) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Nineteen 3s after the point, in hours, come to 1199999999999.99999988ns; the row wants a full
  // 20min, so simply cutting off the exact product would fail it. Units may come in any order, as
  // 10.5s4m shows, and the parts add up. 9223372036854775.808us is accepted here only with a minus
  // sign, since 2^63 fits only as a negative count.
  for (const Case& c : std::vector<Case>{
           {"0", 0ns},
           {"-0", 0ns},
           {"+0", 0ns},
           {"5s", 5s},
           {"1478s", 1478s},
           {"-5s", -5s},
           {"+5s", 5s},
           {"90s", 90s},
           {"5.0s", 5s},
           {"5.6s", 5600ms},
           {"5.s", 5s},
           {".5s", 500ms},
           {"1.004s", 1004ms},
           {"1.0040s", 1004ms},
           {"100.00100s", 100001ms},
           {"1.5h", 90min},
           {"10ns", 10ns},
           {"11us", 11us},
           {"12\u00b5s", 12us},  // micro sign
           {"12\u03bcs", 12us},  // Greek mu
           {"13ms", 13ms},
           {"15m", 15min},
           {"16h", 16h},
           {"3h30m", 3h + 30min},
           {"10.5s4m", 4min + 10500ms},
           {"-2m3.4s", -(2min + 3400ms)},
           {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
           {"39h9m14.425s", 39h + 9min + 14425ms},
           {"52763797000ns", 52763797000ns},
           // More fraction digits than a double holds; 2^53+1 must stay exact.
           {"0.3333333333333333333h", 20min},
           {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
           {"0.100000000000000000000h", 6min},
           {"0.830103483285477580700h", 49min + 48s + 372539827ns},
           // The extremes.
           {"9223372036854775807ns", kMax},
           {"9223372036854775.807us", kMax},
           {"9223372036s854ms775us807ns", kMax},
           {"-9223372036854775808ns", kMin},
           {"-9223372036854775.808us", kMin},
           {"-2562047h47m16.854775808s", kMin},
       }) {
    SCOPED_TRACE(c.in);
    Result<Duration> got = ParseDuration(c.in);
    // ASSERT rather than EXPECT, because the next line reads the value, which must not happen
    // while got holds an error. The first failing row therefore ends the whole test.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Comparing counts makes a mismatch print as plain nanosecond integers.
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(DurationTest, ParseErrorTexts) {
  struct Case {
    std::string in, want;
  };
  // A unit takes in spaces and quotes, so "1 s" reports the unit " s". The range applies to the
  // sum: the parts of 9223372036854ms775us808ns each fit, but total 2^63, one above kMax. The
  // "hello" literal is split in two because a \x escape would otherwise swallow the following ff
  // as more hex digits.
  for (const Case& c : std::vector<Case>{
           {"", R"(time: invalid duration "")"},
           {"-", R"(time: invalid duration "-")"},
           {"s", R"(time: invalid duration "s")"},
           {".", R"(time: invalid duration ".")"},
           {"-.", R"(time: invalid duration "-.")"},
           {".s", R"(time: invalid duration ".s")"},
           {"+.s", R"(time: invalid duration "+.s")"},
           {" 1s", R"(time: invalid duration " 1s")"},
           {"3", R"(time: missing unit in duration "3")"},
           {"90", R"(time: missing unit in duration "90")"},
           {"1h30", R"(time: missing unit in duration "1h30")"},
           {"1d", R"(time: unknown unit "d" in duration "1d")"},
           {"1x", R"(time: unknown unit "x" in duration "1x")"},
           {"1S", R"(time: unknown unit "S" in duration "1S")"},
           {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
           {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
           // Every byte of a non-ASCII character is quoted as \x.
           {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
           {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
           {"hello \xff"
            "ff world",
            R"(time: invalid duration "hello \xffff world")"},
           {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
           // Out of range.
           {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
           {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
           {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
           {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
           {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
           {"3000000h", R"(time: invalid duration "3000000h")"},
           {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
           {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
       }) {
    SCOPED_TRACE(c.in);
    Result<Duration> got = ParseDuration(c.in);
    // The streamed count is evaluated only when the assertion fails, which is exactly when there
    // is a value to read.
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(DurationTest, FormatParsesBack) {
  // kMin is the demanding row: its text carries the magnitude 2^63, so the parser has to consider
  // the sign before calling the number too large. -8min - 1ns checks that one leading sign covers
  // every part.
  for (Duration d : std::vector<Duration>{1ns, 1100ns, 2200us, 1500ms, 90s, 3h, 1h + 500ms,
                                          -8min - 1ns, kMax, kMin}) {
    const std::string text = FormatDuration(d);
    SCOPED_TRACE(text);
    Result<Duration> back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->count(), d.count());
  }
}

TEST(DurationTest, RoundHalvesAwayFromZero) {
  struct Case {
    Duration d, m, want;
  };
  // With d = 8e18 and m = 3e18 the remainder 2e18 exceeds half of m, so the result goes up to
  // 9e18, which still fits. With 9e18 and 5e18 the nearest multiple is 10e18, beyond int64, hence
  // kMax. In the 3 << 61 row the remainder is m - 1, and doubling it to compare with m would
  // overflow a signed 64-bit integer.
  for (const Case& c : std::vector<Case>{
           {0ns, 1s, 0ns},
           {1min, -11s, 1min},
           {1min, 0ns, 1min},
           {1min, 1ns, 1min},
           {2min, 1min, 2min},
           {2min + 10s, 1min, 2min},
           {2min + 30s, 1min, 3min},  // halves away from zero
           {2min + 50s, 1min, 3min},
           {-1min, 1ns, -1min},
           {-2min - 10s, 1min, -2min},
           {-2min - 30s, 1min, -3min},
           {-2min - 50s, 1min, -3min},
           {1499us, 1ms, 1ms},
           {Duration(int64_t{8'000'000'000'000'000'000}),
            Duration(int64_t{3'000'000'000'000'000'000}),
            Duration(int64_t{9'000'000'000'000'000'000})},
           {Duration(int64_t{9'000'000'000'000'000'000}),
            Duration(int64_t{5'000'000'000'000'000'000}), kMax},
           {Duration(int64_t{-8'000'000'000'000'000'000}),
            Duration(int64_t{3'000'000'000'000'000'000}),
            Duration(int64_t{-9'000'000'000'000'000'000})},
           {Duration(int64_t{-9'000'000'000'000'000'000}),
            Duration(int64_t{5'000'000'000'000'000'000}), kMin},
           {Duration((int64_t{3} << 61) - 1), Duration(int64_t{3} << 61),
            Duration(int64_t{3} << 61)},
           {kMax, kMax, kMax},
           {kMin, kMax, kMin + 1ns},  // remainder -1 rounds toward zero
       }) {
    // A failed row is traced in duration text, such as "2m30s to 1m0s".
    SCOPED_TRACE(FormatDuration(c.d) + " to " + FormatDuration(c.m));
    EXPECT_EQ(RoundDuration(c.d, c.m).count(), c.want.count());
  }
}

}  // namespace
}  // namespace cvn
