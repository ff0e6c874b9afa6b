// Test support: a small HTTP/1.1 server on 127.0.0.1 whose answers a test scripts, for the peer
// behaviours that no real service here produces on demand (an S3 server's reported checksums,
// refusals, 200 responses with an error body, failing parts, slow answers; a forge's API).
//
// Each connection is served on its own thread with keep-alive. Every request is recorded before
// the handler runs. A response may be delayed; the delay ends early when the fixture stops.
// Destroying the fixture wakes and joins every thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cvn::httpclient::testing {

struct FixtureRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string sni;  // the server name the client sent in its TLS handshake

  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string Query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
  bool HasQuery(const std::string& part) const {
    return ("&" + Query() + "&").find("&" + part) != std::string::npos;
  }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct FixtureResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  std::chrono::milliseconds delay{0};
};

// Serves TLS with this certificate and key (PEM files); with `client_ca`, clients must present a
// certificate that it signed.
struct FixtureTLS {
  std::string cert_file;
  std::string key_file;
  std::string client_ca = {};
};

class HttpFixture {
 public:
  using Handler = std::function<FixtureResponse(const FixtureRequest&)>;

  explicit HttpFixture(Handler handler, std::optional<FixtureTLS> tls = std::nullopt)
      : handler_(std::move(handler)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      ssl_.emplace(boost::asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(tls->cert_file);
      ssl_->use_private_key_file(tls->key_file, boost::asio::ssl::context::pem);
      if (!tls->client_ca.empty()) {
        ssl_->load_verify_file(tls->client_ca);
        ssl_->set_verify_mode(boost::asio::ssl::verify_peer |
                              boost::asio::ssl::verify_fail_if_no_peer_cert);
      }
    }
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~HttpFixture() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(conn_threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  std::string Endpoint() const {
    return (ssl_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
  }
  unsigned short Port() const { return port_; }

  std::vector<FixtureRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Recorded requests with this method whose target contains `fragment`.
  int Count(const std::string& method, const std::string& fragment = "") {
    int n = 0;
    for (const FixtureRequest& r : Requests()) {
      if (r.method == method && r.target.find(fragment) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      std::lock_guard lock(mu_);
      if (ec || stopping_) return;
      open_fds_.push_back(sock.native_handle());
      conn_threads_.emplace_back(
          [this, s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(sock))] {
            ServeConnection(*s);
            // Forget the descriptor before closing it, so that the destructor never shuts down
            // a number that the process has meanwhile given to another socket.
            std::lock_guard lock(mu_);
            std::erase(open_fds_, s->native_handle());
            boost::system::error_code ignored;
            s->close(ignored);
          });
    }
  }

  void ServeConnection(boost::asio::ip::tcp::socket& sock) {
    if (!ssl_) {
      Serve(sock, "");
      return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(sock, *ssl_);
    boost::system::error_code ec;
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    Serve(tls, sni != nullptr ? sni : "");
  }

  template <typename Stream>
  void Serve(Stream& sock, const std::string& sni) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ull << 30);
      boost::system::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec) return;
      const auto& msg = parser.get();
      FixtureRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        req.headers[name] = std::string(f.value());
      }
      req.body = msg.body();
      req.sni = sni;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      FixtureResponse resp = handler_(req);
      if (resp.delay.count() > 0) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, resp.delay, [this] { return stopping_; })) return;
      }
      http::response<http::string_body> out{static_cast<http::status>(resp.status), 11};
      bool has_length = false;
      for (const auto& [k, v] : resp.headers) {
        out.set(k, v);
        if (k == "Content-Length") has_length = true;
      }
      out.body() = resp.body;
      if (req.method == "HEAD") {
        if (!has_length) out.content_length(0);
        http::response_serializer<http::string_body> sr(out);
        sr.split(true);
        http::write_header(sock, sr, ec);
      } else {
        out.prepare_payload();
        http::write(sock, out, ec);
      }
      if (ec) return;
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> ssl_;
  unsigned short port_ = 0;
  std::thread accept_thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                  // protected by mu_
  std::vector<int> open_fds_;              // protected by mu_
  std::vector<std::thread> conn_threads_;  // protected by mu_
  std::vector<FixtureRequest> requests_;   // protected by mu_
};

}  // namespace cvn::httpclient::testing
