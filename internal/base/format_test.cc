#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn {
namespace {

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"("")"},
           {"hello world", R"("hello world")"},
           {R"(a"b\c)", R"("a\"b\\c")"},
           {"\"Fran & Freddie's Diner\t\u263a\"", R"("\"Fran & Freddie's Diner\t☺\"")"},
           {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           // Other C0 controls and DEL use \x, C1 controls \u.
           {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
           {"\u0080\u009f", R"("\u0080\u009f")"},
           // Printable non-ASCII stays as it is: letters, combining marks, symbols, U+FFFD.
           {"\u00e9t\u00e9 \u65e5\u672c", "\"\u00e9t\u00e9 \u65e5\u672c\""},
           {"e\u0301", "\"e\u0301\""},
           {"\U0001F600 \uFFFD", "\"\U0001F600 \uFFFD\""},
           {"\U0001FAE8", "\"\U0001FAE8\""},  // assigned in Unicode 15.0
           // Separators other than U+0020, format characters, private use, unassigned.
           {"\u00a0\u3000\u2028\u2029", R"("\u00a0\u3000\u2028\u2029")"},
           {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
           {"\u200b\ufeff", R"("\u200b\ufeff")"},
           {"\U000E0001", R"("\U000e0001")"},
           {"\ue000\U0010FFFF", R"("\ue000\U0010ffff")"},
           {"\u0378", R"("\u0378")"},
           // Invalid UTF-8: each offending byte as \x, then decoding resumes.
           {"\xff", R"("\xff")"},
           {"\xc3(", R"("\xc3(")"},
           {"ab\xc3", R"("ab\xc3")"},
           {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
           {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
           {"\xe2\x82", R"("\xe2\x82")"},                  // truncated
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, AppendQuotedKeepsPrefix) {
  std::string out = "name=";
  AppendQuoted(out, "a b");
  EXPECT_EQ(out, R"(name="a b")");
}

TEST(FormatTest, Lists) {
  struct Case {
    std::vector<std::string> items;
    std::string plain, quoted;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "[]", "[]"},
           {{""}, "[]", R"([""])"},
           {{"disable", "allow", "prefer"},
            "[disable allow prefer]",
            R"(["disable" "allow" "prefer"])"},
           {{"a b", "c\"d\n"}, "[a b c\"d\n]", R"(["a b" "c\"d\n"])"},
       }) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(FormatList(c.items), c.plain);
    EXPECT_EQ(QuoteList(c.items), c.quoted);
  }
}

TEST(FormatTest, Bool) {
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
}

}  // namespace
}  // namespace cvn
