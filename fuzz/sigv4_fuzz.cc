// SigV4 signing of S3 requests whose keys, query parameters and headers are arbitrary bytes.
//
// The input is a list of fields separated by NUL: method, host, path, region, service, access
// key id, secret key, session token, then name/value pairs, query parameters first and headers
// after an empty name. Properties: the signature does not depend on the order of query
// parameters or of headers with distinct names, nor on the case of header names; encoded paths
// and query parts decode back to the bytes given; a presigned query carries every parameter and
// ends with the signature.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "internal/artifact/sigv4.h"
#include "internal/base/url.h"

using cvn::fuzz::Check;
namespace sigv4 = cvn::artifact::sigv4;

namespace {

std::string Authorization(const sigv4::Params& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "Authorization") return value;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cvn::fuzz::Input in(data, size);
  const auto seconds = static_cast<std::int64_t>(in.U16()) * 86400 + in.U16();
  const cvn::Time now = cvn::Time(std::chrono::seconds(seconds));
  sigv4::Request req;
  req.method = in.Until('\0');
  req.host = in.Until('\0');
  req.path = in.Until('\0');
  const std::string region(in.Until('\0'));
  const std::string service(in.Until('\0'));
  sigv4::Credentials creds;
  creds.AccessKeyID = in.Until('\0');
  creds.SecretAccessKey = in.Until('\0');
  creds.SessionToken = in.Until('\0');
  req.payload_hash = std::string(sigv4::kEmptyPayloadHash);
  bool headers = false;
  while (!in.empty()) {
    std::string name(in.Until('\0'));
    std::string value(in.Until('\0'));
    if (name.empty() && !headers) {
      headers = true;
      continue;
    }
    (headers ? req.headers : req.query).emplace_back(std::move(name), std::move(value));
  }

  const sigv4::Params signed_headers = sigv4::SignHeaders(req, creds, region, service, now);
  const std::string auth = Authorization(signed_headers);
  Check(auth.starts_with("AWS4-HMAC-SHA256 Credential="), "no authorization header");

  sigv4::Request shuffled = req;
  std::reverse(shuffled.query.begin(), shuffled.query.end());
  std::set<std::string> names;
  bool distinct = true;
  for (auto& [name, value] : shuffled.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    distinct = distinct && names.insert(lower).second;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (distinct) std::reverse(shuffled.headers.begin(), shuffled.headers.end());
  Check(Authorization(sigv4::SignHeaders(shuffled, creds, region, service, now)) == auth,
        "the signature depends on parameter order or header case");

  cvn::Result<std::string> path = cvn::PathUnescape(sigv4::CanonicalPath(req.path));
  Check(path.has_value() && (*path == req.path || (req.path.empty() && *path == "/")),
        "the encoded path decodes differently");

  const std::string presigned = sigv4::PresignQuery(req, creds, region, service, now, 900);
  const std::size_t sig = presigned.rfind("&X-Amz-Signature=");
  Check(sig != std::string::npos && presigned.size() - sig == 17 + 64,
        "the presigned query does not end with the signature");
  cvn::Result<cvn::Values> query = cvn::ParseQuery(presigned);
  Check(query.has_value(), "the presigned query does not parse");
  for (const auto& [name, value] : req.query) {
    if (name.empty()) continue;
    const std::vector<std::string> values = query->All(name);
    Check(std::find(values.begin(), values.end(), value) != values.end(),
          "a query parameter is missing from the presigned query");
  }
  return 0;
}
