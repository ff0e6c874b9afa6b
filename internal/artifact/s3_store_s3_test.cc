// The S3 store against s3rver: multipart uploads, object metadata, presigned links fetched with
// curl, the bucket check, key prefixes and what List leaves out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/artifact/s3_env_test.h"
#include "internal/artifact/s3_store.h"
#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::artifact {
namespace {

using testing::FreshBucketConfig;
using testing::NewStoreWithBucket;

// Runs the store end to end against a live S3 server, over real HTTP. SetUp gets the settings of a
// fresh bucket or skips the test, and Store() turns them into a store, creating the bucket on its
// first call. The tests go in through the store's public methods and then check the result from
// outside: with the raw client and uploader that S3StorePeer hands out, or with curl for presigned
// links. Stores made later in the same test share the bucket, so one can be inspected through
// another's client.
class S3ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FreshBucketConfig returns nothing when the test cannot run and leaves the reason here;
    // skipping in SetUp keeps the test body from running with an unset cfg_.
    std::string skip;
    std::optional<S3Config> cfg = FreshBucketConfig(&skip);
    if (!cfg) GTEST_SKIP() << skip;
    cfg_ = *cfg;
  }

  // The first call in a test must be the one that creates the bucket; later calls open another
  // store on the same bucket through NewS3Store. A store that cannot be built comes back as null,
  // which is why callers assert on it before use.
  std::shared_ptr<S3Store> Store(std::string prefix = "artifacts", std::int64_t part_size = 0) {
    S3Config cfg = cfg_;
    cfg.Prefix = std::move(prefix);
    cfg.PartSize = part_size;
    if (!created_) {
      created_ = true;
      return NewStoreWithBucket(cfg);
    }
    return NewS3Store(Context(), cfg).value_or(nullptr);
  }

  S3Config cfg_;
  bool created_ = false;
  Context ctx_;
};

std::string Body(std::size_t n) {
  std::string s(n, '\0');
  // The first term repeats every 256 bytes and the second shifts the pattern by one every 4099
  // bytes, so 5 MiB parts differ: they start with the bytes 0, 255 and 254. Swapped or repeated
  // parts would therefore change the digest.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 4099) & 0xff);
  return s;
}

TEST_F(S3ServerTest, MultipartUploadRoundTrip) {
  auto store = Store("artifacts", 5 << 20);
  ASSERT_NE(store, nullptr);
  // With 5 MiB parts this makes three: 5 MiB, 5 MiB and a short last one of 1 MiB and 5 bytes.
  const std::string body = Body((11 << 20) + 5);
  StringReader r(body);
  Result<Ref> ref = store->Put(ctx_, "job-9", "godot.windows.editor.x86_64.exe", r);
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  EXPECT_EQ(ref->Size, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(ref->SHA256, Sha256Hex(body));

  // The key is spelled out in full to pin the layout. The sha256 entry arrives with the later
  // copy, which replaces all metadata, so finding the other entries here shows that the copy sent
  // them again.
  Result<HttpResponse> head = S3StorePeer::ClientOf(*store).HeadObject(
      ctx_, cfg_.Bucket, "artifacts/job-9/godot.windows.editor.x86_64.exe");
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(*head->Header("content-type"), "application/octet-stream");
  EXPECT_EQ(*head->Header("x-amz-meta-job-id"), "job-9");
  EXPECT_EQ(*head->Header("x-amz-meta-created-at"), FormatRFC3339(ref->CreatedAt));
  EXPECT_EQ(*head->Header("x-amz-meta-sha256"), Sha256Hex(body));

  Result<Ref> stat = store->Stat(ctx_, "job-9", "godot.windows.editor.x86_64.exe");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->SHA256, Sha256Hex(body));

  Result<Opened> opened = store->Open(ctx_, "job-9", "godot.windows.editor.x86_64.exe");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Sha256 h;
  std::int64_t n = 0;
  char buf[100000];
  for (;;) {
    Result<std::size_t> got = opened->body->Read(buf);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // A read of zero bytes is the end of the body; failures come back as an error instead.
    if (*got == 0) break;
    h.Update(std::string_view(buf, *got));
    n += static_cast<std::int64_t>(*got);
  }
  EXPECT_TRUE(opened->body->Close().has_value());
  EXPECT_EQ(n, ref->Size);
  EXPECT_EQ(h.HexSum(), ref->SHA256);

  // The uploader alone, without Put's copy: s3rver assembles the three parts into the object.
  StringReader again(body);
  ASSERT_TRUE(S3StorePeer::UploaderOf(*store)
                  .Upload(ctx_, cfg_.Bucket, "raw/multipart", {}, again)
                  .has_value());
  head = S3StorePeer::ClientOf(*store).HeadObject(ctx_, cfg_.Bucket, "raw/multipart");
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(*head->Header("content-length"), std::to_string(body.size()));
  HttpResponse get_head;
  Result<std::unique_ptr<ReadCloser>> raw =
      S3StorePeer::ClientOf(*store).GetObject(ctx_, cfg_.Bucket, "raw/multipart", &get_head);
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  Result<std::string> data = ReadAll(**raw);
  ASSERT_TRUE(data.has_value());
  // Compared inside EXPECT_TRUE so that a failure does not print 11 MiB of binary data.
  EXPECT_TRUE(*data == body);
}

// Fetches `url` with the curl program into `out`; returns the HTTP status and sets *headers.
int CurlGet(const std::string& url, const std::string& out, std::string* headers) {
  ProcessOptions opts;
  // "-D -" sends the response headers to stdout while "-o" sends the body to the file, so the
  // captured output holds headers and nothing else.
  opts.argv = {"curl", "-s", "-D", "-", "-o", out, url};
  opts.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  Result<ProcessOutput> res = RunProcess(Context(), std::move(opts));
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  if (!res) return 0;
  *headers = res->stdout_data;
  // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200. With no headers
  // at all, find returns npos, npos + 1 wraps to 0, and the empty text parses as 0.
  return std::atoi(headers->substr(headers->find(' ') + 1, 3).c_str());
}

TEST_F(S3ServerTest, PresignedLinkDownloadsWithCurlUntilItExpires) {
  auto store = Store();
  ASSERT_NE(store, nullptr);
  StringReader r("downloadable content");
  ASSERT_TRUE(store->Put(ctx_, "job-1", "godot.exe", r).has_value());

  const testsupport::TempDir tmp("cvn-presign");
  const std::string dir = tmp.path();
  Result<std::string> url = store->PresignGet(ctx_, "job-1", "godot.exe", std::chrono::minutes(1));
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  std::string headers;
  EXPECT_EQ(CurlGet(*url, dir + "/a", &headers), 200) << headers;
  std::stringstream got;
  got << std::ifstream(dir + "/a").rdbuf();
  EXPECT_EQ(got.str(), "downloadable content");
  // The store's file name travels in the link's query, and the server must echo it as a response
  // header for a browser to save under that name.
  EXPECT_NE(headers.find("attachment; filename=\"godot.exe\""), std::string::npos) << headers;

  url = store->PresignGet(ctx_, "job-1", "godot.exe", std::chrono::seconds(1));
  ASSERT_TRUE(url.has_value());
  // Signing times have whole-second resolution, so the wait exceeds the 1s lifetime by more than a
  // second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(CurlGet(*url, dir + "/b", &headers), 403) << headers;
}

TEST_F(S3ServerTest, CheckFindsTheBucketOrSaysWhy) {
  auto store = Store();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->Check(ctx_).has_value());

  S3Config missing = cfg_;
  missing.Bucket = cfg_.Bucket + "-missing";
  // Building a store sends nothing, so a bucket that does not exist goes unnoticed until Check.
  Result<std::shared_ptr<S3Store>> other = NewS3Store(ctx_, missing);
  ASSERT_TRUE(other.has_value());
  Status st = (*other)->Check(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with(
      "head bucket \"" + missing.Bucket +
      "\": operation error S3: HeadBucket, https response error StatusCode: 404"))
      << st.error().Text();
}

TEST_F(S3ServerTest, PrefixesAndKeysOutsideTheJobsLayout) {
  auto store = Store("/builds/");
  ASSERT_NE(store, nullptr);
  StringReader r("n");
  ASSERT_TRUE(store->Put(ctx_, "J", "N", r).has_value());
  const S3Client& client = S3StorePeer::ClientOf(*store);
  // Objects that the store did not write: the job's prefix itself, a nested key, and one
  // without the digest metadata.
  for (const char* key : {"builds/J/", "builds/J/sub/x", "builds/J/plain"}) {
    ASSERT_TRUE(client.PutObject(ctx_, cfg_.Bucket, key, "x", Sha256Hex("x"), {}).has_value())
        << key;
  }
  // The raw listing proves that all four objects exist, so the shorter result of List below comes
  // from its own filtering. Upper-case "N" sorts before "plain" because keys are ordered by byte.
  Result<ListPage> page = client.ListObjectsV2(ctx_, cfg_.Bucket, "builds/J/", "");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  std::vector<std::string> keys;
  for (const ListedObject& o : page->Objects) keys.push_back(o.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"builds/J/", "builds/J/N", "builds/J/plain",
                                            "builds/J/sub/x"}));

  Result<std::vector<Ref>> refs = store->List(ctx_, "J");
  ASSERT_TRUE(refs.has_value()) << refs.error().Text();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].Name, "N");
  EXPECT_EQ((*refs)[0].SHA256, "");  // List does not report digests
  EXPECT_EQ((*refs)[1].Name, "plain");

  Result<Ref> plain = store->Stat(ctx_, "J", "plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->SHA256, "");  // s3rver reports no checksum, and there is no metadata

  // Delete works from what List returns, so the two keys that List leaves out survive it.
  ASSERT_TRUE(store->Delete(ctx_, "J").has_value());
  page = client.ListObjectsV2(ctx_, cfg_.Bucket, "builds/J/", "");
  ASSERT_TRUE(page.has_value());
  keys.clear();
  for (const ListedObject& o : page->Objects) keys.push_back(o.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"builds/J/", "builds/J/sub/x"}));

  // Without a prefix the key is <job id>/<name>.
  auto bare = Store("");
  StringReader r2("m");
  ASSERT_TRUE(bare->Put(ctx_, "J", "M", r2).has_value());
  // Both stores share the bucket, so the first store's client can see what the second one wrote.
  EXPECT_TRUE(client.HeadObject(ctx_, cfg_.Bucket, "J/M").has_value());
}

}  // namespace
}  // namespace cvn::artifact
