// The S3 store against a scripted S3 on loopback, for what s3rver cannot show: reported
// checksums, digest mismatches, refused copies, failures inside a 200, failing parts, paging,
// refusals that are not "not found", and slow answers.
#include "internal/artifact/s3_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/url.h"
#include "internal/httpclient/http_fixture_test.h"
#include "internal/logging/logger.h"

namespace cvn::artifact {
namespace {

using httpclient::testing::FixtureRequest;
using httpclient::testing::FixtureResponse;
using httpclient::testing::HttpFixture;

// Drives the store over loopback HTTP against FakeS3, which keeps objects and open multipart
// uploads in maps. HttpFixture records the requests and passes them to FakeS3::Handle, where
// `fault` may answer first and the bucket's own rules take the rest. A test seeds objects or sets
// a fault, calls the store, and compares the returned value or exact error text with the recorded
// requests and the maps. Requests are handled off the test's thread, so the maps are touched under
// mu(), while `fault` is read outside that lock and is changed between store calls. The default
// logger writes into a string, so warnings can be checked too.
constexpr std::string_view kSecret = "fixture-secret-key";

// Paths and copy sources arrive percent-encoded while the maps hold plain keys. Text that does not
// decode is used as it came.
std::string Decode(std::string_view s) { return PathUnescape(s).value_or(std::string(s)); }

// An in-memory S3 bucket "b" behind HttpFixture. `fault` may answer a request in its place.
class FakeS3 {
 public:
  // The names in `meta` have no "x-amz-meta-" prefix: Meta strips it on the way in, and GET and
  // HEAD put it back.
  struct Object {
    std::string body;
    std::map<std::string, std::string> meta;
    std::string checksum;  // what HEAD reports as x-amz-checksum-sha256 when report_checksums
  };

  // Returning nullopt lets the request through to the bucket. An answered request never reaches
  // the maps, so a faulted PUT stores nothing.
  std::function<std::optional<FixtureResponse>(const FixtureRequest&)> fault;
  bool report_checksums = false;
  // The most objects one listing answers with; a test lowers it to force paging.
  std::size_t page_size = 1000;

  // Copies, parts and plain uploads are all PUTs, told apart by header or query, so the special
  // forms must be tested before the plain one. The same holds for an abort and a plain DELETE.
  FixtureResponse Handle(const FixtureRequest& r) {
    if (fault) {
      if (std::optional<FixtureResponse> f = fault(r)) return *f;
    }
    // Held until the answer is built, so parts uploaded at the same time cannot disturb the maps.
    std::lock_guard lock(mu_);
    const std::string path = Decode(r.Path());
    if (path == "/b") {
      if (r.method == "HEAD") return {};
      if (r.method == "GET") return List(r);
      return {.status = 405};
    }
    if (!path.starts_with("/b/")) return {.status = 404};
    // Drops "/b/", so "/b/j/x" becomes the key "j/x".
    const std::string key = path.substr(3);
    if (r.method == "PUT" && !r.Header("x-amz-copy-source").empty()) {
      // The source reads "<bucket>/<key>"; dropping the two characters "b/" turns "b/builds/j/x"
      // into "builds/j/x".
      auto it = objects.find(Decode(r.Header("x-amz-copy-source")).substr(2));
      if (it == objects.end()) return NoSuchKey();
      // Copied by value before the target is assigned, because the store copies objects onto
      // themselves. Body and checksum carry over, while the metadata becomes exactly what this
      // request sent.
      Object copy = it->second;
      copy.meta = Meta(r);
      objects[key] = copy;
      return {.body = "<CopyObjectResult><ETag>\"x\"</ETag></CopyObjectResult>"};
    }
    if (r.method == "PUT" && r.HasQuery("uploadId=")) {
      const int part = std::stoi(Param(r, "partNumber"));
      // Parts are kept in a map by number, so they join in the right order however they arrive,
      // and sending a part again replaces it.
      uploads[Param(r, "uploadId")][part] = r.body;
      return {.headers = {{"ETag", "\"etag-" + std::to_string(part) + "\""}}};
    }
    if (r.method == "PUT") {
      objects[key] = Object{r.body, Meta(r), r.Header("x-amz-checksum-sha256")};
      return {.headers = {{"ETag", "\"e\""}}};
    }
    if (r.method == "POST" && r.HasQuery("uploads")) {
      const std::string id = "upload-" + std::to_string(++next_upload_);
      // The lookup alone creates an empty entry, so an upload counts as open before its first part
      // arrives. An empty `uploads` afterwards proves that it was completed or aborted.
      uploads[id];
      // Metadata comes with the request that starts the upload, not with the one that completes
      // it, so it waits here under the upload's id.
      pending_meta_[id] = Meta(r);
      return {.body = "<InitiateMultipartUploadResult><UploadId>" + id +
                      "</UploadId></InitiateMultipartUploadResult>"};
    }
    if (r.method == "POST" && r.HasQuery("uploadId=")) {
      const std::string id = Param(r, "uploadId");
      Object o;
      for (const auto& [n, data] : uploads[id]) o.body += data;
      o.meta = pending_meta_[id];
      // The "-<parts>" ending marks a composite checksum, which covers the parts' digests rather
      // than the content and must not be taken for the object's SHA-256.
      o.checksum = "Y29tcG9zaXRl-" + std::to_string(uploads[id].size());
      objects[key] = o;
      uploads.erase(id);
      return {.body = "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>"};
    }
    if (r.method == "DELETE" && r.HasQuery("uploadId=")) {
      uploads.erase(Param(r, "uploadId"));
      ++aborts;
      return {.status = 204};
    }
    if (r.method == "DELETE") {
      objects.erase(key);
      return {.status = 204};
    }
    auto it = objects.find(key);
    if (it == objects.end()) {
      // An answer to HEAD has no body, so the client gets no error code here and has to go by the
      // status.
      if (r.method == "HEAD") return {.status = 404};
      return NoSuchKey();
    }
    FixtureResponse resp;
    // A fixed time, so that tests can compare CreatedAt exactly. The length is set by hand because
    // a HEAD answer carries no body to derive it from.
    resp.headers = {{"Last-Modified", "Tue, 02 Jun 2026 10:11:12 GMT"},
                    {"Content-Length", std::to_string(it->second.body.size())}};
    for (const auto& [k, v] : it->second.meta) resp.headers.emplace_back("x-amz-meta-" + k, v);
    // Off by default, which makes the bucket act like a store that does not report checksums and
    // leaves the metadata as the one source of a digest.
    if (report_checksums && !it->second.checksum.empty()) {
      resp.headers.emplace_back("x-amz-checksum-sha256", it->second.checksum);
    }
    if (r.method == "GET") resp.body = it->second.body;
    return resp;
  }

  std::map<std::string, Object> objects;                      // protected by mu_
  std::map<std::string, std::map<int, std::string>> uploads;  // protected by mu_
  int aborts = 0;                                             // protected by mu_

  // For tests that seed or inspect the maps directly. It must be released before calling the
  // store, since Handle takes the same lock to answer.
  std::mutex& mu() { return mu_; }

 private:
  static std::string Param(const FixtureRequest& r, const std::string& name) {
    // A query that does not parse gives the empty string, like an absent continuation token, which
    // List reads as the first page.
    Result<Values> v = ParseQuery(r.Query());
    return v ? v->Get(name) : "";
  }
  static std::map<std::string, std::string> Meta(const FixtureRequest& r) {
    std::map<std::string, std::string> meta;
    for (const auto& [k, v] : r.headers) {
      // The prefix has 11 characters, so "x-amz-meta-job-id" is stored as "job-id". The match
      // expects header names in lower case.
      if (k.starts_with("x-amz-meta-")) meta[k.substr(11)] = v;
    }
    return meta;
  }
  static FixtureResponse NoSuchKey() {
    return {.status = 404,
            .body =
                "<Error><Code>NoSuchKey</Code><Message>The specified key does not "
                "exist.</Message><RequestId>req-1</RequestId></Error>"};
  }
  // Pages through the matching keys in map order, which is byte order as in S3. The continuation
  // token is simply the last key of the page before, and the next page starts with the first key
  // greater than it.
  FixtureResponse List(const FixtureRequest& r) {
    const std::string prefix = Param(r, "prefix");
    const std::string after = Param(r, "continuation-token");
    std::string xml = "<ListBucketResult>";
    std::size_t n = 0;
    std::string last;
    bool truncated = false;
    for (const auto& [k, o] : objects) {
      if (!k.starts_with(prefix) || (!after.empty() && k <= after)) continue;
      // Checked before adding, so a page counts as truncated only if one more match exists: two
      // matches with a page size of 2 give a single complete page.
      if (n == page_size) {
        truncated = true;
        break;
      }
      xml += "<Contents><Key>" + k + "</Key><Size>" + std::to_string(o.body.size()) +
             "</Size><LastModified>2026-06-02T10:11:12.000Z</LastModified></Contents>";
      last = k;
      ++n;
    }
    xml += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    if (truncated) xml += "<NextContinuationToken>" + last + "</NextContinuationToken>";
    return {.body = xml + "</ListBucketResult>"};
  }

  std::mutex mu_;
  int next_upload_ = 0;
  std::map<std::string, std::map<std::string, std::string>> pending_meta_;
};

class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store logs through the default logger, so the test takes it over; the lock lets lines
    // come from another thread.
    logging::SetDefault(logging::NewWithWriter(nullptr, [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    }));
  }
  // The writer captured this fixture, so the default logger must let go of it before the object is
  // destroyed.
  void TearDown() override { logging::SetDefault(logging::Logger()); }

  // The bucket must be "b", the one name that FakeS3 answers for. With the default empty prefix,
  // the tests' keys read "j/<name>".
  std::shared_ptr<S3Store> NewStore(std::int64_t part_size = 0, std::int64_t concurrency = 0,
                                    std::string prefix = "") {
    S3Config cfg;
    cfg.Endpoint = fixture_.Endpoint();
    cfg.Bucket = "b";
    cfg.Prefix = std::move(prefix);
    cfg.AccessKeyID = "AKIDFIXTURE";
    cfg.SecretAccessKey = std::string(kSecret);
    cfg.PartSize = part_size;
    cfg.Concurrency = concurrency;
    Result<std::shared_ptr<S3Store>> store = NewS3Store(Context(), cfg);
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    return store.value_or(nullptr);
  }

  Result<Ref> Put(S3Store& store, std::string_view name, std::string_view content) {
    StringReader r(content);
    return store.Put(Context(), "j", name, r);
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  FakeS3 s3_;
  // Declared after s3_ so that it is destroyed first: its handler uses s3_ and must not outlive
  // it.
  HttpFixture fixture_{[this](const FixtureRequest& r) { return s3_.Handle(r); }};
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(S3StoreTest, PutSendsSignedChecksummedObjectAndRecordsDigest) {
  auto store = NewStore(0, 0, "/builds/");
  Result<Ref> ref = Put(*store, "godot.x86_64", "engine bytes");
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  EXPECT_EQ(ref->Size, 12);
  EXPECT_EQ(ref->SHA256, Sha256Hex("engine bytes"));

  std::vector<FixtureRequest> reqs = fixture_.Requests();
  // The order is part of the contract: the digest is known only once the content has been read, so
  // it is recorded by a copy after the upload, and the HEAD comes last to compare it with what the
  // store reports.
  ASSERT_EQ(reqs.size(), 3u);  // PutObject, CopyObject, HeadObject
  const FixtureRequest& put = reqs[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/b/builds/j/godot.x86_64");
  EXPECT_EQ(put.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(put.Header("x-amz-meta-job-id"), "j");
  EXPECT_EQ(put.Header("x-amz-meta-created-at"), FormatRFC3339(ref->CreatedAt));
  // The same digest is sent in two forms: in hex as the signed payload hash, and as base64 of the
  // 32 raw bytes in the checksum header.
  EXPECT_EQ(put.Header("x-amz-content-sha256"), Sha256Hex("engine bytes"));
  EXPECT_EQ(put.Header("x-amz-checksum-sha256"),
            Base64Encode(HexDecode(Sha256Hex("engine bytes")).value_or("")));
  EXPECT_TRUE(put.Header("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDFIXTURE/"))
      << put.Header("authorization");
  // The authorization header lists the signed headers, so finding the name there shows that the
  // signature covers the metadata.
  EXPECT_NE(put.Header("authorization").find("x-amz-meta-job-id"), std::string::npos);
  // Uploads must not ask for a "100-continue" round trip before sending the body.
  EXPECT_EQ(put.Header("expect"), "");

  const FixtureRequest& copy = reqs[1];
  EXPECT_EQ(copy.method, "PUT");
  // The source is the object itself. S3 accepts a copy onto the same key only if something
  // changes, which is what the REPLACE directive below provides.
  EXPECT_EQ(copy.Header("x-amz-copy-source"), "b/builds/j/godot.x86_64");
  EXPECT_EQ(copy.Header("x-amz-metadata-directive"), "REPLACE");
  EXPECT_EQ(copy.Header("x-amz-meta-sha256"), Sha256Hex("engine bytes"));
  // REPLACE drops all earlier metadata, so the copy has to repeat the creation time along with the
  // digest.
  EXPECT_EQ(copy.Header("x-amz-meta-created-at"), put.Header("x-amz-meta-created-at"));
  EXPECT_EQ(reqs[2].method, "HEAD");
  EXPECT_EQ(Log(), "");
  for (const FixtureRequest& r : reqs) {
    // The secret key may be used for signing, but must not travel in a header.
    for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find(kSecret), std::string::npos) << k;
  }
}

TEST_F(S3StoreTest, StatDigestComesFromChecksumOrMetadata) {
  auto store = NewStore();
  // The digest of "other", not of the stored "12345", so a match proves that Stat passes on the
  // reported value and does not hash the content.
  const std::string whole = Base64Encode(HexDecode(Sha256Hex("other")).value_or(""));
  struct Case {
    const char* what;
    std::string checksum;
    std::map<std::string, std::string> meta;
    bool report;
    std::string want;
  };
  // The rows walk through the order of sources: a whole-object checksum first, then the metadata,
  // then nothing. A composite or undecodable checksum counts as absent. The metadata "abc" is no
  // real digest, which shows that it is returned unchecked.
  const std::vector<Case> cases = {
      {"whole checksum without metadata", whole, {}, true, Sha256Hex("other")},
      {"whole checksum wins over metadata", whole, {{"sha256", "abc"}}, true, Sha256Hex("other")},
      {"composite checksum without metadata", "Y29tcG9zaXRl-3", {}, true, ""},
      {"composite checksum with metadata", "Y29tcG9zaXRl-3", {{"sha256", "abc"}}, true, "abc"},
      {"checksum that is not base64", "!!!", {{"sha256", "abc"}}, true, "abc"},
      {"nothing reported", whole, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(s3_.mu());
      s3_.objects["j/x"] = FakeS3::Object{"12345", c.meta, c.checksum};
      s3_.report_checksums = c.report;
    }
    Result<Ref> ref = store->Stat(Context(), "j", "x");
    ASSERT_TRUE(ref.has_value()) << ref.error().Text();
    EXPECT_EQ(ref->SHA256, c.want);
    EXPECT_EQ(ref->Size, 5);
    // The seeded objects have no created-at metadata; this is the fake's Last-Modified time in RFC
    // 3339.
    EXPECT_EQ(FormatRFC3339(ref->CreatedAt), "2026-06-02T10:11:12Z");
  }
}

TEST_F(S3StoreTest, DigestMismatchFailsAndKeepsTheObject) {
  auto store = NewStore();
  s3_.report_checksums = true;
  // The store claims to have received other bytes.
  s3_.fault = [](const FixtureRequest& r) -> std::optional<FixtureResponse> {
    // Only the HEAD is faked. The upload and the copy reach the bucket, which is why the object
    // can be found at the end.
    if (r.method != "HEAD") return std::nullopt;
    // "evil" and "good" are both 4 bytes long, so the size agrees and the digest alone causes the
    // failure.
    return FixtureResponse{.headers = {{"Content-Length", "4"},
                                       {"x-amz-checksum-sha256",
                                        Base64Encode(HexDecode(Sha256Hex("evil")).value_or(""))}}};
  };
  Result<Ref> ref = Put(*store, "x", "good");
  ASSERT_FALSE(ref.has_value());
  EXPECT_EQ(ref.error().Text(), "artifact j/x: the store reports sha256:" + Sha256Hex("evil") +
                                    " for what was uploaded as sha256:" + Sha256Hex("good"));
  std::lock_guard lock(s3_.mu());
  EXPECT_EQ(s3_.objects.count("j/x"), 1u);
}

TEST_F(S3StoreTest, RefusedMetadataCopyOnlyWarns) {
  auto store = NewStore();
  // S3 can refuse a copy with an error status, or answer 200 and put the error into the body. Both
  // must end in the same warning.
  for (const char* how : {"status", "error in 200"}) {
    SCOPED_TRACE(how);
    const bool in_200 = std::string_view(how) == "error in 200";
    s3_.fault = [in_200](const FixtureRequest& r) -> std::optional<FixtureResponse> {
      // Only a copy carries this header, so the upload itself and the HEAD get through.
      if (r.Header("x-amz-copy-source").empty()) return std::nullopt;
      return FixtureResponse{
          .status = in_200 ? 200 : 403,
          .body = "<Error><Code>AccessDenied</Code><Message>copy denied</Message></Error>"};
    };
    // Emptied for each case, because the count of log lines below is meant per Put.
    log_.clear();
    Result<Ref> ref = Put(*store, "x", "content");
    ASSERT_TRUE(ref.has_value()) << ref.error().Text();
    // The digest was computed from the bytes that were sent, so it does not depend on the refused
    // copy.
    EXPECT_EQ(ref->SHA256, Sha256Hex("content"));
    EXPECT_EQ(ref->Size, 7);
    const std::string log = Log();
    EXPECT_NE(log.find("level=WARN msg=\"could not record an artifact's digest as object "
                       "metadata; the job record still carries it\" key=j/x error=\"operation "
                       "error S3: CopyObject, https response error StatusCode: " +
                       std::string(in_200 ? "200" : "403")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("api error AccessDenied: copy denied\""), std::string::npos) << log;
    // Each log entry ends in a newline, so one newline means that the refusal was reported exactly
    // once.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    // Without the metadata, a later Stat has no digest to report.
    Result<Ref> stat = store->Stat(Context(), "j", "x");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->SHA256, "");
  }
}

TEST_F(S3StoreTest, RefusalsAreErrorsUnless404) {
  auto store = NewStore();
  // Atomic because the fixture's handler reads it while the test changes it from 403 to 404
  // between calls.
  std::atomic<int> status{403};
  s3_.fault = [&status](const FixtureRequest& r) -> std::optional<FixtureResponse> {
    // Without a body there is no error code or request id to read, so the expected text below has
    // an empty RequestID and takes "Forbidden" from the status. The GET answer carries XML, and
    // its code, message and id show up in the error.
    if (r.method == "HEAD") return FixtureResponse{.status = status.load()};
    if (r.method == "GET") {
      return FixtureResponse{.status = status.load(),
                             .body =
                                 "<Error><Code>AccessDenied</Code><Message>Access "
                                 "Denied</Message><RequestId>R1</RequestId></Error>"};
    }
    return std::nullopt;
  };
  Result<Ref> stat = store->Stat(Context(), "j", "x");
  ASSERT_FALSE(stat.has_value());
  EXPECT_EQ(stat.error().Text(),
            "head artifact j/x: operation error S3: HeadObject, https response error StatusCode: "
            "403, RequestID: , api error Forbidden: Forbidden");
  // A 403 does not tell whether the object exists, so it must not be reported as missing.
  EXPECT_FALSE(Is(stat.error(), ErrArtifactNotFound));
  Result<Opened> opened = store->Open(Context(), "j", "x");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Text(),
            "get artifact j/x: operation error S3: GetObject, https response error StatusCode: "
            "403, RequestID: R1, api error AccessDenied: Access Denied");
  // The S3 error stays reachable through the wrapping text, so callers can look at its code.
  const S3Error* payload = As<S3Error>(opened.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Code, "AccessDenied");

  // The same fault now answers 404. The GET body still says AccessDenied, so the status alone
  // decides that the object is missing.
  status = 404;
  stat = store->Stat(Context(), "j", "x");
  ASSERT_FALSE(stat.has_value());
  EXPECT_TRUE(stat.error().SameAs(ErrArtifactNotFound));
  opened = store->Open(Context(), "j", "x");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().SameAs(ErrArtifactNotFound));

  s3_.fault = [](const FixtureRequest&) -> std::optional<FixtureResponse> {
    return FixtureResponse{.status = 503};
  };
  Status check = store->Check(Context());
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().Text(),
            "head bucket \"b\": operation error S3: HeadBucket, https response error StatusCode: "
            "503, RequestID: , api error ServiceUnavailable: Service Unavailable");
}

// A body of `n` bytes that differ from part to part.
std::string Body(std::size_t n) {
  std::string s(n, '\0');
  // The pattern repeats every 1792 bytes, which does not divide 5 MiB, so the first three parts
  // start with the bytes 0, 182 and 109 and a mix-up would show.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST_F(S3StoreTest, MultipartUploadSplitsAtPartSize) {
  // 5 MiB is the smallest size S3 accepts for a part other than the last.
  constexpr std::int64_t kPart = 5 << 20;
  auto store = NewStore(kPart, 3);
  struct Case {
    std::size_t size;
    int parts;  // 0: one PutObject
  };
  // The sizes sit on the boundaries. Exactly one part's worth still goes as a single request, one
  // byte more makes a second part of 1 byte, two full parts bring no empty third, and 3 * kPart +
  // 17 ends with a part of 17 bytes.
  for (const Case& c :
       {Case{kPart, 0}, Case{kPart + 1, 2}, Case{2 * kPart, 2}, Case{3 * kPart + 17, 4}}) {
    SCOPED_TRACE(c.size);
    const std::string body = Body(c.size);
    // The fixture counts requests over the whole test, so each case compares with the count before
    // it. Filtering on the query leaves out plain uploads and the metadata copy, which are PUTs as
    // well.
    const int before_parts = fixture_.Count("PUT", "partNumber=");
    Result<Ref> ref = Put(*store, "big", body);
    ASSERT_TRUE(ref.has_value()) << ref.error().Text();
    EXPECT_EQ(ref->Size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(ref->SHA256, Sha256Hex(body));
    EXPECT_EQ(fixture_.Count("PUT", "partNumber=") - before_parts, c.parts);
    std::lock_guard lock(s3_.mu());
    // A plain truth check keeps a failure from printing megabytes.
    EXPECT_TRUE(s3_.objects["j/big"].body == body);
    EXPECT_TRUE(s3_.uploads.empty());
  }
  // Each part carried its own checksum, and the completion listed them in order.
  for (const FixtureRequest& r : fixture_.Requests()) {
    if (r.method == "POST" && r.HasQuery("uploads")) {
      // The checksum algorithm is declared when the upload starts, ahead of the parts that carry
      // the checksums.
      EXPECT_EQ(r.Header("x-amz-checksum-algorithm"), "SHA256");
    }
    if (r.method == "PUT" && r.HasQuery("partNumber=")) {
      EXPECT_EQ(r.Header("x-amz-checksum-sha256"),
                Base64Encode(HexDecode(Sha256Hex(r.body)).value_or("")));
      EXPECT_EQ(r.Header("x-amz-content-sha256"), Sha256Hex(r.body));
    }
    // Only the four-part upload has a part 4. With up to three parts in flight they may finish out
    // of order, yet the completion has to list them by ascending number. The trailing "<" keeps 4
    // from matching a longer number.
    if (r.method == "POST" && r.HasQuery("uploadId=") &&
        r.body.find("<PartNumber>4<") != std::string::npos) {
      EXPECT_LT(r.body.find("<PartNumber>1<"), r.body.find("<PartNumber>2<"));
      EXPECT_LT(r.body.find("<PartNumber>3<"), r.body.find("<PartNumber>4<"));
      // The fake's ETags include their quotes, which have to be escaped inside the XML and
      // otherwise come back unchanged.
      EXPECT_NE(r.body.find("<ETag>&quot;etag-4&quot;</ETag>"), std::string::npos) << r.body;
    }
  }
}

TEST_F(S3StoreTest, FailedMultipartIsAbortedAndLeavesNoObject) {
  constexpr std::int64_t kPart = 5 << 20;
  auto store = NewStore(kPart, 2);
  const std::string body = Body(3 * kPart);
  struct Case {
    const char* what;
    std::function<std::optional<FixtureResponse>(const FixtureRequest&)> fault;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"part fails",
       [](const FixtureRequest& r) -> std::optional<FixtureResponse> {
         // Part 2 is in the middle of three, so other parts may be done or in flight when it
         // fails.
         if (r.method == "PUT" && r.HasQuery("partNumber=2")) {
           return FixtureResponse{.status = 500,
                                  .body =
                                      "<Error><Code>InternalError</Code><Message>We "
                                      "encountered an internal error.</Message></Error>"};
         }
         return std::nullopt;
       },
       "operation error S3: UploadPart, https response error StatusCode: 500"},
      {"completion fails inside a 200",
       [](const FixtureRequest& r) -> std::optional<FixtureResponse> {
         // Starting an upload is a POST with "uploads" in the query; only the completion has
         // "uploadId=", so the start and the parts succeed here.
         if (r.method == "POST" && r.HasQuery("uploadId=")) {
           return FixtureResponse{.body =
                                      "<Error><Code>InternalError</Code><Message>late "
                                      "failure</Message></Error>"};
         }
         return std::nullopt;
       },
       "operation error S3: CompleteMultipartUpload, https response error StatusCode: 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s3_.fault = c.fault;
    const int aborts_before = fixture_.Count("DELETE", "uploadId=");
    Result<Ref> ref = Put(*store, "big", body);
    ASSERT_FALSE(ref.has_value());
    EXPECT_TRUE(ref.error().Text().starts_with("upload artifact j/big: " + c.error_part))
        << ref.error().Text();
    // One abort per failed upload. The fault lets the DELETE through, so the fake really drops the
    // parts, and `uploads` is empty below.
    EXPECT_EQ(fixture_.Count("DELETE", "uploadId=") - aborts_before, 1);
    std::lock_guard lock(s3_.mu());
    EXPECT_EQ(s3_.objects.count("j/big"), 0u);
    EXPECT_TRUE(s3_.uploads.empty());
    for (auto& [k, v] : s3_.uploads) ADD_FAILURE() << k << " " << v.size();
  }
}

// A reader that fails after yielding `good` bytes.
class BrokenReader final : public Reader {
 public:
  explicit BrokenReader(std::size_t good) : left_(good) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Bytes and the error never come in the same call: the reader first hands out all its good
    // bytes, then fails on the next read.
    if (left_ == 0) return Error("container copy broke");
    const std::size_t n = std::min(left_, buf.size());
    std::fill_n(buf.data(), n, 'z');
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

TEST_F(S3StoreTest, ReaderFailureAbortsTheUpload) {
  auto store = NewStore(5 << 20, 2);
  // 100 bytes do not fill a part, so the reader breaks before anything is sent. 12 MiB fill two
  // parts of 5 MiB, and the break comes with 2 MiB of the third read, after the multipart upload
  // has started.
  for (std::size_t good : {std::size_t{100}, std::size_t{12} << 20}) {
    SCOPED_TRACE(good);
    BrokenReader r(good);
    Result<Ref> ref = store->Put(Context(), "j", "x", r);
    ASSERT_FALSE(ref.has_value());
    EXPECT_EQ(ref.error().Text(), "upload artifact j/x: container copy broke");
  }
  // Only the large attempt sent anything: its first parts (a part queued when the reader broke
  // may be dropped), and then the abort.
  EXPECT_EQ(fixture_.Count("POST", "uploads"), 1);
  EXPECT_GE(fixture_.Count("PUT", "partNumber="), 1);
  // Counts all PUTs, so it also rules out a plain upload of the truncated content, a third part
  // and a metadata copy.
  EXPECT_LE(fixture_.Count("PUT"), 2);
  EXPECT_EQ(fixture_.Count("DELETE", "uploadId="), 1);
  // Completing would have published a truncated object as if it were whole.
  EXPECT_EQ(fixture_.Count("POST", "uploadId="), 0);
  std::lock_guard lock(s3_.mu());
  EXPECT_TRUE(s3_.objects.empty());
}

TEST_F(S3StoreTest, ListFollowsPagesAndSkipsNestedKeys) {
  auto store = NewStore();
  s3_.page_size = 2;
  {
    std::lock_guard lock(s3_.mu());
    // Besides four plain names: the job's prefix itself, which leaves an empty name, a nested key,
    // and "jj/x" of another job whose id merely starts with "j". The slash after the job id keeps
    // that last one out.
    for (const char* k : {"j/", "j/a", "j/b", "j/c", "j/sub/d", "j/e", "jj/x"}) {
      s3_.objects[k] = FakeS3::Object{"..", {}, ""};
    }
  }
  Result<std::vector<Ref>> refs = store->List(Context(), "j");
  ASSERT_TRUE(refs.has_value()) << refs.error().Text();
  std::vector<std::string> names;
  for (const Ref& r : *refs) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "e"}));
  // Two keys per page give "j/" and "j/a", then "j/b" and "j/c", then "j/e" and "j/sub/d": three
  // requests, two of them with a token. Skipped keys still take up room on a page.
  EXPECT_GE(fixture_.Count("GET", "continuation-token="), 2);

  // Delete removes exactly the listed objects and leaves the nested ones.
  ASSERT_TRUE(store->Delete(Context(), "j").has_value());
  {
    std::lock_guard lock(s3_.mu());
    std::vector<std::string> left;
    for (const auto& [k, o] : s3_.objects) left.push_back(k);
    EXPECT_EQ(left, (std::vector<std::string>{"j/", "j/sub/d", "jj/x"}));
  }

  // A failing page fails the whole list; a failing delete stops Delete.
  s3_.fault = [](const FixtureRequest& r) -> std::optional<FixtureResponse> {
    // The first page carries no token and succeeds. With "k/a" and "k/b" on it, "k/c" needs a
    // second request, and that one fails; List must not return the partial result.
    if (r.method == "GET" && r.HasQuery("continuation-token=")) {
      return FixtureResponse{.status = 500};
    }
    if (r.method == "DELETE") return FixtureResponse{.status = 500};
    return std::nullopt;
  };
  {
    std::lock_guard lock(s3_.mu());
    for (const char* k : {"k/a", "k/b", "k/c"}) s3_.objects[k] = FakeS3::Object{"..", {}, ""};
  }
  refs = store->List(Context(), "k");
  ASSERT_FALSE(refs.has_value());
  EXPECT_TRUE(refs.error().Text().starts_with(
      "list artifacts for k: operation error S3: ListObjectsV2, https response error "
      "StatusCode: 500"))
      << refs.error().Text();
  // All three keys now fit on one page, so the listing inside Delete succeeds and the failure
  // comes from the first DELETE.
  s3_.page_size = 1000;
  Status del = store->Delete(Context(), "k");
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(
      del.error().Text().starts_with("delete artifact k/a: operation error S3: "
                                     "DeleteObject, https response error StatusCode: 500"))
      << del.error().Text();
  // The path filter leaves out the deletes made for job "j" above. One request means that "k/a"
  // was not tried again and "k/b" and "k/c" were left alone.
  EXPECT_EQ(fixture_.Count("DELETE", "/b/k/"), 1);
}

TEST_F(S3StoreTest, SlowStoreEndsWithTheContext) {
  auto store = NewStore();
  {
    std::lock_guard lock(s3_.mu());
    // Large enough that the download cannot be finished from buffers alone once its context is
    // canceled.
    s3_.objects["j/x"] = FakeS3::Object{Body(16 << 20), {}, ""};
  }
  s3_.fault = [](const FixtureRequest& r) -> std::optional<FixtureResponse> {
    // The answer would take 20s against a deadline of 300ms, so a Stat that returns within the 3s
    // allowed below was ended by its context and not by the answer.
    if (r.method == "HEAD") return FixtureResponse{.delay = std::chrono::seconds(20)};
    return std::nullopt;
  };
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  Result<Ref> stat = store->Stat(ctx, "j", "x");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stat.has_value());
  EXPECT_TRUE(Is(stat.error(), ErrDeadlineExceeded)) << stat.error().Text();
  // No answer arrived, so the text has no status code or request id, just the context's error
  // after the operation.
  EXPECT_EQ(stat.error().Text(),
            "head artifact j/x: operation error S3: HeadObject, context deadline exceeded");
  EXPECT_LT(took, std::chrono::seconds(3));

  // A download in progress ends too when its context is canceled.
  s3_.fault = nullptr;
  auto [rctx, rcancel] = WithCancel(Context());
  // The context governs the body as well as the request, so it must stay alive for as long as the
  // caller reads.
  Result<Opened> opened = store->Open(rctx, "j", "x");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  rcancel();
  char buf[64 << 10];
  Result<std::size_t> n = opened->body->Read(buf);
  // What is already buffered may still be read; then the end is the context's error.
  std::size_t total = 0;
  // Stops on an error or on a zero-byte read. The checks after it accept only the error, since a
  // zero read would make a cut-off download look complete.
  while (n && *n > 0) {
    total += *n;
    n = opened->body->Read(buf);
  }
  EXPECT_LT(total, std::size_t{16} << 20);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error().Text();
}

TEST_F(S3StoreTest, PresignedLinkAndLifetimeBounds) {
  auto store = NewStore(0, 0, "builds");
  Result<std::string> url =
      store->PresignGet(Context(), "j", "godot.exe", std::chrono::minutes(15));
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  Result<URL> parsed = URL::Parse(*url);
  ASSERT_TRUE(parsed.has_value());
  // The bucket is part of the path rather than of the host name, which lets the link work with a
  // loopback address.
  EXPECT_EQ(parsed->Path, "/b/builds/j/godot.exe");
  const Values q = parsed->Query();
  EXPECT_EQ(q.Get("response-content-disposition"), "attachment; filename=\"godot.exe\"");
  EXPECT_EQ(q.Get("X-Amz-Expires"), "900");
  // With the host as the one signed header, any plain HTTP client can use the link without adding
  // headers of its own.
  EXPECT_EQ(q.Get("X-Amz-SignedHeaders"), "host");
  EXPECT_EQ(q.Get("X-Amz-Signature").size(), 64u);
  EXPECT_EQ(url->find(kSecret), std::string::npos);
  EXPECT_EQ(fixture_.Requests().size(), 0u);  // no lookup

  // 999ms is cut to 0 whole seconds, below the minimum of 1. 169 hours are 608400 seconds, above
  // the limit of 604800.
  for (auto lifetime : {std::chrono::nanoseconds(std::chrono::milliseconds(999)),
                        std::chrono::nanoseconds(std::chrono::hours(24 * 7 + 1))}) {
    Result<std::string> bad = store->PresignGet(Context(), "j", "godot.exe", lifetime);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().Text().starts_with("presign artifact builds/j/godot.exe: lifetime "))
        << bad.error().Text();
  }
  // The upper bound is inclusive: exactly 7 days is accepted.
  EXPECT_TRUE(store->PresignGet(Context(), "j", "godot.exe", std::chrono::hours(24 * 7)));
}

TEST_F(S3StoreTest, KeysJoinPrefixJobAndName) {
  struct Case {
    std::string prefix, want;
  };
  // The join drops outer slashes and collapses doubled ones, so "a//b/" gives "a/b/J/N", and an
  // empty prefix leaves no leading slash.
  for (const Case& c : {Case{"", "J/N"}, Case{"/builds/", "builds/J/N"}, Case{"a//b/", "a/b/J/N"},
                        Case{"artifacts", "artifacts/J/N"}}) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(NewStore(0, 0, c.prefix)->key("J", "N"), c.want);
  }
}

// Needs no fixture or server, since building a store sends no request.
TEST(S3StoreConstructionTest, Errors) {
  S3Config cfg;
  cfg.Bucket = "";
  Result<std::shared_ptr<S3Store>> store = NewS3Store(Context(), cfg);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Text(), "artifact: s3 bucket is required");

  cfg.Bucket = "b";
  cfg.Profile = "missing";
  cfg.CredentialsFiles = {"/nonexistent/credentials"};
  cfg.ConfigFiles = {"/nonexistent/config"};
  // The empty environment and the nonexistent files keep the credentials of the machine running
  // the test out of the result. A profile asked for by name but not found fails the construction.
  store = NewS3Store(Context(), cfg, [](std::string_view) { return std::nullopt; });
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Text(), "load aws config: failed to get shared config profile, missing");

  // Without any credentials the store is built, and its calls say why they fail.
  cfg.Profile = "";
  cfg.Endpoint = "http://127.0.0.1:9";
  store = NewS3Store(Context(), cfg, [](std::string_view) { return std::nullopt; });
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  // The expected error names the credentials and not the connection: without them the request
  // cannot be signed.
  Status check = (*store)->Check(Context());
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(check.error().Text().starts_with(
      "head bucket \"b\": operation error S3: HeadBucket, failed to retrieve credentials"))
      << check.error().Text();

  // A bare host and port has no http or https scheme, so it is refused when the store is built
  // rather than on first use.
  cfg.Endpoint = "127.0.0.1:9000";
  cfg.AccessKeyID = "k";
  store = NewS3Store(Context(), cfg);
  ASSERT_FALSE(store.has_value());
}

}  // namespace
}  // namespace cvn::artifact
