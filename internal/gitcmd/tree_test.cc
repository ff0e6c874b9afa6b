#include "internal/gitcmd/tree.h"

#include <gtest/gtest.h>

#include <string>

namespace cvn::gitcmd {
namespace {

using namespace std::string_literals;

TEST(ParseLsTreeTest, PlainAndLongForms) {
  const std::string blob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
  const std::string sub = "0123456789abcdef0123456789abcdef01234567";
  std::string plain = "100644 blob " + blob + "\tcaf\xc3\xa9 \"x\".txt\0"s + "160000 commit " +
                      sub + "\tthirdparty/lib\0"s;
  auto got = ParseLsTree(plain);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (TreeEntry{"100644", "blob", blob, std::nullopt, "caf\xc3\xa9 \"x\".txt"}));
  EXPECT_EQ((*got)[1], (TreeEntry{"160000", "commit", sub, std::nullopt, "thirdparty/lib"}));

  std::string longform =
      "100755 blob " + blob + "     123\tbin/run\0"s + "160000 commit " + sub + "       -\tlib\0"s;
  got = ParseLsTree(longform);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)[0].Size, 123);
  EXPECT_EQ((*got)[0].Path, "bin/run");
  EXPECT_EQ((*got)[1].Size, std::nullopt);

  EXPECT_TRUE(ParseLsTree("").has_value());
}

TEST(ParseLsTreeTest, RefusesMalformedRecords) {
  for (std::string bad : {"100644 blob abc"s, "100644 blob\tx"s, "100644 blob abc 12x\tp"s,
                          "100644 blob abc 1 2\tp"s}) {
    SCOPED_TRACE(bad);
    auto got = ParseLsTree(bad + '\0');
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Text().starts_with("malformed tree listing entry \""));
  }
}

}  // namespace
}  // namespace cvn::gitcmd
