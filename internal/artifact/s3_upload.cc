#include "internal/artifact/s3_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"

namespace cvn::artifact {

namespace {

constexpr std::size_t kMinBufferStep = 64 << 10;
constexpr auto kAbortTimeout = std::chrono::seconds(30);

// A part's bytes; the storage grows as the part fills and is kept when the buffer is reused.
// realloc lets large blocks grow in place (mremap) instead of being copied and faulted in again.
struct PartBuffer {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data;
  std::size_t cap = 0;
  std::size_t len = 0;

  std::string_view view() const { return {data.get(), len}; }

  void Grow(std::size_t limit) {
    const std::size_t want = std::min(limit, std::max(kMinBufferStep, cap * 2));
    char* bigger = static_cast<char*>(std::realloc(data.get(), want));
    if (bigger == nullptr) throw std::bad_alloc();
    data.release();
    data.reset(bigger);
    cap = want;
  }
};

// Fills `buf` with up to `part_size` bytes (starting with a carried byte, if any). When the part
// is full, one more byte is read ahead to learn whether the body ends here: it becomes the next
// part's carried byte, or `*eof` is set.
Status Fill(Reader& body, std::size_t part_size, PartBuffer& buf, std::optional<char>& carry,
            bool* eof) {
  buf.len = 0;
  *eof = false;
  if (carry) {
    if (buf.cap == 0) buf.Grow(part_size);
    buf.data.get()[0] = *carry;
    buf.len = 1;
    carry.reset();
  }
  while (buf.len < part_size) {
    if (buf.len == buf.cap) buf.Grow(part_size);
    CVN_ASSIGN_OR_RETURN(std::size_t n,
                         body.Read(std::span<char>(buf.data.get() + buf.len, buf.cap - buf.len)));
    if (n == 0) {
      *eof = true;
      return OkStatus();
    }
    buf.len += n;
  }
  char next;
  CVN_ASSIGN_OR_RETURN(std::size_t n, body.Read(std::span<char>(&next, 1)));
  if (n == 0) {
    *eof = true;
  } else {
    carry = next;
  }
  return OkStatus();
}

HttpHeaders With(HttpHeaders headers,
                 std::initializer_list<std::pair<std::string, std::string>> more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

}  // namespace

Uploader::Uploader(std::shared_ptr<const S3Client> client, std::int64_t part_size,
                   std::int64_t concurrency)
    : client_(std::move(client)),
      part_size_(part_size > 0 ? part_size : kDefaultPartSize),
      concurrency_(concurrency > 0 ? static_cast<int>(std::min<std::int64_t>(concurrency, 64))
                                   : kDefaultConcurrency) {}

Status Uploader::Upload(const Context& ctx, std::string_view bucket, std::string_view key,
                        const HttpHeaders& headers, Reader& body) const {
  const auto part_size = static_cast<std::size_t>(part_size_);
  PartBuffer first;
  std::optional<char> carry;
  bool eof = false;
  CVN_RETURN_IF_ERROR(Fill(body, part_size, first, carry, &eof));

  if (eof) {
    const auto sum = Sha256Sum(first.view());
    const std::string raw(reinterpret_cast<const char*>(sum.data()), sum.size());
    CVN_RETURN_IF_ERROR(
        client_->PutObject(ctx, bucket, key, first.view(), HexEncode(raw),
                           With(headers, {{"x-amz-checksum-sha256", Base64Encode(raw)},
                                          {"x-amz-sdk-checksum-algorithm", "SHA256"}})));
    return OkStatus();
  }

  CVN_ASSIGN_OR_RETURN(
      const std::string upload_id,
      client_->CreateMultipartUpload(ctx, bucket, key,
                                     With(headers, {{"x-amz-checksum-algorithm", "SHA256"}})));

  struct Job {
    int number;
    PartBuffer buf;
  };
  std::mutex mu;
  std::condition_variable cv;
  // Protected by mu:
  std::deque<Job> queue;          // filled parts waiting for a worker
  std::vector<PartBuffer> spare;  // sent parts whose buffers may be refilled
  std::vector<CompletedPart> done;
  std::optional<Error> failure;  // the first failure; later ones are dropped
  bool closed = false;           // no more parts will be queued

  // A failure stops the reading and the sending of further parts, but parts already in flight
  // are let finish: a part cut off mid-request may still land at the store after the abort and
  // keep the upload's storage alive.
  auto fail = [&](Error e) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(e);
    cv.notify_all();
  };
  CancelCallback wake = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });

  auto worker = [&] {
    for (;;) {
      Job job{0, {}};
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || closed; });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
        if (failure) {
          spare.push_back(std::move(job.buf));
          cv.notify_all();
          continue;
        }
      }
      const auto sum = Sha256Sum(job.buf.view());
      const std::string raw(reinterpret_cast<const char*>(sum.data()), sum.size());
      const std::string checksum = Base64Encode(raw);
      Result<std::string> etag = client_->UploadPart(ctx, bucket, key, upload_id, job.number,
                                                     job.buf.view(), HexEncode(raw), checksum);
      std::lock_guard lock(mu);
      if (etag) {
        done.push_back({job.number, std::move(*etag), checksum});
      } else if (!failure) {
        failure = etag.error();
      }
      spare.push_back(std::move(job.buf));
      cv.notify_all();
    }
  };
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<std::size_t>(concurrency_));
  for (int i = 0; i < concurrency_; ++i) workers.emplace_back(worker);

  // The caller's thread reads parts and queues them.
  int number = 1;
  int buffers = 1;
  PartBuffer current = std::move(first);
  for (;;) {
    {
      std::lock_guard lock(mu);
      queue.push_back({number, std::move(current)});
      cv.notify_all();
    }
    if (eof) break;
    if (++number > kMaxUploadParts) {
      fail(Error(
          fmt::format("exceeded the limit of {} parts of {} bytes", kMaxUploadParts, part_size_)));
      break;
    }
    {
      std::unique_lock lock(mu);
      if (spare.empty() && buffers < concurrency_) {
        ++buffers;
        current = PartBuffer{};
      } else {
        cv.wait(lock, [&] { return !spare.empty() || failure || ctx.Done(); });
        if (failure || ctx.Done()) break;
        current = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (Status st = Fill(body, part_size, current, carry, &eof); !st) {
      fail(st.error());
      break;
    }
  }
  {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  for (std::jthread& w : workers) w.join();
  wake.Stop();

  std::optional<Error> err = failure;
  if (!err) err = ctx.Err();
  if (!err) {
    std::sort(done.begin(), done.end(), [](const CompletedPart& a, const CompletedPart& b) {
      return a.PartNumber < b.PartNumber;
    });
    Status st = client_->CompleteMultipartUpload(ctx, bucket, key, upload_id, done);
    if (st) return OkStatus();
    err = st.error();
  }
  // Nothing of a failed upload may stay behind. The abort's own failure is not reported: the
  // upload's failure is what the caller needs, and the bucket's lifecycle rules are the backstop.
  auto [actx, acancel] = WithTimeout(WithoutCancel(ctx), kAbortTimeout);
  IgnoreError(client_->AbortMultipartUpload(actx, bucket, key, upload_id));
  acancel();
  return *err;
}

}  // namespace cvn::artifact
