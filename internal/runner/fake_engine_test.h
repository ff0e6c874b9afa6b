// A scripted Docker Engine for tests: an HTTP/1.1 server on a Unix socket inside the test
// process that records every request and answers from handlers the test installs.
//
// Handlers are matched by method and by the path without its "/v<version>" prefix, with
// fnmatch patterns ("*" also matches "/"); the most recently installed match wins. A reply is
// either whole (Content-Length) or streamed (chunked): its chunks go out one by one, it may be
// held open until a condition holds or the client goes away, and it may be cut off without its
// last chunk, as a broken connection would.
//
// Installed by default, a well-behaved engine: ping with Api-Version (api_version), version,
// image present, no leftover container, create (ids "c1", "c2", ...), start, logs (log_frames),
// wait (exit_code), archive (tar), remove, and volume create (a local volume whose mount point is
// /var/lib/docker/volumes/<name>/_data).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/job/runner.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::runner::testing {

// Captures a build's output.
class StringOutput final : public job::Output {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// One frame of the engine's multiplexed log stream.
inline std::string Frame(int stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  f.append(payload);
  return f;
}

// A tar stream in the engine's copy-out form, built with libarchive (pax format, so long names
// get pax headers).
class TarBuilder {
 public:
  TarBuilder& Dir(std::string path) { return Add(std::move(path), AE_IFDIR, "", ""); }
  TarBuilder& File(std::string path, std::string content) {
    return Add(std::move(path), AE_IFREG, std::move(content), "");
  }
  TarBuilder& Symlink(std::string path, std::string target) {
    return Add(std::move(path), AE_IFLNK, "", std::move(target));
  }
  TarBuilder& Hardlink(std::string path, std::string target) {
    entries_.push_back({std::move(path), AE_IFREG, "", "", std::move(target)});
    return *this;
  }

  std::string Build() const {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open(a, &out, nullptr, &TarBuilder::Write, nullptr);
    for (const Entry& e : entries_) {
      struct archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.path.c_str());
      archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
      archive_entry_set_mtime(entry, 1700000000, 0);
      if (!e.hardlink.empty()) {
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.hardlink.c_str());
        archive_entry_set_size(entry, 0);
      } else {
        archive_entry_set_filetype(entry, e.type);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.target.c_str());
        archive_entry_set_size(entry,
                               e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
      }
      archive_write_header(a, entry);
      if (e.type == AE_IFREG && e.hardlink.empty() && !e.content.empty()) {
        archive_write_data(a, e.content.data(), e.content.size());
      }
      archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }

 private:
  struct Entry {
    std::string path;
    unsigned type;
    std::string content;
    std::string target;
    std::string hardlink;
  };
  TarBuilder& Add(std::string path, unsigned type, std::string content, std::string target) {
    entries_.push_back({std::move(path), type, std::move(content), std::move(target), ""});
    return *this;
  }
  static la_ssize_t Write(struct archive*, void* data, const void* buf, size_t n) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  std::vector<Entry> entries_;
};

class FakeEngine {
 public:
  struct Request {
    std::string method;
    std::string path;                            // without the version prefix and the query
    std::string version;                         // "1.41", or empty for an unversioned path
    std::string query;                           // raw, without "?"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string Line() const { return method + " " + path; }
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool stream = false;
    std::vector<std::string> chunks;  // streamed replies
    bool cut = false;                 // drop the connection instead of ending the stream
    // Held before the reply ends (streams: after the chunks) until it returns true or the client
    // goes away (then nothing more is sent).
    std::function<bool()> hold_until;
  };
  using Handler = std::function<Reply(const Request&)>;

  // Settings of the default engine; change them before the requests that read them.
  std::atomic<int> exit_code{0};
  std::string api_version = "1.41";
  std::string log_frames;
  std::string tar;

  FakeEngine() {
    socket_path_ = dir_ + "/docker.sock";
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    InstallDefaults();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeEngine() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : conn_threads_) t.join();
  }

  std::string Host() const { return "unix://" + socket_path_; }

  void Handle(std::string method, std::string pattern, Handler handler) {
    std::lock_guard lock(mu_);
    routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "METHOD path" of every request after the start-up ping, in arrival order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const Request& r : Requests()) {
      if (r.path != "/_ping") out.push_back(r.Line());
    }
    return out;
  }
  // The requests matching method and path pattern.
  std::vector<Request> Find(std::string_view method, const std::string& pattern) const {
    std::vector<Request> out;
    for (const Request& r : Requests()) {
      if (r.method == method && fnmatch(pattern.c_str(), r.path.c_str(), 0) == 0) out.push_back(r);
    }
    return out;
  }

  static Reply Json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply Message(int status, std::string_view message) {
    return Json(status, fmt::format("{{\"message\":\"{}\"}}", message));
  }

  // Whether a container removal for `id` has come in.
  bool Removed(std::string_view id) const {
    return !Find("DELETE", "/containers/" + std::string(id)).empty();
  }

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };

  void InstallDefaults() {
    Handle("HEAD", "/_ping", [this](const Request&) {
      Reply r = Json(200, "OK");
      r.headers.emplace_back("Api-Version", api_version);
      return r;
    });
    Handle("GET", "/_ping", [this](const Request&) {
      Reply r = Json(200, "OK");
      r.headers.emplace_back("Api-Version", api_version);
      return r;
    });
    Handle("GET", "/version", [](const Request&) {
      return Json(200, R"({"Version":"20.10.24+fake","ApiVersion":"1.41"})");
    });
    Handle("GET", "/images/*/json",
           [](const Request&) { return Json(200, R"({"Id":"sha256:1"})"); });
    Handle("GET", "/containers/*/json", [](const Request& req) {
      return Message(404, "No such container: " + req.path.substr(12, req.path.size() - 17));
    });
    Handle("POST", "/containers/create", [this](const Request&) {
      return Json(201, fmt::format(R"({{"Id":"c{}","Warnings":[]}})", ++next_id_));
    });
    Handle("POST", "/containers/*/start", [](const Request&) { return Json(204, ""); });
    Handle("GET", "/containers/*/logs", [this](const Request&) {
      Reply r;
      r.stream = true;
      if (!log_frames.empty()) r.chunks.push_back(log_frames);
      return r;
    });
    Handle("POST", "/containers/*/wait", [this](const Request&) {
      return Json(200, fmt::format(R"({{"StatusCode":{},"Error":null}})", exit_code.load()));
    });
    Handle("GET", "/containers/*/archive", [this](const Request&) {
      Reply r;
      r.stream = true;
      r.headers.emplace_back("Content-Type", "application/x-tar");
      r.chunks.push_back(tar);
      return r;
    });
    Handle("DELETE", "/containers/*", [](const Request&) { return Json(204, ""); });
    Handle("POST", "/volumes/create", [](const Request& req) {
      const std::string name = nlohmann::json::parse(req.body).value("Name", "");
      return Json(201, fmt::format(R"({{"Name":"{0}","Driver":"local",)"
                                   R"("Mountpoint":"/var/lib/docker/volumes/{0}/_data"}})",
                                   name));
    });
  }

  void AcceptLoop() {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      conn_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether the peer has gone (closed or reset), without consuming data.
  static bool PeerGone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Waits for the hold to end; false when the client went away first.
  bool Hold(int fd, const std::function<bool()>& until) {
    while (!until()) {
      if (stopping_ || PeerGone(fd)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  Handler Lookup(const Request& req) {
    std::lock_guard lock(mu_);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == req.method && fnmatch(it->pattern.c_str(), req.path.c_str(), 0) == 0) {
        return it->handler;
      }
    }
    return nullptr;
  }

  static std::string StatusText(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 201:
        return "Created";
      case 204:
        return "No Content";
      case 304:
        return "Not Modified";
      case 404:
        return "Not Found";
      case 409:
        return "Conflict";
      default:
        return "Status";
    }
  }

  void Serve(int fd) {
    std::string buf;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[8192];
        const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return Finish(fd);
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      Request req;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = line.find(' ', sp1 + 1);
      req.method = line.substr(0, sp1);
      std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      if (const std::size_t q = target.find('?'); q != std::string::npos) {
        req.query = target.substr(q + 1);
        target.resize(q);
      }
      if (target.starts_with("/v") && target.size() > 2 &&
          std::isdigit(static_cast<unsigned char>(target[2]))) {
        const std::size_t slash = target.find('/', 1);
        req.version = target.substr(2, slash - 2);
        target.erase(0, slash);
      }
      req.path = target;
      std::size_t pos = line_end;
      while (pos != std::string::npos && pos < head.size()) {
        const std::size_t next = head.find("\r\n", pos + 2);
        std::string h =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        if (const std::size_t colon = h.find(':'); colon != std::string::npos) {
          std::string name = h.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = h.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers[name] = value;
        }
        pos = next;
      }
      std::size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        length = std::stoul(it->second);
      }
      while (buf.size() < length) {
        char tmp[8192];
        const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return Finish(fd);
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      Handler handler = Lookup(req);
      Reply reply = handler ? handler(req) : Message(404, "page not found");
      if (!Respond(fd, req, reply)) return Finish(fd);
    }
  }

  bool Respond(int fd, const Request& req, const Reply& reply) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, StatusText(reply.status));
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      head += fmt::format("{}: {}\r\n", k, v);
      if (k == "Content-Type") has_type = true;
    }
    if (!has_type) head += "Content-Type: application/json\r\n";
    if (!reply.stream) {
      if (reply.hold_until && !Hold(fd, reply.hold_until)) return false;
      const bool no_body = req.method == "HEAD" || reply.status == 204 || reply.status == 304;
      head += fmt::format("Content-Length: {}\r\n\r\n",
                          no_body && reply.status != 200 ? 0 : reply.body.size());
      if (!WriteAll(fd, head)) return false;
      if (req.method == "HEAD" || no_body) return true;
      return WriteAll(fd, reply.body);
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!WriteAll(fd, head)) return false;
    for (const std::string& c : reply.chunks) {
      if (c.empty()) continue;
      if (!WriteAll(fd, fmt::format("{:x}\r\n", c.size())) || !WriteAll(fd, c) ||
          !WriteAll(fd, "\r\n")) {
        return false;
      }
    }
    if (reply.hold_until && !Hold(fd, reply.hold_until)) return false;
    if (reply.cut) return false;
    return WriteAll(fd, "0\r\n\r\n");
  }

  void Finish(int fd) {
    shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu_);
    std::erase(conn_fds_, fd);
    close(fd);
  }

  testsupport::TempDir tmp_dir_{"cvn-fake-engine"};
  std::string dir_ = tmp_dir_.path();
  std::string socket_path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> next_id_{0};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::vector<Route> routes_;              // protected by mu_
  std::vector<Request> requests_;          // protected by mu_
  std::vector<int> conn_fds_;              // protected by mu_
  std::vector<std::thread> conn_threads_;  // protected by mu_ (joined after the accept loop ends)
};

}  // namespace cvn::runner::testing
