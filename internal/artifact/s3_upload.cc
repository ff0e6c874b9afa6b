#include "internal/artifact/s3_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/sync.h"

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

namespace {

// The checksums of one request body: hex for the signed payload hash, base64 for the
// x-amz-checksum-sha256 header.
struct BodySum {
  std::string hex;
  std::string base64;
};

BodySum SumOf(std::string_view body) {
  const auto sum = Sha256Sum(body);
  const std::string raw(reinterpret_cast<const char*>(sum.data()), sum.size());
  return {HexEncode(raw), Base64Encode(raw)};
}

// One multipart upload after its creation. The caller's thread reads the body into part buffers
// and hands them to `concurrency` senders through `parts_`; a sender hands each sent buffer back
// through `spare_` for the next part. The first failure closes `spare_`, which stops the reading;
// the senders skip the parts still queued but finish the ones in flight.
class MultipartUpload {
 public:
  MultipartUpload(const S3Client& client, const Context& ctx, std::string_view bucket,
                  std::string_view key, std::string upload_id, std::size_t part_size,
                  int concurrency)
      : client_(client),
        ctx_(ctx),
        bucket_(bucket),
        key_(key),
        upload_id_(std::move(upload_id)),
        part_size_(part_size),
        concurrency_(concurrency),
        parts_(static_cast<std::size_t>(concurrency)),
        spare_(static_cast<std::size_t>(concurrency)),
        sent_(static_cast<std::size_t>(concurrency)) {}

  // Sends `first` (already read, with its look-ahead byte in `carry`) and the rest of `body`,
  // then completes the upload, or aborts it after any failure.
  Status Run(Reader& body, PartBuffer first, std::optional<char> carry) {
    StartSenders();
    ReadParts(body, std::move(first), carry);
    WaitForSenders();
    return Finish();
  }

 private:
  struct Part {
    int number;
    PartBuffer buf;
  };

  void StartSenders() {
    senders_.reserve(static_cast<std::size_t>(concurrency_));
    done_.Add(concurrency_);
    for (int i = 0; i < concurrency_; ++i) {
      senders_.emplace_back([this, i] {
        SendParts(sent_[static_cast<std::size_t>(i)]);
        done_.Done();
      });
    }
  }

  // One sender: uploads queued parts until the queue is closed and drained. The queue is not
  // bounded by the context: a part already read is either sent or skipped after a failure.
  void SendParts(std::vector<CompletedPart>& sent) {
    for (;;) {
      Result<std::optional<Part>> next = parts_.Receive(Context::Background());
      if (!next || !*next) return;
      Part& part = **next;
      if (failure_.Get().has_value()) {  // nothing failed yet
        const BodySum sum = SumOf(part.buf.view());
        Result<std::string> etag = client_.UploadPart(ctx_, bucket_, key_, upload_id_, part.number,
                                                      part.buf.view(), sum.hex, sum.base64);
        if (etag) {
          sent.push_back({part.number, std::move(*etag), sum.base64});
        } else {
          Fail(etag.error());
        }
      }
      spare_.TrySend(std::move(part.buf));  // dropped once the reading has stopped
    }
  }

  // The caller's thread: queues `first`, then reads and queues the following parts into free
  // buffers until the body ends or something fails. At most `concurrency_` buffers exist.
  void ReadParts(Reader& body, PartBuffer first, std::optional<char> carry) {
    int number = 1;
    int buffers = 1;
    PartBuffer current = std::move(first);
    bool eof = false;
    for (;;) {
      if (Status st = parts_.Send(Context::Background(), Part{number, std::move(current)}); !st) {
        Fail(st.error());
        break;
      }
      if (eof) break;
      if (++number > kMaxUploadParts) {
        Fail(Error(fmt::format("exceeded the limit of {} parts of {} bytes", kMaxUploadParts,
                               part_size_)));
        break;
      }
      std::optional<PartBuffer> free = NextBuffer(buffers);
      if (!free) break;
      current = std::move(*free);
      if (Status st = Fill(body, part_size_, current, carry, &eof); !st) {
        Fail(st.error());
        break;
      }
    }
    parts_.Close();
  }

  // A buffer for the next part: a sent one, or a new one while fewer than `concurrency_` exist,
  // or else the next one a sender gives back. Nullopt once the upload has failed or the context
  // has ended.
  std::optional<PartBuffer> NextBuffer(int& buffers) {
    if (!failure_.Get().has_value() || ctx_.Done()) return std::nullopt;
    if (std::optional<PartBuffer> buf = spare_.TryReceive()) return buf;
    if (buffers < concurrency_) {
      ++buffers;
      return PartBuffer{};
    }
    Result<std::optional<PartBuffer>> buf = spare_.Receive(ctx_);
    if (!buf || !failure_.Get().has_value()) return std::nullopt;
    return std::move(*buf);
  }

  void Fail(Error err) {
    failure_.Set(std::move(err));
    spare_.Close();
  }

  void WaitForSenders() {
    done_.Wait();
    senders_.clear();  // joins
  }

  // Completes the upload when every part went up and the context still runs; otherwise aborts
  // it and returns the first failure.
  Status Finish() {
    Status st = failure_.Get();
    if (st) st = ctx_.Err();
    if (st) st = client_.CompleteMultipartUpload(ctx_, bucket_, key_, upload_id_, SentParts());
    if (st) return OkStatus();
    // Nothing of a failed upload may stay behind.
    auto [actx, acancel] = WithTimeout(WithoutCancel(ctx_), kAbortTimeout);
    IgnoreError(client_.AbortMultipartUpload(actx, bucket_, key_, upload_id_),
                "the upload's failure is what the caller needs, and the bucket's lifecycle rules "
                "are the backstop");
    return st;
  }

  // Every sender's parts, by part number.
  std::vector<CompletedPart> SentParts() {
    std::vector<CompletedPart> all;
    for (std::vector<CompletedPart>& sent : sent_) {
      all.insert(all.end(), std::make_move_iterator(sent.begin()),
                 std::make_move_iterator(sent.end()));
    }
    std::sort(all.begin(), all.end(), [](const CompletedPart& a, const CompletedPart& b) {
      return a.PartNumber < b.PartNumber;
    });
    return all;
  }

  // Constant after construction.
  const S3Client& client_;
  const Context& ctx_;
  const std::string_view bucket_;
  const std::string_view key_;
  const std::string upload_id_;
  const std::size_t part_size_;
  const int concurrency_;

  Channel<Part> parts_;        // read parts waiting for a sender; closed after the last
  Channel<PartBuffer> spare_;  // sent parts' buffers; closed by the first failure
  FirstError failure_;         // the first failure; later ones are dropped
  std::vector<std::vector<CompletedPart>> sent_;  // one list per sender, written only by it
  WaitGroup done_;                                // the senders still running
  std::vector<std::jthread> senders_;
};

}  // namespace

Status Uploader::Upload(const Context& ctx, std::string_view bucket, std::string_view key,
                        const HttpHeaders& headers, Reader& body) const {
  const auto part_size = static_cast<std::size_t>(part_size_);
  PartBuffer first;
  std::optional<char> carry;
  bool eof = false;
  CVN_RETURN_IF_ERROR(Fill(body, part_size, first, carry, &eof));
  if (eof) return PutWhole(ctx, bucket, key, headers, first.view());

  CVN_ASSIGN_OR_RETURN(
      std::string upload_id,
      client_->CreateMultipartUpload(ctx, bucket, key,
                                     With(headers, {{"x-amz-checksum-algorithm", "SHA256"}})));
  MultipartUpload upload(*client_, ctx, bucket, key, std::move(upload_id), part_size, concurrency_);
  return upload.Run(body, std::move(first), carry);
}

Status Uploader::PutWhole(const Context& ctx, std::string_view bucket, std::string_view key,
                          const HttpHeaders& headers, std::string_view data) const {
  const BodySum sum = SumOf(data);
  CVN_RETURN_IF_ERROR(client_->PutObject(
      ctx, bucket, key, data, sum.hex,
      With(headers,
           {{"x-amz-checksum-sha256", sum.base64}, {"x-amz-sdk-checksum-algorithm", "SHA256"}})));
  return OkStatus();
}

}  // namespace cvn::artifact
