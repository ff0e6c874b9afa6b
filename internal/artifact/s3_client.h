// A small S3 client: the calls the artifact store makes, signed with Signature Version 4 and sent
// over HttpClient.
//
// Addressing: path style puts the bucket in the path (<endpoint>/<bucket>/<key>), virtual-hosted
// style in the host name (<bucket>.<endpoint host>/<key>). Without an endpoint the public service
// of the region is used. With a TLS server name, connections go to the endpoint but the TLS
// handshake (SNI and certificate check) uses that name, as the Host header keeps the endpoint's.
//
// Errors: every failure reads "operation error S3: <Operation>, <cause>". A response with an
// error status (or, for CopyObject and CompleteMultipartUpload, a 200 whose body is an <Error>)
// gives "operation error S3: <Op>, https response error StatusCode: <n>, RequestID: <id>, api
// error <Code>: <Message>" and carries an `S3Error` payload (As<S3Error>). A transport failure
// wraps the transport's error; an ended context wraps the context's error (Is(err, ErrCanceled)).
// No error text holds a credential or a signature.
//
// Thread-safety: immutable after New; every call may run on any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifact/sigv4.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/httpclient/httpclient.h"

namespace cvn::artifact {

using httpclient::HttpClient;
using httpclient::HttpHeaders;
using httpclient::HttpRequest;
using httpclient::HttpResponse;
using httpclient::TLSSettings;

// The payload of an S3 error response.
struct S3Error {
  long StatusCode = 0;
  std::string Code;  // "NoSuchKey", "AccessDenied", ...; from the status when there is no body
  std::string Message;
  std::string RequestID;
};

struct S3ClientOptions {
  std::string Endpoint;  // base URL; empty: https://s3.<Region>.amazonaws.com
  std::string Region;    // the region signed for and resolved with
  bool UsePathStyle = true;
  std::optional<TLSSettings> TLS;
  std::optional<sigv4::Credentials> Credentials;  // nullopt: every call fails
};

struct ListedObject {
  std::string Key;
  std::optional<std::int64_t> Size;
  std::optional<Time> LastModified;
};

struct ListPage {
  std::vector<ListedObject> Objects;
  std::string NextContinuationToken;  // empty: no further page
};

struct CompletedPart {
  int PartNumber = 0;
  std::string ETag;
  std::string ChecksumSHA256;  // base64
};

class S3Client {
 public:
  // Errors: an endpoint that is not an http or https URL.
  static Result<std::shared_ptr<S3Client>> New(S3ClientOptions opts);

  Status HeadBucket(const Context& ctx, std::string_view bucket) const;
  Status CreateBucket(const Context& ctx, std::string_view bucket) const;

  // One request with the whole body; `headers` are sent and signed as given.
  Result<HttpResponse> PutObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                 std::string_view body, std::string_view body_sha256_hex,
                                 HttpHeaders headers) const;
  // Returns the upload id.
  Result<std::string> CreateMultipartUpload(const Context& ctx, std::string_view bucket,
                                            std::string_view key, HttpHeaders headers) const;
  // Returns the part's ETag.
  Result<std::string> UploadPart(const Context& ctx, std::string_view bucket, std::string_view key,
                                 std::string_view upload_id, int part_number, std::string_view body,
                                 std::string_view body_sha256_hex,
                                 std::string_view checksum_sha256_b64) const;
  Status CompleteMultipartUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                                 std::string_view upload_id,
                                 const std::vector<CompletedPart>& parts) const;
  Status AbortMultipartUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                              std::string_view upload_id) const;
  // Copies `source` ("bucket/key", sent URI-encoded) onto bucket/key with `headers`.
  Status CopyObject(const Context& ctx, std::string_view bucket, std::string_view key,
                    std::string_view source, HttpHeaders headers) const;
  Result<HttpResponse> HeadObject(const Context& ctx, std::string_view bucket,
                                  std::string_view key) const;
  // The response's status and headers, and its body as a stream bound to `ctx`.
  Result<std::unique_ptr<ReadCloser>> GetObject(const Context& ctx, std::string_view bucket,
                                                std::string_view key, HttpResponse* head) const;
  Result<ListPage> ListObjectsV2(const Context& ctx, std::string_view bucket,
                                 std::string_view prefix, std::string_view token) const;
  Status DeleteObject(const Context& ctx, std::string_view bucket, std::string_view key) const;

  // A presigned GET URL; `query` (such as response-content-disposition) is signed with it.
  Result<std::string> PresignGetObject(std::string_view bucket, std::string_view key,
                                       const sigv4::Params& query, std::int64_t expires_seconds,
                                       Time now) const;

 private:
  struct Call {
    std::string_view op = {};
    std::string method = {};
    std::string_view bucket = {};
    std::string_view key = {};  // "" for a bucket-level call
    sigv4::Params query = {};
    HttpHeaders headers = {};
    std::string_view body = {};
    std::string payload_hash = {};  // "" for the empty body's hash
    bool error_in_200 = false;      // the body of a 200 may be an <Error>
  };
  struct Target {
    std::string url;
    std::string host;  // Host header and signed host
    std::string path;  // decoded path that is signed
    std::string connect_to;
  };

  S3Client(S3ClientOptions opts, URL endpoint);

  Target Resolve(std::string_view bucket, std::string_view key, const sigv4::Params& query,
                 bool for_presign) const;
  Result<HttpRequest> Build(const Call& call) const;
  Result<HttpResponse> Send(const Context& ctx, const Call& call) const;
  Error Failure(std::string_view op, const HttpResponse& resp) const;

  const S3ClientOptions opts_;
  const URL endpoint_;
  const std::shared_ptr<HttpClient> http_;
};

// "operation error S3: <op>, <cause>" around `cause`, keeping it recognisable.
Error S3OperationError(std::string_view op, const Error& cause);

}  // namespace cvn::artifact
