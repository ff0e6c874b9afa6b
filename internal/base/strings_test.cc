#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace cvn {
namespace {

TEST(AsciiLowerTest, LowersOnlyAsciiCapitals) {
  EXPECT_EQ(AsciiLower("Content-Type: ABC xyz"), "content-type: abc xyz");
  // U+00C4 (Ä) stays as it is, byte for byte.
  EXPECT_EQ(AsciiLower("\xC3\x84Z"), "\xC3\x84z");
}

TEST(AsciiEqualFoldTest, FoldsOnlyAsciiCapitals) {
  EXPECT_TRUE(AsciiEqualFold("Bearer", "bEARER"));
  EXPECT_TRUE(AsciiEqualFold("", ""));
  EXPECT_FALSE(AsciiEqualFold("bearer", "bearer "));
  EXPECT_FALSE(AsciiEqualFold("[", "{"));  // one apart from "[" as "{" is from a capital
  EXPECT_FALSE(AsciiEqualFold("\xC3\x84", "\xC3\xA4"));  // Ä and ä are not ASCII
}

// The trimming applied to command output, standard error and configuration texts.
TEST(TrimAsciiSpaceTest, Table) {
  EXPECT_EQ(TrimAsciiSpace(" \t\r\nabc\n\v\f "), "abc");
  EXPECT_EQ(TrimAsciiSpace("a b\nc\n"), "a b\nc");
  EXPECT_EQ(TrimAsciiSpace(" \n"), "");
  // A no-break space is not ASCII white space.
  EXPECT_EQ(TrimAsciiSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(SplitAsciiFieldsTest, Table) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitAsciiFields(""), V{});
  EXPECT_EQ(SplitAsciiFields(" \t\n\v\f\r"), V{});
  EXPECT_EQ(SplitAsciiFields("a"), V{"a"});
  EXPECT_EQ(SplitAsciiFields("\t10.0.0.0/8  ::1/128\r\n"), (V{"10.0.0.0/8", "::1/128"}));
  // Only ASCII white space separates: a no-break space stays inside its field.
  EXPECT_EQ(SplitAsciiFields("a\xC2\xA0"
                             "b c"),
            (V{"a\xC2\xA0"
               "b",
               "c"}));
}

TEST(SplitCommaListTest, Table) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitCommaList(""), V{""});
  EXPECT_EQ(SplitCommaList(" gzip ;q=0.5,\tbr "), (V{"gzip ;q=0.5", "br"}));
  // Empty pieces stay, so a caller sees where they were.
  EXPECT_EQ(SplitCommaList("a,,b,"), (V{"a", "", "b", ""}));
}

TEST(TrimUnicodeSpaceTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {" \t\nv1\r\n", "v1"},
      {"\xC2\xA0v1\xE3\x80\x80", "v1"},    // U+00A0 and U+3000
      {"\xE2\x80\xA8v 1\xC2\x85", "v 1"},  // U+2028 and U+0085; inner space stays
      {"\xE1\x9A\x80\xE2\x80\x8A", ""},    // U+1680 and U+200A only
      {"v1\xC2", "v1\xC2"},                // a truncated sequence is not space
      {"\xA0v1", "\xA0v1"},                // a lone continuation byte is not space
      {"v1 \xE2\x80", "v1 \xE2\x80"},      // nor is a cut-off three-byte sequence
      {"\xE2\x80\x8B"
       "v1",
       "\xE2\x80\x8B"
       "v1"},  // U+200B (zero width) is not space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want);
  }
}

TEST(TrimRightUnicodeSpaceTest, LeadingSpaceStays) {
  EXPECT_EQ(TrimRightUnicodeSpace("\xC2\xA0 v1 \xE3\x80\x80\n"), "\xC2\xA0 v1");
  EXPECT_EQ(TrimRightUnicodeSpace("v1\xC2"), "v1\xC2");  // a truncated sequence is not space
  EXPECT_EQ(TrimRightUnicodeSpace(" \xE2\x80\xA9"), "");
}

TEST(JoinSkippingLeadingEmptyTest, Table) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "c"}, "a/b/c"},
      {{"", "a", "b"}, "a/b"},  // no separator after a leading empty element
      {{"", "", "a"}, "a"},
      {{"a", "", "b"}, "a//b"},  // a later empty element keeps its separators
      {{"a", ""}, "a/"},
      {{"", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.parts));
    EXPECT_EQ(JoinSkippingLeadingEmpty(c.parts, "/"), c.want);
  }
  EXPECT_EQ(JoinSkippingLeadingEmpty({"scons", "", "-j4"}, " "), "scons  -j4");
}

TEST(Utf8Test, SequenceLengthAndDecoding) {
  struct Case {
    std::string_view in;
    std::size_t len;  // Utf8SequenceLength at 0
    char32_t rune;    // DecodeRune's rune
  };
  const Case cases[] = {
      {"a", 1, 'a'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 0, 0xFFFD},          // overlong "/"
      {"\xE0\x80\xAF", 0, 0xFFFD},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 0xFFFD},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0xFFFD},  // above U+10FFFF
      {"\xE2\x82", 0, 0xFFFD},          // truncated
      {"\x80", 0, 0xFFFD},              // a lone continuation byte
      {"\xFF", 0, 0xFFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Utf8SequenceLength(c.in, 0), c.len);
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.valid, c.len != 0);
    EXPECT_EQ(d.width, c.len == 0 ? 1 : c.len);
  }
  // The length is taken at the given offset, not at the front.
  EXPECT_EQ(Utf8SequenceLength("ab\xC3\xA9", 2), 2u);
}

}  // namespace
}  // namespace cvn
