// AWS Signature Version 4 for S3: signed request headers and presigned URLs.
//
// The signer works on a request described by its parts (method, host, decoded path, decoded query
// parameters, headers, payload hash) so that what is signed is exactly what the transport sends:
// callers put CanonicalPath(path) and CanonicalQuery(query) on the wire. S3 paths are encoded
// once, with "/" kept, and never normalised.
//
// Secrets: the secret key only ever enters the HMAC; nothing here formats credentials into text
// other than the access key id in the credential scope, which is not secret.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"

namespace cvn::artifact::sigv4 {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
};

// The payload hash of a request whose body is not signed (presigned URLs).
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The SHA-256 of empty input, the payload hash of requests without a body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using Params = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;        // "GET", "PUT", ...
  std::string host;          // the Host header's value: host, with ":port" when not the default
  std::string path;          // decoded, starting with "/"
  Params query;              // decoded names and values, any order
  Params headers;            // extra headers to sign, any case; Host is implied
  std::string payload_hash;  // lower-case hex SHA-256 of the body, or kUnsignedPayload
};

// AWS's URI encoding: letters, digits and "-_.~" stay, every other byte becomes %XX (upper-case
// hex); "/" stays when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);
// The path as it is signed and sent.
std::string CanonicalPath(std::string_view path);
// "a=1&b=x%20y": names and values URI-encoded, sorted by name and then value.
std::string CanonicalQuery(const Params& query);

// The headers to add to `req` before sending it: x-amz-date, x-amz-content-sha256 (the payload
// hash), x-amz-security-token when there is a session token, and Authorization, in that order.
// They are computed over req.headers plus the first three.
Params SignHeaders(const Request& req, const Credentials& creds, std::string_view region,
                   std::string_view service, Time now);

// The query of a presigned URL for `req` (its own query parameters plus X-Amz-Algorithm,
// X-Amz-Credential, X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders=host, X-Amz-Security-Token
// when there is a session token, and X-Amz-Signature last), encoded and ready to follow "?".
// The payload is unsigned; req.payload_hash and req.headers are ignored.
std::string PresignQuery(const Request& req, const Credentials& creds, std::string_view region,
                         std::string_view service, Time now, std::int64_t expires_seconds);

}  // namespace cvn::artifact::sigv4
