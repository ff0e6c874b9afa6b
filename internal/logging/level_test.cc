/*
 * Checks level parsing and printing against tables of cases, and the level cell with one
 * set-and-read round trip. Each table runs in a single loop that traces the row's input, so a
 * failure names its row. Parsing is covered from both sides: accepted spellings must yield a
 * level, and refused ones an error whose whole text is compared.
 */
#include "internal/logging/level.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace cvn::logging {
namespace {

TEST(ParseLevelTest, Table) {
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"", kLevelInfo},
      {" \t\r\n ", kLevelInfo},
      {" Warn ", kLevelWarn},
      {"DEBUG", kLevelDebug},
      {"trace", kLevelTrace},
      {"Info", kLevelInfo},
      {"eRRor", kLevelError},
      // Unicode white space is trimmed too (no-break space, em space).
      {"\u00a0warn\u2003", kLevelWarn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseLevel(c.text);
    // Ends the test on a refusal, because the comparison below dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseLevelTest, RefusesUnknownNamesQuotingTheUntrimmedText) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"WARNING", R"("WARNING")"}, {"fatal", R"("fatal")"}, {" verbose\t", R"(" verbose\t")"},
      {"in fo", R"("in fo")"},     {"\xff", R"("\xff")"},   {"warn.", R"("warn.")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseLevel(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "unknown log level " + c.quoted + ": want trace, debug, info, warn, or error");
    EXPECT_EQ(got.error().Cause(), nullptr);
  }
}

TEST(LevelStringTest, Table) {
  struct Case {
    int level;
    const char* want;
  };
  // Unnamed values count from the standard level below them: 5 is WARN+1. Between TRACE and DEBUG
  // the offset is negative: -7 - (-4) = -3. The extremes follow the same sums: INT_MIN + 4 and
  // INT_MAX - 8.
  const Case cases[] = {
      {-8, "TRACE"},
      {-4, "DEBUG"},
      {0, "INFO"},
      {4, "WARN"},
      {8, "ERROR"},
      {-6, "DEBUG-2"},
      {-2, "DEBUG+2"},
      {2, "INFO+2"},
      {5, "WARN+1"},
      {12, "ERROR+4"},
      {-9, "DEBUG-5"},
      {-7, "DEBUG-3"},
      {INT_MIN, "DEBUG-2147483644"},
      {INT_MAX, "ERROR+2147483639"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LevelString(c.level), c.want);
  }
}

TEST(LevelVarTest, StartsAtInfoAndCanBeSet) {
  LevelVar v;
  EXPECT_EQ(v.Level(), kLevelInfo);
  v.Set(kLevelTrace);
  EXPECT_EQ(v.Level(), kLevelTrace);
}

}  // namespace
}  // namespace cvn::logging
