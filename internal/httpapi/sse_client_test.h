// Test support: a raw-socket client of the API's event streams. It sends one request (GET, or
// HEAD for the head alone), reads the response head, and then the chunked body as it arrives, so
// a test sees the events, their timing and the end of the connection as a browser would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

namespace cvn::httpapi::testing {

class SSEClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to "ip:port" on loopback; `rcvbuf` > 0 shrinks the receive buffer first.
  explicit SSEClient(const std::string& addr, int rcvbuf = 0) {
    const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~SSEClient() { Close(); }
  SSEClient(const SSEClient&) = delete;
  SSEClient& operator=(const SSEClient&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends "GET <target>" with the extra header lines `headers` ("Name: value\r\n" each).
  void Get(std::string_view target, std::string_view headers = "") { Send("GET", target, headers); }
  // Sends "<method> <target>" with the extra header lines `headers`.
  void Send(std::string_view method, std::string_view target, std::string_view headers = "") {
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: test\r\n" + std::string(headers) + "\r\n";
    // A refused send shows as a missing reply, which the test reports.
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }

  // Reads until the response head is complete; its status, or 0 on time-out.
  int ReadHead(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    const auto deadline = Clock::now() + wait;
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return 0;
    }
    head = raw_.substr(0, end + 2);
    raw_.erase(0, end + 4);
    chunked_ = Lower(head).find("transfer-encoding: chunked") != std::string::npos;
    Dechunk();
    return std::stoi(head.substr(9, 3));
  }

  // The value of a response header, or "".
  std::string Header(std::string_view name) const {
    const std::string lower = Lower(head);
    const std::string key = "\r\n" + Lower(std::string(name)) + ": ";
    const std::size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }

  // Reads body bytes until `body` holds `needle`; false on time-out or close.
  bool WaitFor(std::string_view needle,
               std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    const auto deadline = Clock::now() + wait;
    while (body.find(needle) == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    return true;
  }
  // Reads until the server closes the connection; false when it is still open after `wait`.
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    const auto deadline = Clock::now() + wait;
    while (!closed) {
      if (!Fill(deadline) && !closed) return false;
    }
    return true;
  }
  // Reads for `wait` whatever comes.
  void ReadFor(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (Fill(deadline)) {
    }
  }

  std::string head;
  std::string body;  // de-chunked
  bool closed = false;
  bool ended = false;  // the terminating chunk arrived

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Reads once (waiting up to the deadline) and moves complete chunks into `body`.
  bool Fill(Clock::time_point deadline) {
    if (fd_ < 0 || closed) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    raw_.append(buf, static_cast<std::size_t>(n));
    if (head.empty()) return true;
    Dechunk();
    return true;
  }

  void Dechunk() {
    if (!chunked_) {
      body += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      const std::size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) return;
      body.append(raw_, eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
      if (size == 0) ended = true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool chunked_ = false;
  std::string raw_;
};

// Threads of this process now: what a test compares before and after streams that must hold none.
inline std::size_t ProcessThreads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

}  // namespace cvn::httpapi::testing
