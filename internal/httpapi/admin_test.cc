// Path values of the administration routes.
#include "internal/httpapi/admin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/httpapi/recorder_test.h"

namespace cvn::httpapi {
namespace {

using testing::ResponseRecorder;

// Both parts are read as signed decimals, so signs and leading zeros pass and "-1.4" comes back as
// -1 and 4; parseMinor checks the form of the text, not whether such a version can exist.
TEST(AdminPathValues, Minor) {
  struct Case {
    std::string_view text;
    bool ok;
    int major, minor;
  };
  const Case cases[] = {
      {"4.4", true, 4, 4},
      {"04.4", true, 4, 4},
      {"-1.4", true, -1, 4},
      {"+4.+0", true, 4, 0},
      {"4", false, 0, 0},
      {"4.x", false, 0, 0},
      {"4.4.1", false, 0, 0},
      {"4.", false, 0, 0},
      {".4", false, 0, 0},
      {" 4.4", false, 0, 0},
      {"4.-", false, 0, 0},
      {"4.+-1", false, 0, 0},
      {"99999999999.1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResponseRecorder w;
    const auto got = parseMinor(w, c.text);
    // An assertion rather than an expectation, because the ok branch dereferences got and that
    // needs a parsed value.
    ASSERT_EQ(!got.Answered(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->major, c.major);
      EXPECT_EQ(got->minor, c.minor);
      EXPECT_EQ(w.code, 0);  // nothing answered
    } else {
      EXPECT_EQ(w.StatusCode(), 400);
      EXPECT_EQ(nlohmann::json::parse(w.body)["error"],
                Quote(c.text) + " is not a Godot major.minor, e.g. 4.4");
    }
  }
}

// The accepted range is that of a signed 64-bit integer, both ends included: 9223372036854775807
// parses and one more is refused. Negative ids pass here, whereas suggestionID answers 404 for
// them.
TEST(AdminPathValues, ID) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResponseRecorder w;
    const auto got = parseID(w, c.text);
    // Folding a refusal into nullopt lets one comparison cover both outcomes.
    EXPECT_EQ(got.Answered() ? std::nullopt : std::optional<std::int64_t>(*got), c.want);
    if (!c.want) {
      EXPECT_EQ(w.StatusCode(), 400);
      EXPECT_EQ(w.body, "{\"error\":\"\\\"" + std::string(c.text) + "\\\" is not an id\"}\n");
    }
  }
  // The text is quoted with escapes.
  ResponseRecorder w;
  // Quoting turns a"b into "a\"b", and the JSON writer then escapes those quotes and the backslash
  // again.
  EXPECT_TRUE(parseID(w, "a\"b").Answered());
  EXPECT_EQ(w.body, R"({"error":"\"a\\\"b\" is not an id"})"
                    "\n");
}

}  // namespace
}  // namespace cvn::httpapi
