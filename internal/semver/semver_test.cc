/*
 * Checks how labels are parsed and how the parsed versions are ordered. A table compares each
 * label with the exact fields expected, and the ordering tests pass parsed labels to Before, so
 * they also depend on the padding that Parse applies. The tests share no state and can run in any
 * order.
 */
#include "internal/semver/semver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cvn::semver {
namespace {

TEST(ParseTest, Labels) {
  struct Case {
    std::string label;
    Version want;
  };
  const Version invalid{};
  const std::vector<Case> cases = {
      {"1.2.3", {1, 2, 3, "", true}},
      {"v1.2.3", {1, 2, 3, "", true}},
      {"V1.2.3", {1, 2, 3, "", true}},
      {"  v1.2.3\n", {1, 2, 3, "", true}},
      {"\xc2\xa0"
       "1.2.3\xe3\x80\x80",
       {1, 2, 3, "", true}},  // Unicode spaces trimmed
      {"1.2", {1, 2, 0, "", true}},
      {"1", {1, 0, 0, "", true}},
      {"01.02.3", {1, 2, 3, "", true}},
      {"1.2.3+build.7", {1, 2, 3, "", true}},
      {"1.2.3+build-7", {1, 2, 3, "", true}},  // "-" inside build metadata is not a pre-release
      {"1.2.3-", {1, 2, 3, "", true}},         // empty pre-release: a release
      {"1.2.3-rc.1", {1, 2, 3, "rc.00000000000001", true}},
      {"1.2.3-rc-1", {1, 2, 3, "rc-1", true}},  // only the first "-" splits
      {"1.2.3-rc2", {1, 2, 3, "rc2", true}},
      {"1.2.3-alpha.beta", {1, 2, 3, "alpha.beta", true}},
      {"1.2.3-1..x", {1, 2, 3, "00000000000001..x", true}},
      {"1.2.3-1234567890123", {1, 2, 3, "01234567890123", true}},   // 13 digits padded to 14
      {"1.2.3-12345678901234", {1, 2, 3, "12345678901234", true}},  // 14 digits untouched
      {"1.2.3-rc.123456789012345", {1, 2, 3, "rc.123456789012345", true}},
      {"2147483647.0.0", {2147483647, 0, 0, "", true}},
      {"vv1.2.3", invalid},
      {"4.x", invalid},
      {"master", invalid},
      {"1.2.3.4", invalid},
      {"1..2", invalid},
      {"1.2.", invalid},
      {".1", invalid},
      {"v", invalid},
      {"", invalid},
      {"   ", invalid},
      {"-rc1", invalid},
      {"+1", invalid},
      {"1.-2", invalid},
      {"+1.2", invalid},
      {"1 .2", invalid},
      {"\xd9\xa1.2", invalid},  // Arabic-Indic digit one is not a decimal digit here
      // Numbers beyond 32 bits cannot be stored in the ordering columns.
      {"2147483648.0.0", invalid},
      {"1.2147483648", invalid},
      {"1.2.99999999999999999999999", invalid},
  };
  for (const Case& c : cases) {
    // Names the label in a failure, since all cases share the same assertion lines.
    SCOPED_TRACE("label \"" + c.label + "\"");
    Version got = Parse(c.label);
    EXPECT_EQ(got.Valid, c.want.Valid);
    EXPECT_EQ(got.Major, c.want.Major);
    EXPECT_EQ(got.Minor, c.want.Minor);
    EXPECT_EQ(got.Patch, c.want.Patch);
    EXPECT_EQ(got.Pre, c.want.Pre);
  }
}

// Padding makes "rc.10" outrank "rc.2", but "rc2" and "rc10" are not purely numeric, stay
// unpadded, and compare as bytes: '2' is above '1', so "rc2" comes first.
TEST(OrderTest, NewestFirst) {
  // The expected offer order, newest first. Labels that are not versions come last.
  const std::vector<std::string> want = {
      "v10.0.0",  "2.0.0",         "2.0.0-rc.10",  "2.0.0-rc.2",  "2.0.0-rc.1",
      "2.0.0-rc", "2.0.0-beta.11", "2.0.0-beta.9", "2.0.0-alpha", "1.10",
      "1.9.1",    "1.9.0",         "1.9.0-rc2",    "1.9.0-rc10",  "0.0.1",
  };
  // Starts oldest first, so a sort that moved nothing would fail.
  std::vector<std::string> labels(want.rbegin(), want.rend());
  // Index 3 falls between "1.9.0-rc2" and "1.9.0", so "master" has to move past real versions to
  // reach the end.
  labels.insert(labels.begin() + 3, "master");
  labels.push_back("4.x");
  std::stable_sort(labels.begin(), labels.end(), [](const std::string& a, const std::string& b) {
    return Before(Parse(a), Parse(b));
  });
  std::vector<std::string> expected = want;
  expected.push_back("master");  // stable: non-versions keep their relative order
  expected.push_back("4.x");
  EXPECT_EQ(labels, expected);
}

TEST(OrderTest, EqualVersionsAreNotBefore) {
  // The "v" and the build metadata are dropped, so both sides parse alike, and a strict ordering
  // must answer false for equals.
  EXPECT_FALSE(Before(Parse("v1.2.3"), Parse("1.2.3+meta")));
  EXPECT_FALSE(Before(Parse("master"), Parse("main")));
  // Both sides hold only zeros here, so Valid alone decides.
  EXPECT_TRUE(Before(Parse("0.0.0"), Parse("main")));
  EXPECT_FALSE(Before(Parse("main"), Parse("0.0.0")));
}

}  // namespace
}  // namespace cvn::semver
