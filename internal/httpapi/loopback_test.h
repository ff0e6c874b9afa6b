// Test support: a handler served by the real HTTP server on loopback, and a small libcurl client
// that sees each answer as a client does (status, header fields, body).
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpserver/server.h"

namespace cvn::httpapi::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;

  // The header's value, or "" when it is absent.
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request to `url` with libcurl; redirects are not followed. A transport failure, or no whole
// answer within `timeout`, fails the test and gives status 0.
inline Reply Fetch(const std::string& method, const std::string& url, const Fields& fields = {},
                   const std::string& body = "",
                   std::chrono::seconds timeout = std::chrono::seconds(30)) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [name, value] : fields) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // A body is sent as is, without curl's form content type.
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  using Sink = std::string;
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char* p, std::size_t size, std::size_t n, void* out) -> std::size_t {
        static_cast<Sink*>(out)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION,
      +[](char* p, std::size_t size, std::size_t n, void* out) -> std::size_t {
        std::string line(p, size * n);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.erase(0, 1);
          }
          while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
          (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
        }
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  const CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  reply.status = rc == CURLE_OK ? static_cast<int>(status) : 0;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// `handler` served on a loopback port until destruction.
class Loopback {
 public:
  explicit Loopback(httpserver::HandlerFunc handler, std::size_t max_body = 1 << 20) {
    httpserver::HttpServerOptions options;
    options.addr = "127.0.0.1:0";
    options.max_body = max_body;
    options.io_threads = 2;
    auto started = httpserver::HttpServer::Start(std::move(options), std::move(handler), Context());
    EXPECT_TRUE(started) << started.error().Text();
    if (started) server_ = std::move(*started);
  }
  ~Loopback() {
    if (server_) {
      IgnoreError(server_->Shutdown(std::chrono::seconds(5)),
                  "a test that cares about draining checks it itself");
    }
  }

  bool ok() const { return server_ != nullptr; }
  // "http://127.0.0.1:<port>"
  std::string Base() const { return "http://" + server_->Addr(); }
  Reply Call(const std::string& method, const std::string& path, const Fields& fields = {},
             const std::string& body = "",
             std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    return Fetch(method, Base() + path, fields, body, timeout);
  }

 private:
  std::unique_ptr<httpserver::HttpServer> server_;
};

}  // namespace cvn::httpapi::testing
