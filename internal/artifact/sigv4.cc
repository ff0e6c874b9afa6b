#include "internal/artifact/sigv4.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace cvn::artifact::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// "20130524T000000Z".
std::string AmzDate(Time now) {
  std::string s = FormatRFC3339(now);  // "2013-05-24T00:00:00Z"
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '-' || c == ':'; }), s.end());
  return s;
}

// Leading and trailing blanks removed, inner runs of spaces collapsed to one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

struct Canonical {
  std::string headers;         // "name:value\n" lines
  std::string signed_headers;  // "host;range;..."
};

Canonical CanonicalHeaders(const std::string& host, const Params& headers) {
  std::map<std::string, std::string> merged;
  merged["host"] = TrimValue(host);
  for (const auto& [name, value] : headers) {
    std::string key = AsciiLower(name);
    if (key == "host") continue;
    auto [it, inserted] = merged.try_emplace(key, TrimValue(value));
    if (!inserted) {
      it->second += ',';
      it->second += TrimValue(value);
    }
  }
  Canonical c;
  for (const auto& [name, value] : merged) {
    c.headers += name + ":" + value + "\n";
    if (!c.signed_headers.empty()) c.signed_headers += ";";
    c.signed_headers += name;
  }
  return c;
}

std::string Scope(std::string_view date, std::string_view region, std::string_view service) {
  return std::string(date) + "/" + std::string(region) + "/" + std::string(service) +
         "/aws4_request";
}

std::string Signature(const Credentials& creds, std::string_view date, std::string_view region,
                      std::string_view service, std::string_view amz_date,
                      std::string_view canonical_request) {
  const std::string string_to_sign = std::string(kAlgorithm) + "\n" + std::string(amz_date) + "\n" +
                                     Scope(date, region, service) + "\n" +
                                     Sha256Hex(canonical_request);
  std::string key = HmacSha256("AWS4" + creds.SecretAccessKey, date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  return HexEncode(HmacSha256(key, string_to_sign));
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  return UriEncode(path, /*keep_slash=*/true);
}

std::string CanonicalQuery(const Params& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

Params SignHeaders(const Request& req, const Credentials& creds, std::string_view region,
                   std::string_view service, Time now) {
  const std::string amz_date = AmzDate(now);
  const std::string date = amz_date.substr(0, 8);
  Params added = {{"x-amz-date", amz_date}, {"x-amz-content-sha256", req.payload_hash}};
  if (!creds.SessionToken.empty()) added.emplace_back("x-amz-security-token", creds.SessionToken);

  Params all = req.headers;
  all.insert(all.end(), added.begin(), added.end());
  const Canonical c = CanonicalHeaders(req.host, all);
  const std::string canonical_request = req.method + "\n" + CanonicalPath(req.path) + "\n" +
                                        CanonicalQuery(req.query) + "\n" + c.headers + "\n" +
                                        c.signed_headers + "\n" + req.payload_hash;
  const std::string signature =
      Signature(creds, date, region, service, amz_date, canonical_request);
  added.emplace_back("Authorization", std::string(kAlgorithm) + " Credential=" + creds.AccessKeyID +
                                          "/" + Scope(date, region, service) + ",SignedHeaders=" +
                                          c.signed_headers + ",Signature=" + signature);
  return added;
}

std::string PresignQuery(const Request& req, const Credentials& creds, std::string_view region,
                         std::string_view service, Time now, std::int64_t expires_seconds) {
  const std::string amz_date = AmzDate(now);
  const std::string date = amz_date.substr(0, 8);
  Params query = req.query;
  query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  query.emplace_back("X-Amz-Credential", creds.AccessKeyID + "/" + Scope(date, region, service));
  query.emplace_back("X-Amz-Date", amz_date);
  query.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
  query.emplace_back("X-Amz-SignedHeaders", "host");
  if (!creds.SessionToken.empty()) query.emplace_back("X-Amz-Security-Token", creds.SessionToken);

  const Canonical c = CanonicalHeaders(req.host, {});
  const std::string canonical_query = CanonicalQuery(query);
  const std::string canonical_request = req.method + "\n" + CanonicalPath(req.path) + "\n" +
                                        canonical_query + "\n" + c.headers + "\n" +
                                        c.signed_headers + "\n" + std::string(kUnsignedPayload);
  return canonical_query +
         "&X-Amz-Signature=" + Signature(creds, date, region, service, amz_date, canonical_request);
}

}  // namespace cvn::artifact::sigv4
