#include "internal/artifact/sigv4.h"

#include <gtest/gtest.h>

namespace cvn::artifact::sigv4 {
namespace {

// The worked examples of AWS's Signature Version 4 documentation for S3.
const Credentials kExampleCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                ""};

Time ExampleTime() {
  Result<Time> t = ParseRFC3339("2013-05-24T00:00:00Z");
  EXPECT_TRUE(t.has_value());
  return t.value_or(Time{});
}

TEST(SigV4Test, HeaderSignedGetWithRange) {
  Request req;
  req.method = "GET";
  req.host = "examplebucket.s3.amazonaws.com";
  req.path = "/test.txt";
  req.headers = {{"Range", "bytes=0-9"}};
  req.payload_hash = std::string(kEmptyPayloadHash);
  const Params added = SignHeaders(req, kExampleCreds, "us-east-1", "s3", ExampleTime());
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], (std::pair<std::string, std::string>{"x-amz-date", "20130524T000000Z"}));
  EXPECT_EQ(added[1].second, kEmptyPayloadHash);
  EXPECT_EQ(added[2].first, "Authorization");
  EXPECT_EQ(added[2].second,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Test, PresignedGet) {
  Request req;
  req.method = "GET";
  req.host = "examplebucket.s3.amazonaws.com";
  req.path = "/test.txt";
  EXPECT_EQ(PresignQuery(req, kExampleCreds, "us-east-1", "s3", ExampleTime(), 86400),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4Test, SessionTokenIsSignedAndSent) {
  Credentials creds = kExampleCreds;
  creds.SessionToken = "token/with+chars";
  Request req;
  req.method = "GET";
  req.host = "examplebucket.s3.amazonaws.com";
  req.path = "/test.txt";
  req.payload_hash = std::string(kEmptyPayloadHash);
  const Params added = SignHeaders(req, creds, "us-east-1", "s3", ExampleTime());
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[2],
            (std::pair<std::string, std::string>{"x-amz-security-token", "token/with+chars"}));
  EXPECT_NE(added[3].second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                                 "x-amz-security-token,"),
            std::string::npos);
  const std::string query = PresignQuery(req, creds, "us-east-1", "s3", ExampleTime(), 60);
  EXPECT_NE(query.find("&X-Amz-Security-Token=token%2Fwith%2Bchars&"), std::string::npos);
}

TEST(SigV4Test, Encoding) {
  EXPECT_EQ(CanonicalPath("/bucket/a+b c/x~y.z_-"), "/bucket/a%2Bb%20c/x~y.z_-");
  EXPECT_EQ(CanonicalPath(""), "/");
  EXPECT_EQ(CanonicalQuery({{"uploadId", "a/b=c"}, {"partNumber", "2"}, {"uploads", ""}}),
            "partNumber=2&uploadId=a%2Fb%3Dc&uploads=");
  EXPECT_EQ(UriEncode("attachment; filename=\"x\"", false), "attachment%3B%20filename%3D%22x%22");
}

}  // namespace
}  // namespace cvn::artifact::sigv4
