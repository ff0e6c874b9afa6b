#include "internal/base/storable.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace cvn {
namespace {

// Text PostgreSQL cannot hold is told apart, and made storable byte by byte: each NUL byte and
// each byte outside a valid sequence (lone, cut short, overlong, a surrogate) becomes U+FFFD.
TEST(StorableTextTest, Table) {
  using namespace std::string_literals;
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\0b"s, "a" + r + "b"},
      {"\0"s, r},
      {"\xFF", r},
      {"pack\xC3", "pack" + r},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xE2\x82", r + r},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(StorableText(in), want);
    EXPECT_EQ(IsStorableText(in), in == want);
    EXPECT_TRUE(IsStorableText(StorableText(in)));
  }
}

}  // namespace
}  // namespace cvn
