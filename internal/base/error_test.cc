/*
 * Shows that errors keep their text, identity and payload while they are wrapped, and that Result
 * passes them up through the macros. The sentinels declared here feed most of the error tests, and
 * Limit serves as a sample payload. Half, Quarter and CheckEven form a small call chain in which
 * an odd number produces the error to propagate.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace cvn {
namespace {

const Error ErrSample = Error::Sentinel("sample not found");
const Error ErrOther = Error::Sentinel("sample not found");  // same text, other identity

struct Limit {
  int retry_after;
};

TEST(ErrorTest, WrapComposesTextAndKeepsIdentity) {
  Error e = Wrap(Wrap(ErrSample, "load job"), "handle request");
  EXPECT_EQ(e.Text(), "handle request: load job: sample not found");
  EXPECT_TRUE(Is(e, ErrSample));
  EXPECT_FALSE(Is(e, ErrOther)) << "identity, not text, decides";
  EXPECT_FALSE(Is(ErrOther, ErrSample));
}

TEST(ErrorTest, SentinelInFrontOfText) {
  // Wrap would put the sentinel's text last; WithCause takes the full text as given and keeps the
  // identity separately.
  Error e = Error::WithCause(ErrSample.Text() + ": invalid job id \"x\"", ErrSample);
  EXPECT_EQ(e.Text(), "sample not found: invalid job id \"x\"");
  EXPECT_TRUE(Is(e, ErrSample));
}

TEST(ErrorTest, PayloadFoundThroughWrapsAndAlsoMatches) {
  Error typed = Error::WithPayload(Limit{30}, "too many builds", &ErrSample);
  Error e = Wrap(typed, "submit");
  // The payload sits one level down, in typed's node, which e keeps alive through its cause; l is
  // valid as long as e is.
  const Limit* l = As<Limit>(e);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->retry_after, 30);
  EXPECT_TRUE(Is(e, ErrSample));
  EXPECT_EQ(As<int>(e), nullptr);
  EXPECT_EQ(As<Limit>(ErrSample), nullptr);
}

TEST(ErrorTest, PayloadStandingForSeveralFixedValues) {
  // The braces choose the overload taking a list of sentinels.
  Error both = Wrap(Error::WithPayload(Limit{1}, "two problems", {&ErrSample, &ErrOther}), "select");
  EXPECT_TRUE(Is(both, ErrSample));
  EXPECT_TRUE(Is(both, ErrOther));
  EXPECT_FALSE(Is(both, ErrNotExist));
  EXPECT_EQ(As<Limit>(both)->retry_after, 1);
}

TEST(ErrorTest, ErrnoErrorText) {
  struct Case {
    std::string op, path;
    int code;
    std::string want;
  };
  for (const Case& c : {
           Case{"open", "x", ENOENT, "open x: no such file or directory"},
           Case{"write", "/data/a", ENOSPC, "write /data/a: no space left on device"},
           Case{"listen", "", EADDRINUSE, "listen: address already in use"},
       }) {
    SCOPED_TRACE(c.want);
    Error e = ErrnoError(c.op, c.path, c.code);
    EXPECT_EQ(e.Text(), c.want);
    ASSERT_NE(As<ErrnoInfo>(e), nullptr);
    EXPECT_EQ(As<ErrnoInfo>(e)->code, c.code);
  }
  EXPECT_TRUE(Is(Wrap(ErrnoError("open", "x", ENOENT), "read config"), ErrNotExist));
  EXPECT_FALSE(Is(ErrnoError("open", "x", EACCES), ErrNotExist));
  EXPECT_TRUE(Is(ErrnoError("mkdir", "x", EEXIST), ErrExist));
}

// The error and the int both convert implicitly to Result<int>.
Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro expands to several statements and names its temporary after __LINE__, so two uses in
  // one scope must stand on different lines.
  CVN_ASSIGN_OR_RETURN(int h, Half(v));
  CVN_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int v) {
  // Only the Error is returned, so a Result<int> failure can leave a function that returns Status.
  CVN_RETURN_IF_ERROR(Half(v));
  return {};
}

TEST(ResultTest, ValuesErrorsAndPropagation) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) succeeds with 3, then Half(3) fails, so this error comes from the second step.
  EXPECT_EQ(Quarter(6).error().Text(), "odd");
  EXPECT_TRUE(CheckEven(4).has_value());
  EXPECT_FALSE(CheckEven(3).has_value());
  static_assert(!std::is_default_constructible_v<Result<int>>,
                "return {} must not pass for a value");
  static_assert(std::is_default_constructible_v<Status>);
}

}  // namespace
}  // namespace cvn
