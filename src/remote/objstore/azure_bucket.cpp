/*
 * Reads, writes, lists, copies and deletes the blobs of one container over signed HTTP requests.
 * OpenAzureBucket checks the settings and builds one immutable AzureConnection, which the bucket,
 * its readers and its writers share. Each operation describes its request as an AzureCall; the
 * connection builds and signs it within the retry loop and words the errors. HTTP sessions stay
 * outside the connection: the caller passes one in. A writer sends numbered blocks on worker
 * threads, and the object appears only when Close sends the final request.
 */
#include "remote/objstore/azure_bucket.h"

#include <algorithm>
#include <thread>

#include "core/crypto.h"
#include "remote/bounds.h"
#include "remote/objstore/azure_signing.h"
#include "remote/objstore/azure_xml.h"
#include "remote/objstore/part_uploads.h"
#include "remote/objstore/s3_bucket.h"
#include "remote/objstore/s3_streams.h"
#include "remote/objstore/s3_xml.h"
#include "remote/objstore/store_request.h"
#include "remote/objstore/stream_reader.h"

namespace ombrix::remote::objstore {
namespace {

constexpr std::string_view kMsMetaPrefix = "x-ms-meta-";

bool Success(const HttpResponse& response) { return response.status >= 200 && response.status < 300; }

// The error document wins over the header; the header is what remains for a HEAD answer, which has
// no body. The result is empty when neither gives a code.
std::string ErrorCode(const HttpResponse& response) {
  if (std::optional<S3ErrorDoc> doc = ParseError(response.body)) return doc->code;
  return response.Header("x-ms-error-code");
}

// A 5xx status is enough by itself and the body is not parsed; below 500 only the three codes
// named here make an answer retryable. A 403 with AuthenticationFailed does not.
bool RetryableAnswer(const HttpResponse& response) {
  if (response.status >= 500) return true;
  const std::string code = ErrorCode(response);
  return code == "ServerBusy" || code == "OperationTimedOut" || code == "InternalError";
}

// Words for an answer that carries neither an error document nor an error code.
std::string StatusWords(long status) {
  switch (status) {
    case 403:
      return "AuthenticationFailed: the service refused the account key or the permission";
    case 404:
      return "NotFound: no such blob or container";
    case 409:
      return "Conflict: the request conflicts with the container's state";
    case 412:
      return "ConditionNotMet";
    case 503:
      return "ServerBusy: the service is busy";
    default:
      return "the service answered with an error";
  }
}

// Describes a request without its date and signature, so that it can be built more than once. It
// holds only a view of the body: the bytes must stay unchanged until Send returns.
struct AzureCall {
  std::string method = "GET";
  std::string key;        // empty: the container itself
  QueryParams query;      // raw names and values
  HttpHeaders headers;    // extra headers; the x-ms- ones are signed
  std::string_view body;  // kept alive by the caller
  bool repeatable = true;
  std::function<bool(std::string_view)> on_body;
  std::function<void(long, const HttpHeaders&)> on_head;
};

// The members are set in the constructor and the methods are const, because one connection is used
// by the bucket's thread and by a writer's worker threads. What changes during a request belongs
// in the HttpSession that the caller passes.
class AzureConnection {
 public:
  AzureConnection(AzureConfig config, std::string key, std::string base_url, std::string base_path)
      : config_(std::move(config)),
        key_(std::move(key)),
        base_url_(std::move(base_url)),
        base_path_(std::move(base_path)) {}

  // The answer, whatever its status, after the retries; an error when none arrived.
  RemoteResult<HttpResponse> Send(HttpSession& session, const AzureCall& call) const {
    RetryRules rules;
    rules.repeatable = call.repeatable;
    rules.retryable = RetryableAnswer;
    rules.sleep = config_.sleep;
    rules.where = base_url_ + base_path_;
    // Build is handed over as a function and not as a finished request: each run of it takes a new
    // x-ms-date and a signature to match.
    return SendWithRetries(
        session, [&] { return Build(call); }, rules);
  }

  // The answer of a call whose success has no body to stream; the error otherwise.
  RemoteResult<HttpResponse> Call(HttpSession& session, const AzureCall& call) const {
    auto answer = Send(session, call);
    if (!answer.ok()) return answer.status();
    if (!Success(answer.value())) return AnswerError(answer.value(), call);
    return answer;
  }

  // Prefers the error document, then the x-ms-error-code header, then words for the bare status.
  // With no endpoint path, a HEAD of blob "a" in container "c" that brings only the header
  // BlobNotFound gives "BlobNotFound (HTTP 404, HEAD /c/a)".
  RemoteStatus AnswerError(const HttpResponse& response, const AzureCall& call) const {
    const std::string what = call.method + " " + Path(call.key);
    const std::string status = "HTTP " + std::to_string(response.status);
    std::string code, message;
    if (std::optional<S3ErrorDoc> doc = ParseError(response.body)) {
      code = doc->code;
      // The service's messages go on with "\nRequestId:...\nTime:...": the first line says it.
      message = doc->message.substr(0, doc->message.find('\n'));
      while (!message.empty() && (message.back() == '\r' || message.back() == ' ')) message.pop_back();
    } else {
      code = response.Header("x-ms-error-code");
    }
    std::string text =
        code.empty() ? StatusWords(response.status) : code + (message.empty() ? "" : ": " + message);
    text += " (" + status + ", " + what + ")";
    // A 404 without a code counts as a missing blob only when the call names a key. With another
    // code, such as ContainerNotFound, the result stays a plain failure, so Exists reports an
    // error there and not false.
    if (code == "BlobNotFound" || (code.empty() && response.status == 404 && !call.key.empty())) {
      return RemoteStatus::NotFound(text);
    }
    return RemoteStatus::Failed(text);
  }

  // The blob's URL, as Copy Blob names its source.
  std::string Url(const std::string& key) const { return base_url_ + Path(key); }

  const AzureConfig& config() const { return config_; }

 private:
  // The container and key are encoded here but base_path_ goes in as it is, which is why
  // OpenAzureBucket refuses "?", "#", "%" and spaces in it. An empty key leaves the container's
  // own path, as List needs it.
  std::string Path(const std::string& key) const {
    std::string path = base_path_ + "/" + UriEncode(config_.container, false);
    if (!key.empty()) path += "/" + UriEncode(key, true);
    return path;
  }

  HttpRequest Build(const AzureCall& call) const {
    // The URL and the signature take the same encoded path and the same query pairs. If one were
    // changed alone, the service would compute another signature and refuse the request.
    const std::string path = Path(call.key);
    const std::string query = CanonicalQuery(call.query);
    HttpRequest request;
    request.method = call.method;
    request.url = base_url_ + path + (query.empty() ? "" : "?" + query);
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
    request.headers = call.headers;
    // The x-ms- headers must be in place before the signing request takes request.headers, since
    // the service includes them in what it verifies. Authorization can only follow, being the
    // result.
    request.headers.emplace_back("x-ms-date", HttpDate(std::chrono::system_clock::now()));
    request.headers.emplace_back("x-ms-version", kAzureVersion);
    AzureSigningRequest signing{call.method, path, call.query, request.headers, config_.account};
    // The HTTP client sends the length of every PUT body; it is signed as the service sees it.
    if (!call.body.empty()) signing.headers.emplace_back("Content-Length", std::to_string(call.body.size()));
    request.headers.emplace_back("Authorization", AzureAuthorization(signing, key_));
    return request;
  }

  AzureConfig config_;
  std::string key_;        // decoded account key
  std::string base_url_;   // scheme://host[:port]
  std::string base_path_;  // the endpoint's path ("" or "/account")
};

RemoteResult<BucketAttributes> AttributesOf(const HttpResponse& head) {
  return AttributesFromHeaders(head, kMsMetaPrefix);
}

// ---- writer ------------------------------------------------------------------------------

class AzureWriter final : public ByteWriter {
 public:
  AzureWriter(std::shared_ptr<const AzureConnection> connection, std::string key, HttpHeaders metadata)
      : connection_(std::move(connection)),
        key_(std::move(key)),
        metadata_(std::move(metadata)),
        blocks_([this](HttpSession& session, int number, const std::string& bytes) {
          return SendBlock(session, number, bytes);
        }) {
    // Block IDs of one upload share a random tag, so that the blocks of two writers of
    // one blob never mix; all IDs of a blob have the same length, as the service requires.
    unsigned char tag[6];
    SecureRandom(tag, sizeof tag);
    tag_ = Base64Encode(std::string_view(reinterpret_cast<const char*>(tag), sizeof tag));
    for (char& c : tag_) c = (c == '+' || c == '/') ? 'x' : c;
  }
  // Close alone sends the request that commits, so a writer dropped before it leaves no partial
  // object behind; the blocks still under way are cancelled.
  ~AzureWriter() override {
    if (!closed_) Abandon();
  }

  IoStatus Write(std::span<const char> data) override {
    if (closed_) return {"write after close"};
    return FillParts(
        buffer_, data, blocks_, [this] { return static_cast<std::size_t>(PartSize(next_block_)); },
        [this] { return QueueBlock(); });
  }

  IoStatus Close() override {
    // A second Close sends nothing and repeats the first result; an empty closing_error_ stands
    // for success. closed_ is set before Finish, so the destructor does not cancel after a Close.
    if (closed_) return {closing_error_};
    closed_ = true;
    closing_error_ = Finish();
    return {closing_error_};
  }

 private:
  std::string Finish() {
    // No block was queued, so the whole object, an empty one included, is still in buffer_ and
    // goes out as one Put Blob. That request needs the x-ms-blob-type header; the block list below
    // does not.
    if (next_block_ == 1) {
      AzureCall call;
      call.method = "PUT";
      call.key = key_;
      call.headers = metadata_;
      call.headers.emplace_back("x-ms-blob-type", "BlockBlob");
      call.body = buffer_;
      auto answer = connection_->Call(session_, call);
      return answer.ok() ? std::string() : answer.error();
    }
    if (!buffer_.empty()) {
      if (IoStatus sent = QueueBlock(); !sent.ok()) {
        Abandon();
        return sent.error;
      }
    }
    // The list needs the IDs of the blocks that were sent, so it comes last. The blob's bytes
    // follow the order of this list, not the order in which the blocks arrived.
    auto ids = blocks_.Finish();
    if (!ids.ok()) return ids.error();
    AzureCall call;
    call.method = "PUT";
    call.key = key_;
    call.query = {{"comp", "blocklist"}};
    call.headers = metadata_;
    // A named local because call.body is only a view: the text must outlive the call, its retries
    // included.
    const std::string body = BlockListBody(ids.value());
    call.body = body;
    auto answer = connection_->Call(session_, call);
    if (!answer.ok()) return "blocks of [" + key_ + "] not committed: " + answer.error();
    return {};
  }

  IoStatus QueueBlock() {
    // Blocks are numbered from 1, so block kMaxParts is still accepted and the one after it is
    // refused.
    if (next_block_ > kMaxParts)
      return {"object too large: more than " + std::to_string(kMaxParts) + " blocks"};
    std::string bytes = std::move(buffer_);
    // A moved-from string has an unspecified value; the assignment makes buffer_ surely empty for
    // the next block.
    buffer_ = std::string();
    // The number is used up even when Add fails, so a later Close does not take the object for one
    // that fits in a single Put Blob.
    RemoteStatus queued = blocks_.Add(next_block_++, std::move(bytes));
    if (!queued.ok()) return {queued.error()};
    return {};
  }

  // Six digits keep the lengths equal: with the tag "abcdefgh", block 7 is the Base64 form of
  // "abcdefgh-000007", which is 15 bytes and so 20 characters without padding.
  std::string BlockId(int number) const {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", number);
    return Base64Encode(tag_ + "-" + digits);
  }

  // Runs on a worker thread of blocks_.
  RemoteResult<std::string> SendBlock(HttpSession& session, int number, const std::string& bytes) {
    const std::string id = BlockId(number);
    AzureCall call;
    call.method = "PUT";
    call.key = key_;
    call.query = {{"comp", "block"}, {"blockid", id}};
    call.body = bytes;
    auto answer = connection_->Call(session, call);
    if (!answer.ok()) return answer.status();
    return id;
  }

  // A writer dropped without Close, or failed: nothing is committed, and the service
  // discards uncommitted blocks by itself.
  void Abandon() {
    blocks_.Cancel();
    closed_ = true;
  }

  std::shared_ptr<const AzureConnection> connection_;
  std::string key_;
  HttpHeaders metadata_;
  HttpSession session_;
  std::string tag_;
  std::string buffer_;
  // Number of the next block to queue. The value 1 also tells Finish that nothing was queued.
  int next_block_ = 1;
  bool closed_ = false;
  std::string closing_error_;
  // Declared last, so it is built after and destroyed before the fields that its upload function
  // reads through the captured pointer.
  PartUploads blocks_;
};

// ---- bucket ------------------------------------------------------------------------------

class AzureBucket final : public Bucket {
 public:
  explicit AzureBucket(std::shared_ptr<const AzureConnection> connection)
      : connection_(std::move(connection)) {}

  // Gathers the pages before it returns, so an error on a later page yields no partial listing.
  // Blobs and prefixes come as separate lists on each page and are merged by key once at the end.
  RemoteResult<std::vector<BucketEntry>> List(const std::string& prefix,
                                              const std::string& delimiter) override {
    std::vector<BucketEntry> blobs, prefixes;
    std::string marker;
    for (;;) {
      AzureCall call;
      call.query = {{"restype", "container"},
                    {"comp", "list"},
                    {"maxresults", std::to_string(connection_->config().list_page_size)}};
      if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
      if (!delimiter.empty()) call.query.emplace_back("delimiter", delimiter);
      if (!marker.empty()) call.query.emplace_back("marker", marker);
      auto answer = connection_->Call(session_, call);
      if (!answer.ok()) return answer.status();
      std::string error;
      std::optional<BlobListPage> page = ParseBlobList(answer->body, error);
      if (!page) return RemoteStatus::Failed("listing of [" + prefix + "]: " + error);
      std::move(page->blobs.begin(), page->blobs.end(), std::back_inserter(blobs));
      std::move(page->prefixes.begin(), page->prefixes.end(), std::back_inserter(prefixes));
      // Pages whose markers keep changing would otherwise be followed without end.
      if (blobs.size() + prefixes.size() > kMaxListingEntries)
        return RemoteStatus::Failed(ListingBoundError(prefix));
      // An empty marker ends the listing. A marker equal to the one just sent would fetch the same
      // page again: after a request with marker "m", an answer that names "m" once more is an
      // error.
      if (page->next_marker.empty()) break;
      if (page->next_marker == marker) {
        return RemoteStatus::Failed("listing of [" + prefix + "]: the service's pages do not advance");
      }
      marker = page->next_marker;
    }
    return MergeByKey(std::move(blobs), std::move(prefixes));
  }

  RemoteResult<BucketAttributes> Attributes(const std::string& key) override {
    auto head = Head(key);
    if (!head.ok()) return head.status();
    return AttributesOf(head.value());
  }

  RemoteResult<BucketObject> NewReader(const std::string& key) override {
    // The function below holds its own reference to the connection and a copy of the key, not the
    // bucket, so it does not depend on the bucket being alive.
    std::shared_ptr<const AzureConnection> connection = connection_;
    return OpenStreamReader(
        [connection, key](HttpSession& session, const HeadHandler& on_head, const BodyHandler& on_body) {
          AzureCall call;
          call.key = key;
          call.on_head = on_head;
          call.on_body = on_body;
          auto answer = connection->Send(session, call);
          if (!answer.ok()) return answer.status();
          if (!Success(answer.value())) return connection->AnswerError(answer.value(), call);
          return RemoteStatus();
        },
        AttributesOf);
  }

  RemoteResult<bool> Exists(const std::string& key) override {
    auto found = Head(key);
    if (found.ok()) return true;
    if (found.not_found()) return false;
    return found.status();
  }

  RemoteResult<std::unique_ptr<ByteWriter>> NewWriter(
      const std::string& key, const std::map<std::string, std::string>& metadata) override {
    return std::unique_ptr<ByteWriter>(
        std::make_unique<AzureWriter>(connection_, key, MetadataHeaders(metadata, kMsMetaPrefix)));
  }

  // Looks at the source first, so a missing blob comes back as kNotFound before the destination is
  // touched. The service may finish at once or answer pending; then the destination's properties
  // are read until the state changes.
  RemoteStatus Copy(const std::string& destination, const std::string& source) override {
    auto found = Head(source);
    if (!found.ok()) return found.status();
    AzureCall call;
    call.method = "PUT";
    call.key = destination;
    call.headers = {{"x-ms-copy-source", connection_->Url(source)}};
    auto answer = connection_->Call(session_, call);
    if (!answer.ok()) return answer.status();
    const std::string what = "copy of [" + source + "] to [" + destination + "]";
    CopyState state = ReadCopyState(answer.value());
    std::string progress = state.progress;
    auto last_move = std::chrono::steady_clock::now();
    while (state.kind == CopyState::kPending) {
      Wait(connection_->config().copy_poll);
      auto head = Head(destination);
      if (!head.ok()) return RemoteStatus::Failed(what + ": " + head.error());
      CopyState now = ReadCopyState(head.value());
      // IDs are compared only when both are known. A different one means that another copy to the
      // same blob took over, and its success would say nothing about this one.
      if (!now.id.empty() && !state.id.empty() && now.id != state.id) {
        return RemoteStatus::Failed(what + ": replaced by another copy");
      }
      // A change of the text restarts the clock: going from "100/400" to "300/400" does, while
      // "300/400" unchanged for more than 15 minutes ends the copy. The limit is on standstill,
      // not on total time.
      if (now.progress != progress) {
        progress = now.progress;
        last_move = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_move > kCopyStall) {
        Abort(destination, state.id);
        return RemoteStatus::Failed(what + ": no progress for " + std::to_string(kCopyStall.count()) +
                                    " minutes at " + progress + " bytes; aborted");
      }
      // Keeping the first ID leaves the comparison above and Abort tied to the copy started here,
      // whatever later answers carry.
      now.id = state.id;
      state = now;
    }
    switch (state.kind) {
      case CopyState::kSuccess:
        return {};
      case CopyState::kFailed:
      case CopyState::kAborted:
        return RemoteStatus::Failed(what + " " + state.status +
                                    (state.description.empty() ? "" : ": " + state.description));
      default:
        return RemoteStatus::Failed(what + ": the service gave no copy status [" + state.status + "]");
    }
  }

  RemoteStatus Delete(const std::string& key) override {
    AzureCall call;
    call.method = "DELETE";
    call.key = key;
    auto answer = connection_->Call(session_, call);
    if (!answer.ok()) return answer.status();
    return {};
  }

 private:
  // Get Blob Properties: the head of the blob, or the error (kNotFound when there is none).
  RemoteResult<HttpResponse> Head(const std::string& key) {
    AzureCall call;
    call.method = "HEAD";
    call.key = key;
    return connection_->Call(session_, call);
  }

  // Best effort: the caller reports the stall in either case, so the answer is dropped. Without an
  // ID the request could not name the copy to end.
  void Abort(const std::string& key, const std::string& copy_id) {
    if (copy_id.empty()) return;
    AzureCall call;
    call.method = "PUT";
    call.key = key;
    call.query = {{"comp", "copy"}, {"copyid", copy_id}};
    call.headers = {{"x-ms-copy-action", "abort"}};
    (void)connection_->Send(session_, call);
  }

  void Wait(std::chrono::milliseconds delay) const {
    if (connection_->config().sleep) {
      connection_->config().sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  }

  std::shared_ptr<const AzureConnection> connection_;
  HttpSession session_;
};

}  // namespace

// The comparison is exact, and kind keeps its default kUnknown when the header is absent or holds
// another word; the status text is kept for the error message.
CopyState ReadCopyState(const HttpResponse& response) {
  CopyState state;
  state.status = response.Header("x-ms-copy-status");
  state.description = response.Header("x-ms-copy-status-description");
  state.progress = response.Header("x-ms-copy-progress");
  state.id = response.Header("x-ms-copy-id");
  if (state.status == "success") {
    state.kind = CopyState::kSuccess;
  } else if (state.status == "pending") {
    state.kind = CopyState::kPending;
  } else if (state.status == "failed") {
    state.kind = CopyState::kFailed;
  } else if (state.status == "aborted") {
    state.kind = CopyState::kAborted;
  }
  return state;
}

// Order matters: the account must be known to be non-empty before the default host is formed from
// it, and the path is split off before ResolveEndpoint sees the origin.
RemoteResult<std::unique_ptr<Bucket>> OpenAzureBucket(AzureConfig config) {
  if (config.account.empty()) return RemoteStatus::Failed("storage account name is empty");
  if (config.container.empty()) return RemoteStatus::Failed("container name is empty");
  if (config.container.find('/') != std::string::npos) {
    return RemoteStatus::Failed("container name [" + config.container + "] must not contain \"/\"");
  }
  std::optional<std::string> key = Base64Decode(config.account_key);
  if (config.account_key.empty() || !key || key->empty()) {
    return RemoteStatus::Failed("the account key is not valid base64");
  }
  // The endpoint's origin is checked as the S3 bucket checks its endpoint; its path (the
  // account on the storage emulator) goes before the container in every request.
  std::string origin =
      config.endpoint.empty() ? "https://" + config.account + ".blob.core.windows.net" : config.endpoint;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string path;
  if (std::size_t scheme = origin.find("://"); scheme != std::string::npos) {
    if (std::size_t slash = origin.find('/', scheme + 3); slash != std::string::npos) {
      path = origin.substr(slash);
      origin.resize(slash);
    }
  }
  // The path is placed in the URL and signed as given, so characters that would start a query or
  // fragment, or belong to an encoding, cannot be accepted.
  if (path.find_first_of("?#% ") != std::string::npos) {
    return RemoteStatus::Failed("endpoint [" + config.endpoint + "] must be scheme://host[:port][/path]");
  }
  S3Config check;
  check.endpoint = origin;
  check.allow_plain_http = config.allow_plain_http;
  auto endpoint = ResolveEndpoint(check);
  if (!endpoint.ok()) return endpoint.status();
  auto connection = std::make_shared<const AzureConnection>(std::move(config), std::move(*key),
                                                            endpoint->base_url, std::move(path));
  return std::unique_ptr<Bucket>(std::make_unique<AzureBucket>(std::move(connection)));
}

}  // namespace ombrix::remote::objstore
