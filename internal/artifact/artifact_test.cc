/*
 * Pins the JSON text of a Ref byte for byte, and how the error text starts for input that does not
 * decode.
 */
#include "internal/artifact/artifact.h"

#include <gtest/gtest.h>

namespace cvn::artifact {
namespace {

TEST(RefJsonTest, RoundTripAndFieldErrors) {
  // Nine fraction digits show that nanoseconds survive both ways; the zero size and empty digest
  // must still be written out.
  Ref ref{"job-1", "godot.exe", 0, "", ParseRFC3339("2026-01-02T03:04:05.123456789Z").value()};
  const std::string json = EncodeRef(ref);
  EXPECT_EQ(json, R"({"job_id":"job-1","name":"godot.exe","size":0,"sha256":"",)"
                  R"("created_at":"2026-01-02T03:04:05.123456789Z"})");
  Result<Ref> back = DecodeRef(json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, ref);

  struct Case {
    std::string json, error_prefix;
  };
  // In turn: a wrong JSON type, a string that is not a time, and text that ends early.
  for (const Case& c : {Case{R"({"size":"1"})", "json: field \"size\""},
                        Case{R"({"created_at":"yesterday"})", "json: field \"created_at\""},
                        Case{R"({"job_id":)", "invalid JSON"}}) {
    SCOPED_TRACE(c.json);
    Result<Ref> bad = DecodeRef(c.json);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().Text().starts_with(c.error_prefix)) << bad.error().Text();
  }
  // Members this version does not know are ignored.
  EXPECT_TRUE(DecodeRef(R"({"name":"x","extra":1})").has_value());
}

}  // namespace
}  // namespace cvn::artifact
