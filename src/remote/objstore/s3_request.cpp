/*
 * Turns an S3Call into a signed HTTP request, sends it with retries and words the error of a
 * failed answer. Send gives the retry loop a function that calls Build, so a request is signed
 * when it is built and not once for all attempts. Path supplies the URL, the signature and the
 * error text alike, which keeps the three consistent. The connection's methods are const and
 * change no shared state; the session comes from the caller.
 */
#include "remote/objstore/s3_request.h"

#include "remote/objstore/s3_xml.h"

namespace ombrix::remote::objstore {
namespace {

// RequestTimeTooSkewed is worth another attempt because Build reads the clock again and signs with
// the new time.
bool RetryableCode(const std::string& code) {
  return code == "SlowDown" || code == "RequestTimeout" || code == "InternalError" ||
         code == "ServiceUnavailable" || code == "RequestTimeTooSkewed";
}

// A 5xx is retried whatever its body says, and a 4xx only when its error document has a retryable
// code: 400 with RequestTimeout is repeated, 403 with AccessDenied is not. An error document
// inside a 200 answer is not examined here; ParseCompletion finds it in the bucket's code.
bool RetryableAnswer(const HttpResponse& response) {
  if (response.status >= 500) return true;
  if (response.status < 400) return false;
  std::optional<S3ErrorDoc> doc = ParseError(response.body);
  return doc && RetryableCode(doc->code);
}

// Words for an answer that carries no error document (HEAD answers never do).
std::string StatusWords(long status) {
  switch (status) {
    case 301:
      return "PermanentRedirect: the bucket must be addressed at another endpoint or region";
    case 307:
      return "TemporaryRedirect: the bucket is being moved to another endpoint";
    case 400:
      return "BadRequest: the store refused the request";
    case 403:
      return "AccessDenied: the store refused the credentials or the permission";
    case 404:
      return "NotFound: no such key or bucket";
    case 409:
      return "Conflict: the request conflicts with the bucket's state";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    case 503:
      return "ServiceUnavailable: the store is busy";
    default:
      return "the store answered with an error";
  }
}

}  // namespace

S3Connection::S3Connection(S3Config config, S3Endpoint endpoint)
    : config_(std::move(config)), endpoint_(std::move(endpoint)) {}

std::string S3Connection::Path(const std::string& key) const {
  // The bucket itself is "/<bucket>" in path style (no trailing "/", as the SDKs sign it)
  // and "/" in virtual-hosted style.
  if (!endpoint_.path_style) return "/" + UriEncode(key, true);
  std::string path = "/" + UriEncode(config_.bucket, false);
  if (!key.empty()) path += "/" + UriEncode(key, true);
  return path;
}

HttpRequest S3Connection::Build(const S3Call& call) const {
  // The same encoded path goes into the URL and the signature; the store computes the signature
  // from what it receives, so any difference would make it refuse the request.
  const std::string path = Path(call.key);
  std::string query = CanonicalQuery(call.query);
  HttpRequest request;
  request.method = call.method;
  request.url = endpoint_.base_url + path + (query.empty() ? "" : "?" + query);
  request.path_as_is = true;  // keys may hold "." and ".." elements
  request.timeout = std::chrono::milliseconds(0);
  request.connect_timeout = kConnectTimeout;
  request.stall_timeout = kStallTimeout;
  request.verify_peer = config_.verify_peer;
  request.ca_file = config_.ca_file;
  request.max_body = kMaxXmlAnswer;
  request.body_view = call.body;
  request.on_body = call.on_body;
  request.on_head = call.on_head;

  SigningRequest signing;
  signing.method = call.method;
  signing.canonical_uri = path;
  signing.query = call.query;
  signing.payload_hash = endpoint_.scheme == "https" ? kUnsignedPayload : HexLower(Sha256(call.body));
  // Read once, because the x-amz-date header and the signature must carry the same time.
  const std::string amz_date = AmzDate(std::chrono::system_clock::now());
  signing.headers = call.headers;
  signing.headers.emplace_back("host", endpoint_.host);
  signing.headers.emplace_back("x-amz-content-sha256", signing.payload_hash);
  signing.headers.emplace_back("x-amz-date", amz_date);
  // Temporary credentials are valid only together with their session token, which is added before
  // signing so that the signature covers it.
  if (!config_.credentials.session_token.empty()) {
    signing.headers.emplace_back("x-amz-security-token", config_.credentials.session_token);
  }
  // The default must stay the same as in ResolveEndpoint, or requests would be signed for another
  // region than the one they are sent to. It also applies to a custom endpoint without a region.
  const std::string region = config_.region.empty() ? "us-east-1" : config_.region;
  // Copied after the last signed header was added; Authorization follows separately, since it
  // holds the signature and cannot be part of it.
  request.headers = signing.headers;
  request.headers.emplace_back("Authorization",
                               Authorization(config_.credentials, region, "s3", amz_date, signing));
  return request;
}

RemoteResult<HttpResponse> S3Connection::Send(HttpSession& session, const S3Call& call) const {
  RetryRules rules;
  rules.repeatable = call.repeatable;
  rules.retryable = RetryableAnswer;
  rules.sleep = config_.sleep;
  rules.where = endpoint_.base_url;
  return SendWithRetries(
      session, [&] { return Build(call); }, rules);
}

RemoteStatus S3Connection::AnswerError(const HttpResponse& response, const S3Call& call) const {
  std::string what = call.method + " " + Path(call.key);
  std::optional<S3ErrorDoc> doc = ParseError(response.body);
  std::string status = "HTTP " + std::to_string(response.status);
  if (doc) {
    std::string text =
        doc->code + (doc->message.empty() ? "" : ": " + doc->message) + " (" + status + ", " + what + ")";
    // The code decides here, not the status: a 404 whose document says NoSuchBucket stays a
    // failure, so Exists does not report a missing bucket as a missing key.
    if (doc->code == "NoSuchKey") return RemoteStatus::NotFound(text);
    return RemoteStatus::Failed(text);
  }
  std::string text = StatusWords(response.status) + " (" + status + ", " + what + ")";
  // With an empty key the request was for the bucket itself, so a 404 is a failure and not a
  // missing object.
  if (response.status == 404 && !call.key.empty()) return RemoteStatus::NotFound(text);
  return RemoteStatus::Failed(text);
}

}  // namespace ombrix::remote::objstore
