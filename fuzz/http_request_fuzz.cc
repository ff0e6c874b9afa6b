// HTTP requests as the API's route table and front end see them: any method, target, Range and
// Authorization header and body.
//
// Input: the method, the target, the Range value and the Authorization value, each ended by a
// line feed; the rest is the body.
//
// Properties: every request gets exactly one answer with a status in 100..599; a partial answer
// (206) carries exactly the bytes its Content-Range names; JSON answers end with one line feed;
// a bearer token, when found, is non-empty and has no surrounding white space; path values
// hold one decoded segment each.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/static.h"

using cvn::fuzz::Check;
using cvn::fuzz::Exercise;
namespace httpapi = cvn::httpapi;

namespace {

std::string_view Line(std::string_view* rest) {
  const std::size_t nl = rest->find('\n');
  const std::string_view line = rest->substr(0, nl);
  rest->remove_prefix(nl == std::string_view::npos ? rest->size() : nl + 1);
  return line;
}

const httpapi::HandlerFunc& Root() {
  static const httpapi::Server server = [] {
    httpapi::Server s;
    // Every refusal would log a line; the harness reads answers, not logs.
    s.Log = cvn::logging::New(std::make_shared<cvn::logging::LevelVar>(1000));
    return s;
  }();
  static const httpapi::HandlerFunc handler = [] {
    httpapi::RouteBindings b = server.Bindings();
    b.handlers["StaticHandler"] = httpapi::StaticHandlerFor(
        {{"index.html", "<html></html>"}, {"_app/a.js", "0123456789abcdef"}});
    return server.HandlerWith(b).value();
  }();
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view method = Line(&rest);
  const std::string_view target = Line(&rest);
  const std::string_view range = Line(&rest);
  const std::string_view auth = Line(&rest);

  httpapi::Request r = httpapi::testing::NewRequest(std::string(method), target, std::string(rest));
  if (!target.starts_with('/')) return 0;  // the server refuses other targets before routing
  if (!range.empty()) r.Headers.Add("Range", std::string(range));
  if (!auth.empty()) r.Headers.Add("Authorization", std::string(auth));

  if (auto token = httpapi::bearerToken(r)) {
    Check(!token->empty(), "empty bearer token");
    Check(token->front() != ' ' && token->back() != ' ', "bearer token not trimmed");
  }
  Exercise(httpapi::clientIP(r));
  Exercise(r.Query());

  httpapi::testing::ResponseRecorder w;
  Root()(w, r);
  const int status = w.StatusCode();
  Check(status >= 100 && status <= 599, "status out of range");
  for (const auto& [name, value] : r.PathValues) {
    Check(!value.empty(), "empty path value");
  }
  if (status == 206) {
    const std::string cr = w.Get("Content-Range");
    std::size_t first = 0, last = 0, total = 0;
    Check(std::sscanf(cr.c_str(), "bytes %zu-%zu/%zu", &first, &last, &total) == 3,
          "206 without a Content-Range");
    Check(first <= last && last < total && w.body.size() == last - first + 1,
          "206 body does not match its Content-Range");
  }
  if (w.Get("Content-Type").starts_with("application/json")) {
    Check(!w.body.empty() && w.body.back() == '\n', "JSON answer without its line feed");
  }
  return 0;
}
