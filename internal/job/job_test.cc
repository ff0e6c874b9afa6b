/*
 * Tests job ids, the status table, the JSON form of jobs and admission status, and the error
 * values. Ids are checked against exact strings by feeding NewIDFrom fixed bytes, and for order
 * and uniqueness with the real random source. The status tests restate the permitted moves
 * independently of the table in the implementation, so a change to the table must be made here
 * too. JSON is compared as whole text, which pins member order and escaping as well as content.
 */
#include "internal/job/job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/job/errors.h"
#include "internal/job/id.h"
#include "internal/job/status.h"
#include "internal/job/submission.h"
#include "internal/spec/build_spec_test.h"

namespace cvn::job {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Turns a time literal into a Time. A bad literal records a failure and yields the epoch, so the
// calling test carries on instead of reading an empty Result.
Time At(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time{});
}

// A random source that returns the same bytes on each call, whatever length was asked for. Passing
// a string that is not 10 bytes long therefore imitates a short read, while the check on n pins
// the size NewIDFrom requests.
RandomSource Fixed(std::string bytes) {
  return [bytes](std::size_t n) -> Result<std::string> {
    EXPECT_EQ(n, 10u);
    return bytes;
  };
}

// --- identifiers ---------------------------------------------------------------------------

TEST(NewIDTest, EncodesMillisecondsThenRandomBitsMostSignificantFirst) {
  struct Case {
    std::string name;
    Time now;
    std::string random;
    std::string want;
  };
  // The bytes start 00000000 01000100: the first five bits give 0, the three left over join the
  // next byte to give 00001 and 00010, and one bit is carried on. The random half thus reads
  // 0123456789ABCDEF, and a wrong bit order or a lost carry would show at once.
  const std::string counting = *HexDecode("00443214c74254b635cf");  // 5-bit groups 0, 1, ..., 15
  // An all-ones source makes each 5-bit group 31, the last letter of the alphabet, Z. The 1999999
  // ns case floors to 1 ms, so its tenth character is 1 rather than 2.
  const std::vector<Case> cases = {
      {"epoch, zero bytes", Time{}, std::string(10, '\0'), "00000000000000000000000000"},
      {"one millisecond, all ones", Time{} + milliseconds(1), std::string(10, '\xff'),
       "0000000001ZZZZZZZZZZZZZZZZ"},
      {"sub-millisecond part is dropped", Time{} + nanoseconds(1'999'999), counting,
       "00000000010123456789ABCDEF"},
      {"a real time", At("2026-01-02T03:04:05.678Z"), counting, "01KDYAK3SE0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewIDFrom(c.now, Fixed(c.random)), c.want);
  }
}

// Uses the real random source, so it checks properties of the ids instead of exact values.
TEST(NewIDTest, OrderedAcrossMillisecondsUniqueWithinOne) {
  const Time t0 = At("2026-05-06T07:08:09.010Z");
  constexpr int kPerMillisecond = 2000;
  std::vector<std::vector<std::string>> by_ms(3);
  std::set<std::string> all;
  for (int ms = 0; ms < 3; ++ms) {
    // The largest offset is 1999 * 499 = 997501 ns, below the 1000000 ns of a millisecond, and t0
    // has no sub-millisecond part.
    for (int i = 0; i < kPerMillisecond; ++i) {
      // Spread over the millisecond: every one of these falls within the same millisecond.
      const Time now = t0 + milliseconds(ms) + nanoseconds(i * 499);
      std::string id = NewID(now);
      ASSERT_TRUE(ValidID(id)) << id;
      // Copied into the set before the move below, after which id no longer has a known value.
      all.insert(id);
      by_ms[ms].push_back(std::move(id));
    }
  }
  // A set drops duplicates, so one repeated id would leave fewer than 6000 entries.
  EXPECT_EQ(all.size(), 3u * kPerMillisecond) << "identifiers repeat";
  for (int ms = 0; ms < 3; ++ms) {
    const std::string prefix = by_ms[ms][0].substr(0, 10);
    for (const std::string& id : by_ms[ms]) EXPECT_EQ(id.substr(0, 10), prefix) << id;
  }
  // Comparing the greatest id of one millisecond with the smallest of the next covers each pair
  // across the two, and says nothing about order within a millisecond, which ids do not promise.
  for (int ms = 1; ms < 3; ++ms) {
    const std::string latest_before = *std::max_element(by_ms[ms - 1].begin(), by_ms[ms - 1].end());
    const std::string earliest = *std::min_element(by_ms[ms].begin(), by_ms[ms].end());
    EXPECT_LT(latest_before, earliest) << "millisecond " << ms;
  }
}

TEST(ValidIDTest, RefusesMalformedIdentifiers) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The path and the newline cases are exactly 26 characters long, so the length test lets them
  // through and only the alphabet test refuses them. The all-Z id is valid because ValidID checks
  // form, not whether the encoded time is plausible.
  for (const Case& c : {
           Case{"01JAQ3X3V3GZ8W5N9TQ6B2C4DE", true},
           Case{"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
           Case{"", false},
           Case{"01JAQ3X3V3GZ8W5N9TQ6B2C4D", false},    // 25 characters
           Case{"01JAQ3X3V3GZ8W5N9TQ6B2C4DEF", false},  // 27 characters
           Case{"01jaq3x3v3gz8w5n9tq6b2c4de", false},   // lower case
           Case{"01JAQ3X3V3GZ8W5N9TQ6B2C4DI", false},   // I is not in the alphabet
           Case{"01JAQ3X3V3GZ8W5N9TQ6B2C4DU", false},   // nor U
           Case{"../../etc/passwd0000000000", false},
           Case{"01JAQ3X3V3GZ8W5N9TQ6B2C4D\n", false},
       }) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidID(c.id), c.valid);
  }
}

TEST(NewIDDeathTest, StopsWhenTheRandomSourceFails) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of continuing from a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RandomSource broken = [](std::size_t) -> Result<std::string> {
    return Error("entropy pool is gone");
  };
  // The statement runs in a child process, so the abort does not end the test run. The pattern is
  // matched against the child's standard error, so the default logger's message has to arrive
  // there.
  EXPECT_DEATH(NewIDFrom(Time{}, broken),
               "job: cannot read random bytes for a job ID: entropy pool is gone");
  // Five bytes come back without an error, so this takes the size check rather than the error
  // branch.
  EXPECT_DEATH(NewIDFrom(Time{}, Fixed("short")), "job: cannot read random bytes for a job ID");
}

// --- status machine ------------------------------------------------------------------------

TEST(StatusTest, TerminalStatuses) {
  const std::set<std::string> terminal = {"succeeded", "failed", "canceled", "expired"};
  // Adding a status stops the test here until the expected set above has been reconsidered.
  ASSERT_EQ(AllStatuses().size(), 8u);
  for (const Status& s : AllStatuses()) {
    EXPECT_EQ(s.Terminal(), terminal.count(s.Text()) == 1) << s.Text();
  }
  // A default status and one that differs only in case are not terminal: the exact text counts.
  EXPECT_FALSE(Status().Terminal());
  EXPECT_FALSE(Status("Succeeded").Terminal());
}

// Runs all 64 pairs of the eight statuses, so that forbidden moves are checked as closely as
// permitted ones.
TEST(StatusTest, SetStatusFollowsTheTableForEveryPair) {
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"queued", "preparing"},    {"queued", "canceled"},    {"queued", "failed"},
      {"preparing", "building"},  {"preparing", "canceled"}, {"preparing", "failed"},
      {"building", "packaging"},  {"building", "canceled"},  {"building", "failed"},
      {"packaging", "succeeded"}, {"packaging", "failed"},   {"succeeded", "expired"},
  };
  const Time at = At("2026-03-04T05:06:07Z");
  int moves = 0;
  for (const Status& from : AllStatuses()) {
    for (const Status& to : AllStatuses()) {
      SCOPED_TRACE(from.Text() + " -> " + to.Text());
      // A new record for each pair keeps times set by an earlier move from affecting the
      // comparison with `before`.
      Job job;
      job.ID = "01JOB";
      job.Status = from;
      const Job before = job;
      cvn::Status st = job.SetStatus(to, at);
      if (allowed.count({from.Text(), to.Text()}) == 1) {
        ++moves;
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful status.
        ASSERT_TRUE(st.has_value()) << st.error().Text();
        EXPECT_EQ(job.Status, to);
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().Text(),
                  "job 01JOB: cannot move from " + from.Text() + " to " + to.Text());
        EXPECT_EQ(job, before) << "a refused move changed the record";
      }
    }
  }
  // If AllStatuses lacked queued, no single pair would fail, but the count would drop from 12 to
  // 9.
  EXPECT_EQ(moves, 12);
}

TEST(StatusTest, StatusesOutsideTheTableHaveNoMoves) {
  // With the empty status the expected message has two spaces in a row, since nothing is printed
  // between "from" and "to".
  for (const Status& from : {Status(), Status("Queued"), Status("paused")}) {
    Job job;
    job.ID = "X";
    job.Status = from;
    // preparing is a move that queued does have, so the refusal can only come from the source
    // status.
    cvn::Status st = job.SetStatus(kStatusPreparing, Time{});
    ASSERT_FALSE(st.has_value()) << from.Text();
    EXPECT_EQ(st.error().Text(), "job X: cannot move from " + from.Text() + " to preparing");
  }
}

TEST(StatusTest, SetStatusRecordsStartAndFinishTimes) {
  const Time t1 = At("2026-01-01T00:00:01Z");
  const Time t2 = At("2026-01-01T00:00:02Z");
  const Time t3 = At("2026-01-01T00:00:03Z");
  const Time t4 = At("2026-01-01T00:00:04Z");

  // Walks one job along the whole successful path with increasing times, so each recorded time
  // shows which move wrote it.
  Job job;
  job.Status = kStatusQueued;
  ASSERT_TRUE(job.SetStatus(kStatusPreparing, t1).has_value());
  EXPECT_EQ(job.StartedAt, t1);
  EXPECT_FALSE(job.FinishedAt);
  ASSERT_TRUE(job.SetStatus(kStatusBuilding, t2).has_value());
  ASSERT_TRUE(job.SetStatus(kStatusPackaging, t2).has_value());
  EXPECT_EQ(job.StartedAt, t1);
  EXPECT_FALSE(job.FinishedAt) << "only terminal moves set the finish time";
  ASSERT_TRUE(job.SetStatus(kStatusSucceeded, t3).has_value());
  EXPECT_EQ(job.FinishedAt, t3);
  ASSERT_TRUE(job.SetStatus(kStatusExpired, t4).has_value());
  EXPECT_EQ(job.FinishedAt, t4) << "a later terminal move replaces the finish time";

  // A retried job keeps the start of its first preparation.
  Job retried;
  // The earlier start is set by hand, standing for a job that was prepared once and then queued
  // again.
  retried.Status = kStatusQueued;
  retried.StartedAt = t1;
  ASSERT_TRUE(retried.SetStatus(kStatusPreparing, t3).has_value());
  EXPECT_EQ(retried.StartedAt, t1);

  // A job canceled while queued has a finish time but no start time, so code computing a duration
  // must allow for that.
  Job canceled;
  canceled.Status = kStatusQueued;
  ASSERT_TRUE(canceled.SetStatus(kStatusCanceled, t2).has_value());
  EXPECT_EQ(canceled.FinishedAt, t2);
  EXPECT_FALSE(canceled.StartedAt);
}

// --- the record and its JSON form ----------------------------------------------------------

spec::BuildSpec SampleSpec() {
  // Replaces the modules with a single one named by version. Its empty Ref is left out of the
  // JSON, as the full-job test expects.
  spec::BuildSpec s = spec::ValidBuildSpec();
  s.Modules = {{.Name = "foo", .Version = "1.2.0", .Ref = ""}};
  return s;
}

TEST(JobTest, NewMakesAQueuedJob) {
  const Time now = At("2026-02-03T04:05:06.789Z");
  const spec::BuildSpec s = SampleSpec();
  const Job job = New(s, now);
  EXPECT_EQ(job.ID.size(), 26u);
  // The first ten characters depend on the time alone, so an id made from zero bytes can serve as
  // the reference for them.
  EXPECT_EQ(job.ID.substr(0, 10), NewIDFrom(now, Fixed(std::string(10, '\0'))).substr(0, 10));
  EXPECT_EQ(job.Spec, s);
  EXPECT_EQ(job.CacheKey, spec::CacheKey(s));
  EXPECT_EQ(job.Status, kStatusQueued);
  EXPECT_EQ(job.CreatedAt, now);
  EXPECT_FALSE(job.StartedAt || job.FinishedAt || job.ExpiresAt || job.TokenID);
  // Spec and time are the same, so only the 80 random bits can make the two ids differ.
  EXPECT_NE(New(s, now).ID, job.ID);

  // A fresh job shows only these members.
  Result<nlohmann::json> parsed = ParseJson(ToJsonString(job));
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  // Sorted so that the check is about which members appear; their order is pinned by the
  // whole-text tests below.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"cache_key", "created_at", "id", "spec", "status"}));
}

// Required members are written even when empty, and a default CreatedAt appears as the epoch.
// Optional times and empty lists disappear instead of becoming null or [].
TEST(JobTest, JsonOfAnEmptyJob) {
  EXPECT_EQ(ToJsonString(Job{}),
            R"({"id":"","spec":{"godot_ref":"","platform":"","arch":"","target":""},)"
            R"("cache_key":"","status":"","created_at":"1970-01-01T00:00:00Z"})");
}

// A record with nearly every member filled, including ones the JSON leaves out, so that a leak of
// those would change the text. Fields are assigned directly, without SetStatus, which allows
// combinations a real run need not produce, such as error text on a succeeded job.
Job FullJob() {
  Job job;
  job.ID = "01KDYAK3SE0123456789ABCDEF";
  job.Spec = SampleSpec();
  job.CacheKey = std::string(64, 'c');
  job.Status = kStatusSucceeded;
  job.Artifacts = {{.JobID = job.ID,
                    .Name = "godot.linuxbsd.editor.x86_64",
                    .Size = 42,
                    .SHA256 = std::string(64, 'a'),
                    .CreatedAt = At("2026-01-02T03:10:00.25Z")}};
  job.ResolvedModules = {{.Name = "foo",
                          .Version = "1.2.0",
                          .Endpoint = "https://example.org/foo.git",
                          .Ref = "v1.2.0",
                          .Commit = std::string(40, 'f'),
                          .DestPath = "modules/foo"}};
  // The angle brackets and the ampersand are there to exercise the writer's escaping.
  job.Error = "warning <kept> & shown";
  job.TokenID = 7;
  job.OwnerHash = std::string(64, 'e');
  // The times carry nine, one, zero and six fraction digits in turn, covering how trailing zeros
  // are dropped.
  job.CreatedAt = At("2026-01-02T03:04:05.123456789Z");
  job.StartedAt = At("2026-01-02T03:04:06.5Z");
  job.FinishedAt = At("2026-01-02T03:10:00Z");
  job.WorkerID = "worker-1";
  job.CancelRequested = true;
  job.Attempts = 2;
  job.ExpiresAt = At("2026-01-09T03:10:00.000001Z");
  return job;
}

TEST(JobTest, JsonOfAFullJobFollowsFieldOrderAndHidesStoreColumns) {
  const std::string want =
      R"({"id":"01KDYAK3SE0123456789ABCDEF",)"
      R"("spec":{"godot_ref":"4.3-stable","platform":"linuxbsd","arch":"x86_64",)"
      R"("target":"editor","modules":[{"name":"foo","version":"1.2.0"}]},)"
      R"("cache_key":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
      R"("status":"succeeded",)"
      R"("artifacts":[{"job_id":"01KDYAK3SE0123456789ABCDEF","name":"godot.linuxbsd.editor.x86_64",)"
      R"("size":42,"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("created_at":"2026-01-02T03:10:00.25Z"}],)"
      R"("resolved_modules":[{"name":"foo","version":"1.2.0",)"
      R"("endpoint":"https://example.org/foo.git","ref":"v1.2.0",)"
      R"("commit":"ffffffffffffffffffffffffffffffffffffffff","dest_path":"modules/foo"}],)"
      R"("error":"warning \u003ckept\u003e \u0026 shown",)"
      R"("created_at":"2026-01-02T03:04:05.123456789Z",)"
      R"("started_at":"2026-01-02T03:04:06.5Z",)"
      R"("finished_at":"2026-01-02T03:10:00Z",)"
      R"("expires_at":"2026-01-09T03:10:00.000001Z"})";
  EXPECT_EQ(ToJsonString(FullJob()), want);
}

TEST(JobTest, JsonReadsBackWhatItWrites) {
  Job shown = FullJob();
  Job decoded;
  // Strict decoding makes a written member that FromJson does not read fail here instead of
  // passing unnoticed.
  ASSERT_TRUE(DecodeJson(ToJsonString(shown), &decoded, /*strict=*/true).has_value());
  // The hidden members do not travel.
  shown.TokenID.reset();
  // Cleared on the expected side because a decoded job has only defaults for these. GodotVersionID
  // needs no reset, as FullJob never sets it.
  shown.OwnerHash.clear();
  shown.WorkerID.clear();
  shown.CancelRequested = false;
  shown.Attempts = 0;
  EXPECT_EQ(decoded, shown);

  Job bad;
  cvn::Status st = DecodeJson(R"({"id":"x","started_at":"yesterday"})", &bad, true);
  ASSERT_FALSE(st.has_value());
  // Only the beginning is compared, because the rest is the time parser's own wording.
  EXPECT_TRUE(st.error().Text().starts_with(R"(json: field "started_at" parse time "yesterday": )"))
      << st.error().Text();
  // Job has an Attempts member, but FromJson never asks for it, so strict decoding treats the name
  // as unknown.
  st = DecodeJson(R"({"id":"x","attempts":3})", &bad, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), R"(json: unknown field "attempts")");
}

// --- submissions, admission and errors -----------------------------------------------------

TEST(AdmissionTest, StatusJson) {
  const AdmissionStatus s{
      .Remaining = 2, .Outstanding = true, .Queued = 5, .Capacity = 20, .RetryAfter = 86399};
  std::string out;
  {
    // The inner scope ends the writer's life before `out` is compared.
    JsonWriter w(&out);
    ToJson(w, s);
  }
  EXPECT_EQ(out,
            R"({"remaining":2,"outstanding":true,"queued":5,"capacity":20,"retry_after":86399})");
  AdmissionStatus back;
  ASSERT_TRUE(DecodeJson(out, &back, true).has_value());
  EXPECT_EQ(back, s);
}

TEST(AdmissionTest, LimitTextDependsOnlyOnOutstanding) {
  struct Case {
    AdmissionLimit limit;
    std::string want;
  };
  // Each value of Outstanding is paired with a zero and a non-zero Retry, which shows that the
  // wait does not alter the text.
  const std::vector<Case> cases = {
      {{.Retry = Duration(0), .Outstanding = true}, "one outstanding build per IP is allowed"},
      {{.Retry = std::chrono::hours(3), .Outstanding = true},
       "one outstanding build per IP is allowed"},
      {{.Retry = Duration(0), .Outstanding = false}, "daily build allowance exhausted"},
      {{.Retry = std::chrono::hours(23), .Outstanding = false}, "daily build allowance exhausted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.limit.Error(), c.want);
    // The extra context stands for what callers add on the way up; both the text and the payload
    // must come through it.
    const cvn::Error err = Wrap(c.limit.ToError(), "admit build");
    EXPECT_EQ(err.Text(), "admit build: " + c.want);
    const AdmissionLimit* found = As<AdmissionLimit>(err);
    // Asserted rather than expected, since the next line dereferences the pointer.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, c.limit);
  }
}

TEST(ErrorsTest, FixedValuesHaveTheirTextsAndSurviveWrapping) {
  // Pointers keep the identity of the constants, so `err == other` below compares addresses, not
  // texts.
  const std::vector<std::pair<const cvn::Error*, std::string>> fixed = {
      {&ErrJobNotFound, "job not found"},
      {&ErrLeaseLost, "this worker no longer holds the job's lease"},
      {&ErrQueueFull, "the build queue is full"},
      {&ErrIdempotencyConflict, "idempotency key was used for a different build"},
      {&ErrNotCancelable, "this build can no longer be canceled"},
  };
  for (const auto& [err, text] : fixed) {
    EXPECT_EQ(err->Text(), text);
    // Two layers, a cause inside a new error and then a context prefix, so Is has to search the
    // chain beyond the outermost error.
    const cvn::Error wrapped =
        Wrap(cvn::Error::WithCause("job 01X: " + text, *err), "cancel job 01X");
    // Each wrapped error is tested against all the values in the list, so two constants that were
    // mistaken for one another would be caught.
    for (const auto& [other, other_text] : fixed) {
      EXPECT_EQ(Is(wrapped, *other), err == other) << text << " vs " << other_text;
    }
    EXPECT_FALSE(Is(cvn::Error(text), *err)) << "identity, not text, decides";
  }
}

}  // namespace
}  // namespace cvn::job
