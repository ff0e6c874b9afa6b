// Test support: a response writer that records what a handler answers, a request builder, and a
// logger that collects its lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpapi/transport.h"
#include "internal/logging/logger.h"

namespace cvn::httpapi::testing {

class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (code == 0) {
      code = status;
      sent_headers = headers_;
    }
  }
  Status Write(std::string_view data) override {
    if (code == 0) WriteHeader(200);
    body.append(data);
    return OkStatus();
  }
  Status Flush() override {
    ++flushes;
    return OkStatus();
  }
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  Result<std::shared_ptr<AsyncStream>> Detach() override { return ErrConnectionClosed; }

  // The status (200 when the handler wrote nothing at all).
  int StatusCode() const { return code == 0 ? 200 : code; }
  std::string Get(std::string_view name) const {
    return code == 0 ? headers_.Get(name) : sent_headers.Get(name);
  }

  int code = 0;
  Header sent_headers;  // the headers as they were when the status was written
  std::string body;
  int flushes = 0;

 private:
  Header headers_;
};

// A request for `target` ("/path?query") by `method`, as the server would hand it over.
inline Request NewRequest(std::string method, std::string_view target, std::string body = "") {
  Request r;
  r.Method = std::move(method);
  r.Target = std::string(target);
  const std::size_t q = target.find('?');
  r.RawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.RawQuery = std::string(target.substr(q + 1));
  auto path = PathUnescape(r.RawPath);
  r.Path = path ? *path : r.RawPath;
  r.RemoteAddr = "192.0.2.7:40000";
  r.Body = std::move(body);
  return r;
}

// Collects the lines of a logger at trace level. Thread-safe.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;

  logging::Logger Logger() {
    return logging::NewWithWriter(std::make_shared<logging::LevelVar>(logging::kLevelTrace),
                                  [this](std::string_view line) {
                                    std::lock_guard lock(mu);
                                    lines.emplace_back(line);
                                  });
  }
  // The number of lines that contain `needle`.
  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

}  // namespace cvn::httpapi::testing
