// statusRecorder: the response writer of one request as request logging sees it. It records the
// status (200 until a handler says otherwise) and passes everything else through, Flush and
// Detach included, so that event streams and write deadlines work through it; Unwrap gives the
// writer it wraps. Used by one request's thread only.
#pragma once

#include "internal/httpapi/transport.h"

namespace cvn::httpapi {

class statusRecorder : public ResponseWriter {
 public:
  explicit statusRecorder(ResponseWriter& w) : w_(w) {}

  int status() const { return status_; }

  Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    if (!wrote_header_) {
      wrote_header_ = true;
      status_ = status;
    }
    w_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    wrote_header_ = true;
    return w_.Write(data);
  }
  Status Flush() override { return w_.Flush(); }
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> d) override {
    w_.SetWriteDeadline(d);
  }
  Result<std::shared_ptr<AsyncStream>> Detach() override { return w_.Detach(); }
  ResponseWriter* Unwrap() override { return &w_; }

 private:
  ResponseWriter& w_;
  int status_ = 200;
  bool wrote_header_ = false;
};

}  // namespace cvn::httpapi
