// S3 artifact store: Put of a 1 GiB file to s3rver (a multipart upload of the default part size,
// at most two parts in memory) against a plain single-request upload of the same file with the
// curl program, in the same run; both report throughput, and Put its peak memory growth (the
// process's high-water mark, reset before each Put).
//
//   set -a; . .services/env; set +a      # after scripts/services.sh start
//   build/<dir>/bench/artifact_s3_bench
//
// Without CVN_TEST_S3_ENDPOINT both benchmarks are skipped. The source file lives in a fresh
// directory under /tmp (CVN_BENCH_DIR overrides), removed at exit; each run uses a new bucket.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "bench/artifact_bench.h"
#include "internal/artifact/s3_store.h"
#include "internal/artifact/s3_store_peer_test.h"
#include "internal/base/crypto.h"
#include "internal/base/process.h"

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The source file, made on first use and removed at exit, and the bucket of this run.
cvn::bench::Scratch& Files() {
  static cvn::bench::Scratch s("cvn-s3-bench", kSize, 7);
  return s;
}
const std::string& Bucket() {
  static const std::string bucket =
      "cvn-bench-" + cvn::HexEncode(cvn::RandomBytes(4).value_or("rand"));
  return bucket;
}

// The store's settings for the test server and the run's bucket; nullopt (the benchmark
// skipped) without CVN_TEST_S3_ENDPOINT.
std::optional<cvn::artifact::S3Config> Config(benchmark::State& state) {
  const std::string endpoint = Env("CVN_TEST_S3_ENDPOINT", "");
  if (endpoint.empty()) {
    state.SkipWithError("CVN_TEST_S3_ENDPOINT is not set");
    return std::nullopt;
  }
  cvn::artifact::S3Config cfg;
  cfg.Endpoint = endpoint;
  cfg.Bucket = Bucket();
  cfg.AccessKeyID = Env("CVN_TEST_S3_ACCESS_KEY_ID", "S3RVER");
  cfg.SecretAccessKey = Env("CVN_TEST_S3_SECRET_ACCESS_KEY", "S3RVER");
  return cfg;
}

void BM_S3Put1GiB(benchmark::State& state) {
  std::optional<cvn::artifact::S3Config> cfg = Config(state);
  if (!cfg) return;
  cvn::bench::Scratch& s = Files();
  auto store = cvn::artifact::NewS3Store(cvn::Context(), *cfg);
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  cvn::IgnoreError(
      cvn::artifact::S3StorePeer::ClientOf(**store).CreateBucket(cvn::Context(), cfg->Bucket),
      "the bucket may exist already; a real failure shows in the first put");
  cvn::bench::PutEachIteration(state, **store, s.source, kSize);
  state.counters["part_MiB"] =
      static_cast<double>(cvn::artifact::S3StorePeer::UploaderOf(**store).part_size()) / (1 << 20);
  state.counters["concurrency"] = cvn::artifact::S3StorePeer::UploaderOf(**store).concurrency();
}

// The upload alone (no metadata copy, no HEAD): what Put costs on the wire before s3rver copies
// the object onto itself to record the digest.
void BM_S3UploadOnly1GiB(benchmark::State& state) {
  std::optional<cvn::artifact::S3Config> cfg = Config(state);
  if (!cfg) return;
  cvn::bench::Scratch& s = Files();
  cfg->PartSize = state.range(0) << 20;
  cfg->Concurrency = state.range(1);
  auto store = cvn::artifact::NewS3Store(cvn::Context(), *cfg);
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  cvn::IgnoreError(
      cvn::artifact::S3StorePeer::ClientOf(**store).CreateBucket(cvn::Context(), cfg->Bucket),
      "the bucket may exist already; a real failure shows in the first put");
  for (auto _ : state) {
    auto reader = cvn::FileReader::Open(s.source);
    if (!reader) {
      state.SkipWithError(reader.error().Text().c_str());
      break;
    }
    cvn::Status st = cvn::artifact::S3StorePeer::UploaderOf(**store).Upload(
        cvn::Context(), cfg->Bucket, "upload-only/godot.bin", {}, **reader);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_CurlPut1GiB(benchmark::State& state) {
  const std::string endpoint = Env("CVN_TEST_S3_ENDPOINT", "");
  if (endpoint.empty()) {
    state.SkipWithError("CVN_TEST_S3_ENDPOINT is not set");
    return;
  }
  cvn::bench::Scratch& s = Files();
  const std::string user = Env("CVN_TEST_S3_ACCESS_KEY_ID", "S3RVER") + ":" +
                           Env("CVN_TEST_S3_SECRET_ACCESS_KEY", "S3RVER");
  for (auto _ : state) {
    // The bucket exists once BM_S3Put1GiB ran; create it anyway (an existing one is fine).
    for (const std::string& url :
         {endpoint + "/" + Bucket(), endpoint + "/" + Bucket() + "/curl/godot.bin"}) {
      cvn::ProcessOptions opts;
      opts.argv = {"curl",
                   "-sS",
                   "-f",
                   "-o",
                   "/dev/null",
                   "--aws-sigv4",
                   "aws:amz:us-east-1:s3",
                   "--user",
                   user,
                   "-H",
                   "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                   "-H",
                   "Expect:"};
      if (url.ends_with("godot.bin")) {
        opts.argv.insert(opts.argv.end(), {"-T", s.source, url});
      } else {
        opts.argv.insert(opts.argv.end(), {"-X", "PUT", url});
        state.PauseTiming();
      }
      opts.env = {"PATH=/usr/bin:/bin"};
      auto res = cvn::RunProcess(cvn::Context(), std::move(opts));
      if (!url.ends_with("godot.bin")) {
        state.ResumeTiming();
        continue;  // 409 when it exists
      }
      if (!res) state.SkipWithError(cvn::WrapProcessError(res.error(), "curl").Text().c_str());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_S3Put1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// Arguments: part size in MiB and concurrency (0: the store's defaults).
BENCHMARK(BM_S3UploadOnly1GiB)
    ->Args({0, 0})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_CurlPut1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
