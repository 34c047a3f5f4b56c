/*
 * Implements the Bucket interface with signed S3 REST calls and works out the address they go to.
 * OpenS3Bucket checks the bucket name, has ResolveEndpoint derive scheme, host and addressing
 * style, and stores both in one immutable connection. List, Copy and Delete send through Call,
 * which turns a non-2xx answer into an error; Attributes uses the connection directly because it
 * examines failed answers itself. Exists, Copy and Delete begin with Attributes, so a missing key
 * is reported before a change is requested. Readers and writers receive the shared connection but
 * not the bucket's own session.
 */
#include "remote/objstore/s3_bucket.h"

#include <algorithm>
#include <cctype>

#include "remote/bounds.h"
#include "remote/objstore/s3_request.h"
#include "remote/objstore/s3_streams.h"
#include "remote/objstore/s3_xml.h"

namespace ombrix::remote::objstore {
namespace {

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// A bucket name that can be the first label of a host name (and of a TLS wildcard).
bool HostLabel(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  // A dot is refused too: "my.logs" would add two labels to the host name, and a TLS wildcard
  // covers only one.
  for (char c : bucket) {
    // The casts matter because the cctype functions are undefined for negative char values, which
    // bytes above 127 can be.
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '-')) {
      return false;
    }
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

// The connection is held by shared pointer because it is also passed to the streams opened here;
// session_ serves only the bucket's own calls, one after another.
class S3Bucket final : public Bucket {
 public:
  explicit S3Bucket(std::shared_ptr<const S3Connection> connection) : connection_(std::move(connection)) {}

  RemoteResult<std::vector<BucketEntry>> List(const std::string& prefix,
                                              const std::string& delimiter) override;
  RemoteResult<BucketAttributes> Attributes(const std::string& key) override;
  RemoteResult<BucketObject> NewReader(const std::string& key) override {
    return OpenS3Reader(connection_, key);
  }
  RemoteResult<bool> Exists(const std::string& key) override;
  RemoteResult<std::unique_ptr<ByteWriter>> NewWriter(
      const std::string& key, const std::map<std::string, std::string>& metadata) override {
    return NewS3Writer(connection_, key, metadata);
  }
  RemoteStatus Copy(const std::string& destination, const std::string& source) override;
  RemoteStatus Delete(const std::string& key) override;

 private:
  // The answer of a call whose success has no body to read; the error otherwise.
  RemoteResult<HttpResponse> Call(const S3Call& call) {
    auto answer = connection_->Send(session_, call);
    if (!answer.ok()) return answer.status();
    // Redirects count as errors here as well, since Success accepts 200 to 299 only.
    if (!Success(answer.value())) return connection_->AnswerError(answer.value(), call);
    return answer;
  }
  RemoteStatus MultipartCopy(const std::string& destination, const std::string& source,
                             const BucketAttributes& attributes);
  std::string CopySource(const std::string& key) const {
    // The header value has to be URL-encoded, like a request path; the flags match those of
    // S3Connection::Path, which encodes the bucket and the key separately.
    return "/" + UriEncode(connection_->config().bucket, false) + "/" + UriEncode(key, true);
  }

  std::shared_ptr<const S3Connection> connection_;
  HttpSession session_;
};

// Follows the continuation tokens page by page, collecting objects and common prefixes separately,
// and merges them by key at the end. A failure on a later page discards what was collected, so a
// caller never gets a partial listing as a success.
RemoteResult<std::vector<BucketEntry>> S3Bucket::List(const std::string& prefix,
                                                      const std::string& delimiter) {
  std::vector<BucketEntry> objects, prefixes;
  std::string token;
  for (;;) {
    S3Call call;
    call.query = {{"list-type", "2"}, {"prefix", prefix}};
    // Without a delimiter the store does not group keys, so the listing covers everything below
    // the prefix.
    if (!delimiter.empty()) call.query.emplace_back("delimiter", delimiter);
    if (!token.empty()) call.query.emplace_back("continuation-token", token);
    auto answer = Call(call);
    if (!answer.ok()) return answer.status();
    std::string error;
    std::optional<ListPage> page = ParseListPage(answer->body, error);
    if (!page) return RemoteStatus::Failed("listing of [" + prefix + "]: " + error);
    std::move(page->objects.begin(), page->objects.end(), std::back_inserter(objects));
    std::move(page->prefixes.begin(), page->prefixes.end(), std::back_inserter(prefixes));
    // Pages whose tokens keep changing would otherwise be followed without end.
    if (objects.size() + prefixes.size() > kMaxListingEntries)
      return RemoteStatus::Failed(ListingBoundError(prefix));
    if (!page->truncated) break;
    // A truncated page must bring a new token: an empty one would restart at the first page, and a
    // repeated one would fetch the same page again.
    if (page->next_token.empty() || page->next_token == token) {
      return RemoteStatus::Failed("listing of [" + prefix + "]: the store's pages do not advance");
    }
    token = page->next_token;
  }
  return MergeByKey(std::move(objects), std::move(prefixes));
}

// Reads an object's attributes with a HEAD. A missing key returns at once; for other failures a
// second request may supply a better error text.
RemoteResult<BucketAttributes> S3Bucket::Attributes(const std::string& key) {
  S3Call call;
  call.method = "HEAD";
  call.key = key;
  auto answer = connection_->Send(session_, call);
  if (!answer.ok()) return answer.status();
  if (Success(answer.value())) return AttributesFromHeaders(answer.value());
  RemoteStatus error = connection_->AnswerError(answer.value(), call);
  if (error.not_found()) return error;
  // A HEAD answer carries no error document: the same request as a one-byte GET brings
  // the store's own code and words (SignatureDoesNotMatch, AccessDenied, ...).
  S3Call get = call;
  get.method = "GET";
  get.headers = {{"Range", "bytes=0-0"}};
  auto explained = connection_->Send(session_, get);
  if (explained.ok() && !Success(explained.value()) && ParseError(explained->body)) {
    // The error is built with the HEAD call, so its text names the request that was asked for. If
    // the GET succeeds, fails to arrive or brings no error document, the HEAD's own error is
    // returned below.
    return connection_->AnswerError(explained.value(), call);
  }
  return error;
}

// Only a definite "not found" becomes false; a refused or failed request stays an error, so that
// it is not mistaken for a missing object.
RemoteResult<bool> S3Bucket::Exists(const std::string& key) {
  auto found = Attributes(key);
  if (found.ok()) return true;
  if (found.not_found()) return false;
  return found.status();
}

RemoteStatus S3Bucket::Copy(const std::string& destination, const std::string& source) {
  // The size decides between the two ways to copy, and the metadata is needed for the multipart
  // one.
  auto found = Attributes(source);
  if (!found.ok()) return found.status();
  // A size equal to the limit still goes as a single request: with the default, exactly 5 GiB is
  // one CopyObject and one byte more is a multipart copy.
  if (found->size > connection_->config().multipart_copy_above) {
    return MultipartCopy(destination, source, found.value());
  }
  S3Call call;
  call.method = "PUT";
  call.key = destination;
  call.headers = {{"x-amz-copy-source", CopySource(source)}};
  auto answer = Call(call);
  if (!answer.ok()) return answer.status();
  std::string error;
  // S3 can answer a copy with status 200 and still report an error in the body, so the status
  // alone does not prove that the copy was made.
  if (!ParseCompletion(answer->body, "CopyObjectResult", error)) {
    return RemoteStatus::Failed("copy of [" + source + "] to [" + destination + "]: " + error);
  }
  return {};
}

// Copies inside the store in ranges of kCopyPartSize: start an upload, copy each range as a part,
// then complete it with the collected ETags. Failures after the upload ID is known go through
// abort.
RemoteStatus S3Bucket::MultipartCopy(const std::string& destination, const std::string& source,
                                     const BucketAttributes& attributes) {
  S3Call start;
  start.method = "POST";
  start.key = destination;
  start.query = {{"uploads", ""}};
  // A multipart upload does not take over the source's metadata as a single copy does, so it is
  // set here, when the upload starts.
  start.headers = MetadataHeaders(attributes.metadata);
  auto started = Call(start);
  if (!started.ok()) return started.status();
  std::string error;
  std::optional<std::string> upload_id = ParseUploadId(started->body, error);
  if (!upload_id) return RemoteStatus::Failed(error);
  // Parts of an unfinished upload stay stored until it is aborted. The outcome of the DELETE is
  // ignored so that the caller sees the failure that led here.
  auto abort = [&](RemoteStatus why) {
    S3Call stop;
    stop.method = "DELETE";
    stop.key = destination;
    stop.query = {{"uploadId", *upload_id}};
    (void)connection_->Send(session_, stop);
    return why;
  };
  std::vector<std::string> etags;
  // Ranges are inclusive at both ends, hence the -1. A source of 5.5 GiB (5905580032 bytes) gives
  // six parts: the first is bytes=0-1073741823, the last bytes=5368709120-5905580031.
  for (std::int64_t from = 0; from < attributes.size; from += kCopyPartSize) {
    std::int64_t to = std::min(attributes.size, from + kCopyPartSize) - 1;
    S3Call part;
    part.method = "PUT";
    part.key = destination;
    // Part numbers start at 1 and follow from the ETags collected so far, so the position in etags
    // always matches the part number.
    part.query = {{"partNumber", std::to_string(etags.size() + 1)}, {"uploadId", *upload_id}};
    part.headers = {{"x-amz-copy-source", CopySource(source)},
                    {"x-amz-copy-source-range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}};
    auto copied = Call(part);
    if (!copied.ok()) return abort(copied.status());
    std::string etag;
    if (!ParseCompletion(copied->body, "CopyPartResult", error, &etag))
      return abort(RemoteStatus::Failed(error));
    etags.push_back(etag);
  }
  S3Call finish;
  finish.method = "POST";
  finish.key = destination;
  finish.query = {{"uploadId", *upload_id}};
  // S3Call holds only a view of the body, so this string must live until the call has returned.
  const std::string body = CompletionBody(etags);
  finish.body = body;
  auto finished = Call(finish);
  if (!finished.ok()) return abort(finished.status());
  // As with a single copy, a 2xx status may carry an error document, so the body decides whether
  // the object was put together.
  if (!ParseCompletion(finished->body, "CompleteMultipartUploadResult", error)) {
    return abort(RemoteStatus::Failed(error));
  }
  return {};
}

RemoteStatus S3Bucket::Delete(const std::string& key) {
  // S3 answers a delete of a missing key with success: look first, so that a missing key
  // is told apart.
  auto found = Attributes(key);
  if (!found.ok()) return found.status();
  S3Call call;
  call.method = "DELETE";
  call.key = key;
  auto answer = Call(call);
  if (!answer.ok()) return answer.status();
  return {};
}

}  // namespace

// The integer division makes steps of 100 parts: parts 1 to 100 are 8 MiB, part 101 is 19 MiB and
// part 10,000 is 8 + 99 * 11 = 1097 MiB. Numbers below 1 count as 1.
std::int64_t PartSize(int number) {
  return kFirstPartSize + static_cast<std::int64_t>((std::max(number, 1) - 1) / 100) * 11 * kMiB;
}

RemoteResult<S3Endpoint> ResolveEndpoint(const S3Config& config) {
  S3Endpoint endpoint;
  if (config.endpoint.empty()) {
    const std::string region = config.region.empty() ? "us-east-1" : config.region;
    // The regions in China have their own domain, so "cn-north-1" leads to
    // s3.cn-north-1.amazonaws.com.cn.
    const std::string domain = region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
    endpoint.scheme = "https";
    endpoint.path_style = !HostLabel(config.bucket);
    // Bucket "logs" without a region gives logs.s3.us-east-1.amazonaws.com; bucket "my.logs" gives
    // s3.us-east-1.amazonaws.com, and the bucket then goes into the path.
    endpoint.host = (endpoint.path_style ? "" : config.bucket + ".") + "s3." + region + "." + domain;
    endpoint.base_url = "https://" + endpoint.host;
    return endpoint;
  }
  std::string text = config.endpoint;
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) {
    return RemoteStatus::Failed("endpoint [" + config.endpoint + "] must start with http:// or https://");
  }
  endpoint.scheme = text.substr(0, scheme_end);
  std::transform(endpoint.scheme.begin(), endpoint.scheme.end(), endpoint.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  endpoint.host = text.substr(scheme_end + 3);
  if (endpoint.scheme != "http" && endpoint.scheme != "https") {
    return RemoteStatus::Failed("endpoint [" + config.endpoint + "] must start with http:// or https://");
  }
  if (endpoint.host.empty() || endpoint.host.find_first_of("/?#@ ") != std::string::npos) {
    return RemoteStatus::Failed("endpoint [" + config.endpoint +
                                "] must be scheme://host[:port] without a path");
  }
  // The loopback check needs the name without its port: "localhost:9000" becomes "localhost". A
  // bracketed IPv6 address is cut after "]", because its own colons are not port separators:
  // "[::1]:9000" becomes "[::1]".
  std::string name = endpoint.host;
  if (name.front() == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else if (std::size_t colon = name.rfind(':'); colon != std::string::npos) {
    name = name.substr(0, colon);
  }
  if (endpoint.scheme == "http" && !IsLoopback(name) && !config.allow_plain_http) {
    return RemoteStatus::Failed(
        "endpoint [" + config.endpoint +
        "] is plain http to a host that is not loopback: use https, or allow plain http "
        "explicitly");
  }
  // A default port is left out of the Host header, as clients send it.
  auto drop = [&](const char* port) {
    const std::string suffix = std::string(":") + port;
    // The character before the suffix must not be a colon, so an address ending in "::80" keeps
    // its last group. "store:443" over https becomes "store", and "store:80" over https stays as
    // it is.
    if (endpoint.host.size() > suffix.size() &&
        endpoint.host.compare(endpoint.host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        endpoint.host[endpoint.host.size() - suffix.size() - 1] != ':') {
      endpoint.host.resize(endpoint.host.size() - suffix.size());
    }
  };
  drop(endpoint.scheme == "http" ? "80" : "443");
  // Built after the port is dropped, so the URL and the signed host header agree.
  endpoint.base_url = endpoint.scheme + "://" + endpoint.host;
  endpoint.path_style = true;
  return endpoint;
}

RemoteResult<std::unique_ptr<Bucket>> OpenS3Bucket(S3Config config) {
  if (config.bucket.empty()) return RemoteStatus::Failed("bucket name is empty");
  if (config.bucket.find('/') != std::string::npos) {
    return RemoteStatus::Failed("bucket name [" + config.bucket + "] must not contain \"/\"");
  }
  auto endpoint = ResolveEndpoint(config);
  if (!endpoint.ok()) return endpoint.status();
  // ResolveEndpoint has to run first, because the configuration is moved away here.
  auto connection = std::make_shared<const S3Connection>(std::move(config), std::move(endpoint.value()));
  return std::unique_ptr<Bucket>(std::make_unique<S3Bucket>(std::move(connection)));
}

}  // namespace ombrix::remote::objstore
