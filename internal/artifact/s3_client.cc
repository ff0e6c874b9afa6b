/*
 * Speaks the S3 REST protocol: it signs requests with Signature Version 4, sends them and turns
 * the answers into values or errors. Most operations describe themselves as a Call and hand it to
 * Send, which builds, sends and checks it. GetObject shares the building step but streams its
 * body, and PresignGetObject signs a link without sending anything. Resolve settles host, path and
 * URL for all of them, so what is signed matches what is sent. The methods keep nothing between
 * calls: upload ids, ETags and continuation tokens are the caller's to carry along.
 */
#include "internal/artifact/s3_client.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "internal/artifact/s3_xml.h"
#include "internal/base/crypto.h"

namespace cvn::artifact {

namespace {

// The code and message S3 gives a status when it sends no error body (HEAD responses).
std::pair<std::string, std::string> StatusText(long status) {
  switch (status) {
    case 301:
      return {"MovedPermanently", "Moved Permanently"};
    case 304:
      return {"NotModified", "Not Modified"};
    case 400:
      return {"BadRequest", "Bad Request"};
    case 403:
      return {"Forbidden", "Forbidden"};
    case 404:
      return {"NotFound", "Not Found"};
    case 405:
      return {"MethodNotAllowed", "Method Not Allowed"};
    case 409:
      return {"Conflict", "Conflict"};
    case 412:
      return {"PreconditionFailed", "Precondition Failed"};
    case 500:
      return {"InternalError", "Internal Server Error"};
    case 501:
      return {"NotImplemented", "Not Implemented"};
    case 503:
      return {"ServiceUnavailable", "Service Unavailable"};
    default:
      // Keeps the code non-empty for a status not listed: 418 gives "StatusCode418" and "status
      // 418".
      return {fmt::format("StatusCode{}", status), fmt::format("status {}", status)};
  }
}

// The wording is fixed, "https" included, even when the endpoint is plain http. A bare 404 to
// HeadBucket ends in "StatusCode: 404, RequestID: , api error NotFound: Not Found".
std::string ErrorText(std::string_view op, const S3Error& e) {
  return fmt::format(
      "operation error S3: {}, https response error StatusCode: {}, RequestID: {}, api error {}: "
      "{}",
      op, e.StatusCode, e.RequestID, e.Code, e.Message);
}

}  // namespace

// For failures without an S3 error answer: no credentials, a failed transfer, a reply that cannot
// be used. The cause is attached as well as quoted. Error answers from S3 go through Failure
// instead, which attaches an S3Error.
Error S3OperationError(std::string_view op, const Error& cause) {
  return Error::WithCause(fmt::format("operation error S3: {}, {}", op, cause.Text()), cause);
}

Result<std::shared_ptr<S3Client>> S3Client::New(S3ClientOptions opts) {
  std::string raw = opts.Endpoint;
  if (raw.empty()) raw = "https://s3." + opts.Region + ".amazonaws.com";
  Result<URL> url = URL::Parse(raw);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Host.empty()) {
    return Error("artifact: s3 endpoint " + raw + " is not an http or https URL");
  }
  return std::shared_ptr<S3Client>(new S3Client(std::move(opts), std::move(*url)));
}

// http_ is built from the member opts_, not from the moved-from parameter, so opts_ has to be
// declared ahead of http_.
S3Client::S3Client(S3ClientOptions opts, URL endpoint)
    : opts_(std::move(opts)),
      endpoint_(std::move(endpoint)),
      http_(HttpClient::New({.tls = opts_.TLS})) {}

// Places bucket and key in the address. For host "s3.test:9000", bucket "b" and key "k/x", path
// style gives that host with path "/b/k/x"; otherwise the host is "b.s3.test:9000" and the path
// "/k/x". A path in the endpoint is put in front in both cases.
S3Client::Target S3Client::Resolve(std::string_view bucket, std::string_view key,
                                   const sigv4::Params& query, bool for_presign) const {
  Target t;
  // Trailing slashes are dropped because each join below adds its own; "/base/" would otherwise
  // lead to "/base//b".
  std::string base = endpoint_.Path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string authority = endpoint_.Host;
  // Without a bucket there is no name to put before the host, so the path form is used whatever
  // the option says.
  if (opts_.UsePathStyle || bucket.empty()) {
    t.path = base + "/" + std::string(bucket);
    if (!key.empty()) t.path += "/" + std::string(key);
  } else {
    authority = std::string(bucket) + "." + authority;
    t.path = base + "/" + std::string(key);
  }
  // This is the name that is signed and sent as Host. It stays the endpoint's even when the URL
  // below names the TLS server instead.
  t.host = authority;
  std::string url_authority = authority;
  // A presigned link is left out because whoever opens it has only the URL and not connect_to, so
  // it must name the real endpoint.
  if (!for_presign && opts_.TLS && !opts_.TLS->ServerName.empty() && endpoint_.Scheme == "https") {
    // Connect to the endpoint, but shake hands with (and check the certificate for) the name.
    const std::string port = endpoint_.Port().empty() ? "443" : endpoint_.Port();
    std::string host = endpoint_.Hostname();
    // A bare IPv6 address such as "::1" needs its brackets back, since colons separate the fields
    // of connect_to.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (!opts_.UsePathStyle && !bucket.empty()) host = std::string(bucket) + "." + host;
    url_authority = opts_.TLS->ServerName + ":" + port;
    t.connect_to = opts_.TLS->ServerName + ":" + port + ":" + host + ":" + port;
  }
  // Only the URL gets the encoded path; t.path stays raw and goes to the signer in that form.
  t.url = endpoint_.Scheme + "://" + url_authority + sigv4::CanonicalPath(t.path);
  if (!query.empty()) t.url += "?" + sigv4::CanonicalQuery(query);
  return t;
}

Result<HttpRequest> S3Client::Build(const Call& call) const {
  // Checked on each call and not in New, so a client without keys can be made, but its requests
  // fail here before anything is sent.
  if (!opts_.Credentials) {
    return Error(
        "failed to retrieve credentials: no static keys, no AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY, and no keys in the shared credentials or config files");
  }
  const Target t = Resolve(call.bucket, call.key, call.query, false);
  // The signed description and the request to send are filled from the same Call and Target. A
  // method, header, path or query changed in only one of them makes S3 reject the signature.
  sigv4::Request sreq;
  sreq.method = call.method;
  sreq.host = t.host;
  sreq.path = t.path;
  sreq.query = call.query;
  sreq.headers = call.headers;
  // An empty hash stands for an empty body, so a call that sets a body must set its hash as well.
  sreq.payload_hash =
      call.payload_hash.empty() ? std::string(sigv4::kEmptyPayloadHash) : call.payload_hash;
  HttpRequest req;
  req.method = call.method;
  req.url = t.url;
  req.connect_to = t.connect_to;
  req.body = call.body;
  req.headers = call.headers;
  // Set explicitly because the URL may carry the TLS server name, while the signature covers
  // t.host.
  req.headers.emplace_back("Host", t.host);
  // The signature carries the current time, so a request is built just before it is sent and not
  // kept for later.
  for (auto& h : sigv4::SignHeaders(sreq, *opts_.Credentials, opts_.Region, "s3",
                                    std::chrono::system_clock::now())) {
    req.headers.push_back(std::move(h));
  }
  return req;
}

// Gathers the details from the weakest source to the strongest: the request id from the header is
// replaced by the one in the XML body if there is one, and the status table fills in only what the
// body left out.
Error S3Client::Failure(std::string_view op, const HttpResponse& resp) const {
  S3Error e;
  e.StatusCode = resp.status;
  if (const std::string* id = resp.Header("x-amz-request-id")) e.RequestID = *id;
  if (!resp.body.empty()) {
    // A body that is not XML or has another root element, such as a proxy's HTML page, is ignored
    // and the status alone describes the failure.
    if (Result<XmlElement> doc = ParseXml(resp.body); doc && doc->name == "Error") {
      e.Code = doc->ChildText("Code");
      e.Message = doc->ChildText("Message");
      if (std::string id = doc->ChildText("RequestId"); !id.empty()) e.RequestID = id;
    }
  }
  if (e.Code.empty()) {
    auto [code, message] = StatusText(resp.status);
    e.Code = code;
    // A message from the body is kept even when its code was missing.
    if (e.Message.empty()) e.Message = message;
  }
  // The text has to be made before the next line moves `e` away.
  std::string text = ErrorText(op, e);
  return Error::WithPayload(std::move(e), std::move(text));
}

// Success means a status from 200 to 299; a redirect or a 304 that reaches this point is a failure
// like a 404.
Result<HttpResponse> S3Client::Send(const Context& ctx, const Call& call) const {
  Result<HttpRequest> req = Build(call);
  if (!req) return S3OperationError(call.op, req.error());
  Result<HttpResponse> resp = http_->Do(ctx, *req);
  if (!resp) return S3OperationError(call.op, resp.error());
  if (resp->status < 200 || resp->status > 299) return Failure(call.op, *resp);
  if (call.error_in_200 && !resp->body.empty()) {
    // S3 may report a failure of a long-running call after it has sent its 200 status.
    Result<XmlElement> doc = ParseXml(resp->body);
    // The resulting error still carries status 200, so callers have to tell such failures apart by
    // code and not by status.
    if (doc && doc->name == "Error") return Failure(call.op, *resp);
  }
  return std::move(*resp);
}

// Answers to HEAD have no body, so the code comes from the status table: a missing bucket reads as
// "NotFound", not as S3's "NoSuchBucket".
Status S3Client::HeadBucket(const Context& ctx, std::string_view bucket) const {
  CVN_RETURN_IF_ERROR(Send(ctx, {.op = "HeadBucket", .method = "HEAD", .bucket = bucket}));
  return OkStatus();
}

Status S3Client::CreateBucket(const Context& ctx, std::string_view bucket) const {
  CVN_RETURN_IF_ERROR(Send(ctx, {.op = "CreateBucket", .method = "PUT", .bucket = bucket}));
  return OkStatus();
}

// `body_sha256_hex` must be the digest of exactly these bytes, as it is signed in place of the
// body and not computed here.
Result<HttpResponse> S3Client::PutObject(const Context& ctx, std::string_view bucket,
                                         std::string_view key, std::string_view body,
                                         std::string_view body_sha256_hex,
                                         HttpHeaders headers) const {
  return Send(ctx, {.op = "PutObject",
                    .method = "PUT",
                    .bucket = bucket,
                    .key = key,
                    .headers = std::move(headers),
                    .body = body,
                    .payload_hash = std::string(body_sha256_hex)});
}

// Opens an upload and returns the id that UploadPart and then CompleteMultipartUpload or
// AbortMultipartUpload need. Headers that describe the object belong here, since the completing
// call takes none.
Result<std::string> S3Client::CreateMultipartUpload(const Context& ctx, std::string_view bucket,
                                                    std::string_view key,
                                                    HttpHeaders headers) const {
  constexpr std::string_view kOp = "CreateMultipartUpload";
  CVN_ASSIGN_OR_RETURN(HttpResponse resp, Send(ctx, {.op = kOp,
                                                     .method = "POST",
                                                     .bucket = bucket,
                                                     .key = key,
                                                     .query = {{"uploads", ""}},
                                                     .headers = std::move(headers)}));
  Result<XmlElement> doc = ParseXml(resp.body);
  if (!doc) return S3OperationError(kOp, doc.error());
  std::string id = doc->ChildText("UploadId");
  // A success without an id is an error, because no later call could name the upload.
  if (id.empty()) return S3OperationError(kOp, Error("response holds no UploadId"));
  return id;
}

// Takes two digests of the same bytes: the hex one goes into the signature, the base64 one into a
// header that S3 checks against the part. The caller keeps the latter with the returned ETag, as
// completing the upload asks for both.
Result<std::string> S3Client::UploadPart(const Context& ctx, std::string_view bucket,
                                         std::string_view key, std::string_view upload_id,
                                         int part_number, std::string_view body,
                                         std::string_view body_sha256_hex,
                                         std::string_view checksum_sha256_b64) const {
  CVN_ASSIGN_OR_RETURN(
      HttpResponse resp,
      Send(ctx, {.op = "UploadPart",
                 .method = "PUT",
                 .bucket = bucket,
                 .key = key,
                 .query = {{"partNumber", std::to_string(part_number)},
                           {"uploadId", std::string(upload_id)}},
                 .headers = {{"x-amz-checksum-sha256", std::string(checksum_sha256_b64)},
                             {"x-amz-sdk-checksum-algorithm", "SHA256"}},
                 .body = body,
                 .payload_hash = std::string(body_sha256_hex)}));
  const std::string* etag = resp.Header("etag");
  if (etag == nullptr || etag->empty()) {
    return S3OperationError("UploadPart", Error("response holds no ETag"));
  }
  return *etag;
}

// Writes the parts in the order given; S3 expects ascending part numbers, so the caller has to
// sort them.
Status S3Client::CompleteMultipartUpload(const Context& ctx, std::string_view bucket,
                                         std::string_view key, std::string_view upload_id,
                                         const std::vector<CompletedPart>& parts) const {
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& p : parts) {
    // S3 sends ETags with their quotes and UploadPart returns them unchanged, hence the escaping.
    xml += fmt::format(
        "<Part><ChecksumSHA256>{}</ChecksumSHA256><ETag>{}</ETag><PartNumber>{}</PartNumber>"
        "</Part>",
        XmlEscape(p.ChecksumSHA256), XmlEscape(p.ETag), p.PartNumber);
  }
  xml += "</CompleteMultipartUpload>";
  // Joining the parts can take long enough for S3 to send its 200 before the outcome is known, so
  // the body is checked for an error too.
  CVN_RETURN_IF_ERROR(Send(ctx, {.op = "CompleteMultipartUpload",
                                 .method = "POST",
                                 .bucket = bucket,
                                 .key = key,
                                 .query = {{"uploadId", std::string(upload_id)}},
                                 .headers = {{"Content-Type", "application/xml"}},
                                 .body = xml,
                                 .payload_hash = Sha256Hex(xml),
                                 .error_in_200 = true}));
  return OkStatus();
}

// Parts of an unfinished upload stay stored until it is completed or aborted, so a caller that
// gives up should end here.
Status S3Client::AbortMultipartUpload(const Context& ctx, std::string_view bucket,
                                      std::string_view key, std::string_view upload_id) const {
  CVN_RETURN_IF_ERROR(Send(ctx, {.op = "AbortMultipartUpload",
                                 .method = "DELETE",
                                 .bucket = bucket,
                                 .key = key,
                                 .query = {{"uploadId", std::string(upload_id)}}}));
  return OkStatus();
}

// S3 copies the data itself; no content passes through this process.
Status S3Client::CopyObject(const Context& ctx, std::string_view bucket, std::string_view key,
                            std::string_view source, HttpHeaders headers) const {
  // `source` is given unencoded with its bucket: "b/a b" is sent as "b/a%20b". It joins the other
  // headers before Send so that it is signed with them.
  headers.emplace_back("x-amz-copy-source", sigv4::UriEncode(source, /*keep_slash=*/true));
  CVN_RETURN_IF_ERROR(Send(ctx, {.op = "CopyObject",
                                 .method = "PUT",
                                 .bucket = bucket,
                                 .key = key,
                                 .headers = std::move(headers),
                                 .error_in_200 = true}));
  return OkStatus();
}

// The object's properties are in the headers of the returned response. A missing object comes back
// as "NotFound", as there is no body to say more.
Result<HttpResponse> S3Client::HeadObject(const Context& ctx, std::string_view bucket,
                                          std::string_view key) const {
  return Send(ctx, {.op = "HeadObject", .method = "HEAD", .bucket = bucket, .key = key});
}

// Bypasses Send because the body must reach the caller as a stream. `head` must not be null: the
// status is read from it, and on success the caller finds the object's headers there.
Result<std::unique_ptr<ReadCloser>> S3Client::GetObject(const Context& ctx, std::string_view bucket,
                                                        std::string_view key,
                                                        HttpResponse* head) const {
  constexpr std::string_view kOp = "GetObject";
  Result<HttpRequest> req = Build({.op = kOp, .method = "GET", .bucket = bucket, .key = key});
  if (!req) return S3OperationError(kOp, req.error());
  Result<std::unique_ptr<ReadCloser>> body = http_->Stream(ctx, *req, head);
  if (!body) return S3OperationError(kOp, body.error());
  if (head->status < 200 || head->status > 299) {
    // Read a bounded error body for the message, then give the transfer up.
    std::string text;
    char buf[4096];
    // The size is tested before each read, so the text can pass 64 KiB by almost one buffer: at
    // most 65535 + 4096 bytes.
    while (text.size() < (64 << 10)) {
      Result<std::size_t> n = (*body)->Read(buf);
      // A read error only ends the loop; what has arrived may still hold the code and message.
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    IgnoreError((*body)->Close(), "the failed status is the error to report");
    // The copy keeps the headers, from which Failure takes the request id.
    HttpResponse failed = *head;
    failed.body = std::move(text);
    return Failure(kOp, failed);
  }
  return std::move(*body);
}

// Fetches one page. The caller starts with an empty token and passes each NextContinuationToken
// back in until it comes out empty.
Result<ListPage> S3Client::ListObjectsV2(const Context& ctx, std::string_view bucket,
                                         std::string_view prefix, std::string_view token) const {
  constexpr std::string_view kOp = "ListObjectsV2";
  sigv4::Params query = {{"list-type", "2"}, {"prefix", std::string(prefix)}};
  if (!token.empty()) query.emplace_back("continuation-token", std::string(token));
  CVN_ASSIGN_OR_RETURN(
      HttpResponse resp,
      Send(ctx, {.op = kOp, .method = "GET", .bucket = bucket, .query = std::move(query)}));
  Result<XmlElement> doc = ParseXml(resp.body);
  if (!doc) return S3OperationError(kOp, doc.error());
  ListPage page;
  for (const XmlElement& c : doc->children) {
    // The page's own fields, such as IsTruncated, are siblings of the entries and are skipped
    // here.
    if (c.name != "Contents") continue;
    ListedObject o;
    o.Key = c.ChildText("Key");
    if (const XmlElement* size = c.Child("Size")) {
      std::int64_t v = 0;
      const auto [p, ec] =
          std::from_chars(size->text.data(), size->text.data() + size->text.size(), v);
      // The whole text must be a number: for "12x" parsing stops at the "x", so Size keeps its
      // initial value. A time that does not parse is treated the same way below.
      if (ec == std::errc() && p == size->text.data() + size->text.size()) o.Size = v;
    }
    if (const XmlElement* lm = c.Child("LastModified")) {
      if (Result<Time> t = ParseRFC3339(lm->text)) o.LastModified = *t;
    }
    page.Objects.push_back(std::move(o));
  }
  // The token is taken only from a truncated page, so an empty one reliably marks the last page.
  if (doc->ChildText("IsTruncated") == "true") {
    page.NextContinuationToken = doc->ChildText("NextContinuationToken");
  }
  return page;
}

// S3 also reports success for a key that does not exist, so deleting twice is no error.
Status S3Client::DeleteObject(const Context& ctx, std::string_view bucket,
                              std::string_view key) const {
  CVN_RETURN_IF_ERROR(
      Send(ctx, {.op = "DeleteObject", .method = "DELETE", .bucket = bucket, .key = key}));
  return OkStatus();
}

// Works without the network, so keys that S3 does not accept show up only when the link is used.
// The link's lifetime counts from `now`, which the caller supplies.
Result<std::string> S3Client::PresignGetObject(std::string_view bucket, std::string_view key,
                                               const sigv4::Params& query,
                                               std::int64_t expires_seconds, Time now) const {
  if (!opts_.Credentials) {
    return Error("failed to retrieve credentials: no keys to sign the link with");
  }
  // The query is left out here because the signer returns the complete query string, which is
  // appended below; passing it would put a second "?" in the link.
  Target t = Resolve(bucket, key, {}, true);
  sigv4::Request sreq;
  sreq.method = "GET";
  sreq.host = t.host;
  sreq.path = t.path;
  sreq.query = query;
  return t.url + "?" +
         sigv4::PresignQuery(sreq, *opts_.Credentials, opts_.Region, "s3", now, expires_seconds);
}

}  // namespace cvn::artifact
