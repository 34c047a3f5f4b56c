/*
 * Implements the Bucket contract over the JSON API of Google Cloud Storage. Requests are described
 * as a GcsCall and go through GcsConnection, which adds the bearer token, retries, and turns
 * failed answers into errors worded by GcsErrorText. One const connection is shared by the bucket,
 * its writers and its readers, while the bucket and each writer keep an HttpSession of their own.
 * Uploads are resumable sessions: Write sends chunks as they fill, and Close must follow to send
 * the rest and finish the object. OpenGcsBucket checks the configuration before it builds a
 * connection.
 */
#include "remote/objstore/gcs_bucket.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "core/json.h"
#include "remote/bounds.h"
#include "remote/objstore/s3_bucket.h"
#include "remote/objstore/s3_xml.h"
#include "remote/objstore/sigv4.h"
#include "remote/objstore/store_request.h"
#include "remote/objstore/stream_reader.h"

namespace ombrix::remote::objstore {
namespace {

// JSON answers (listing pages, object resources) larger than this are refused.
constexpr std::size_t kMaxJsonAnswer = std::size_t{16} << 20;

// A 308 falls outside this range, so SendChunk and QueryPersisted test for it themselves; Call
// would report it as an error.
bool Success(long status) { return status >= 200 && status < 300; }

// Failures that may pass by waiting. A 401 is left out because GcsConnection::Send answers it with
// a new token instead.
bool RetryableAnswer(const HttpResponse& response) {
  return response.status >= 500 || response.status == 429 || response.status == 408;
}

// Fallback wording for GcsErrorText when the body yields neither a reason nor a message, for
// example when it is empty or not JSON.
std::string StatusWords(long status) {
  switch (status) {
    case 401:
      return "unauthorized: the service refused the access token";
    case 403:
      return "forbidden: the credentials lack the permission";
    case 404:
      return "notFound: no such object or bucket";
    case 412:
      return "conditionNotMet";
    case 429:
      return "rateLimitExceeded: too many requests";
    default:
      return "the service answered with an error";
  }
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The JSON API writes 64-bit numbers as strings, so 1024 and "1024" both give 1024. The whole text
// must be a number: "", "12a" and a string beyond the 64-bit range give nullopt.
std::optional<std::int64_t> Integer(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The generation stays empty when the resource has none that reads as an integer; NewReader then
// asks for the media without naming one.
struct GcsObject {
  std::string name;
  BucketAttributes attributes;
  std::string generation;
};

// An object resource of the JSON API: name, size, updated time, custom metadata.
std::optional<GcsObject> ReadObject(const Json& item, std::string& error) {
  // Name, size and updated time are required. A resource lacking one is refused, which makes List
  // fail as a whole instead of returning a listing with gaps. Metadata and generation are
  // optional.
  GcsObject object;
  if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
    error = "an object resource without a name";
    return std::nullopt;
  }
  object.name = item["name"].get<std::string>();
  std::optional<std::int64_t> size = item.contains("size") ? Integer(item["size"]) : std::nullopt;
  if (!size || *size < 0) {
    error = "object [" + object.name + "] has no valid size";
    return std::nullopt;
  }
  object.attributes.size = *size;
  std::optional<std::int64_t> updated;
  if (item.contains("updated") && item["updated"].is_string())
    updated = ParseIsoTime(item["updated"].get<std::string>());
  if (!updated) {
    error = "object [" + object.name + "] has no valid updated time";
    return std::nullopt;
  }
  object.attributes.mtime_ms = *updated;
  if (item.contains("metadata") && item["metadata"].is_object()) {
    // Names are lower-cased, so an entry stored as "OmbrixTS" is found under "ombrixts". Values
    // that are not strings are skipped.
    for (const auto& [name, value] : item["metadata"].items()) {
      if (value.is_string()) object.attributes.metadata[Lower(name)] = value.get<std::string>();
    }
  }
  if (item.contains("generation")) {
    // Printed again from the parsed integer, so NewReader can append it to a URL without encoding
    // it.
    if (std::optional<std::int64_t> generation = Integer(item["generation"]))
      object.generation = std::to_string(*generation);
  }
  return object;
}

// One request before authorization. Send may build it more than once, so the bytes behind body
// must stay alive and unchanged until Send returns.
struct GcsCall {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string_view body;  // kept alive by the caller
  bool repeatable = true;
  std::function<bool(std::string_view)> on_body;
  HeadHandler on_head;
  std::string what;  // the request in error texts, as "GET a/b.txt"
};

// Holds what all requests have in common. Its methods are const and its configuration is fixed at
// construction, so one instance can be shared through shared_ptr, and a reader or writer may
// outlive the bucket that opened it.
class GcsConnection {
 public:
  GcsConnection(GcsConfig config, std::string base_url)
      : config_(std::move(config)), base_url_(std::move(base_url)) {}

  // The answer, whatever its status, after the retries (and one more try with a new token
  // after a 401); an error when none arrived or no token could be had.
  RemoteResult<HttpResponse> Send(HttpSession& session, const GcsCall& call) const {
    // At most two rounds: if round 0 ends in a 401, the token is invalidated and round 1 sends the
    // call with a newly requested one. Whatever round 1 gives, a second 401 included, is returned.
    for (int round = 0;; ++round) {
      google::TokenResult token = config_.credentials->Token();
      if (!token.ok()) return RemoteStatus::Failed("no access token: " + token.error);
      RetryRules rules;
      rules.repeatable = call.repeatable;
      rules.retryable = RetryableAnswer;
      rules.sleep = config_.sleep;
      rules.where = base_url_;
      auto answer = SendWithRetries(
          session, [&] { return Build(call, token.token); }, rules);
      if (!answer.ok() || answer->status != 401 || round == 1) return answer;
      // Must come before the next Token() call, which could otherwise hand out the refused token
      // again.
      config_.credentials->Invalidate(token.token);
    }
  }

  // The answer of a call that succeeded; the error otherwise.
  RemoteResult<HttpResponse> Call(HttpSession& session, const GcsCall& call) const {
    auto answer = Send(session, call);
    if (!answer.ok()) return answer.status();
    if (!Success(answer->status)) return AnswerError(answer.value(), call);
    return answer;
  }

  // A 404 gets its own kind of status because callers act on it: Exists turns it into false, while
  // other failures stay errors.
  RemoteStatus AnswerError(const HttpResponse& response, const GcsCall& call) const {
    std::string text = GcsErrorText(response.status, response.body, call.what);
    if (response.status == 404) return RemoteStatus::NotFound(text);
    return RemoteStatus::Failed(text);
  }

  std::string BucketUrl() const { return base_url_ + "/storage/v1/b/" + UriEncode(config_.bucket, false); }
  std::string ObjectUrl(const std::string& key) const { return BucketUrl() + "/o/" + UriEncode(key, false); }
  std::string UploadUrl() const {
    return base_url_ + "/upload/storage/v1/b/" + UriEncode(config_.bucket, false) + "/o";
  }

  const GcsConfig& config() const { return config_; }

 private:
  // The token is added to a copy of the call's headers, so building the same call again does not
  // pile up Authorization headers.
  HttpRequest Build(const GcsCall& call, const std::string& token) const {
    HttpRequest request;
    request.method = call.method;
    request.url = call.url;
    request.timeout = std::chrono::milliseconds(0);
    request.connect_timeout = kConnectTimeout;
    request.stall_timeout = kStallTimeout;
    request.verify_peer = config_.verify_peer;
    request.ca_file = config_.ca_file;
    request.max_body = kMaxJsonAnswer;
    request.body_view = call.body;
    request.on_body = call.on_body;
    request.on_head = call.on_head;
    request.headers = call.headers;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    return request;
  }

  GcsConfig config_;
  std::string base_url_;  // scheme://host[:port]
};

// Parsing with exceptions off gives a discarded value for malformed text. That is not an object
// either, so one test covers broken JSON as well as arrays and plain values.
RemoteResult<Json> JsonBody(const HttpResponse& answer, const std::string& what) {
  Json doc = Json::parse(answer.body, nullptr, false);
  if (!doc.is_object()) return RemoteStatus::Failed(what + ": the service's answer is not a JSON object");
  return doc;
}

// ---- writer ------------------------------------------------------------------------------

class GcsWriter final : public ByteWriter {
 public:
  // Sends nothing yet: the session starts with the first chunk, so a writer dropped before that
  // leaves nothing to cancel.
  GcsWriter(std::shared_ptr<const GcsConnection> connection, std::string key,
            std::map<std::string, std::string> metadata)
      : connection_(std::move(connection)), key_(std::move(key)), metadata_(std::move(metadata)) {}
  ~GcsWriter() override {
    if (!closed_) Abandon();
  }

  // Buffers data until a chunk is full, then sends it. With a chunk size of 262144 and 200000
  // bytes buffered, a write of 100000 takes 62144, sends the chunk and, if the service keeps all
  // of it, leaves 37856 in the buffer. After success the buffer holds less than one chunk, which
  // gives the loop room to go on.
  IoStatus Write(std::span<const char> data) override {
    if (closed_) return {"write after close"};
    if (!failure_.empty()) return {failure_};
    const std::size_t chunk = static_cast<std::size_t>(connection_->config().chunk_size);
    while (!data.empty()) {
      // The inner min keeps the unsigned subtraction from wrapping around should the buffer hold
      // more than a chunk.
      const std::size_t take = std::min(data.size(), chunk - std::min(chunk, buffer_.size()));
      buffer_.append(data.data(), take);
      data = data.subspan(take);
      if (buffer_.size() >= chunk) {
        if (std::string error = SendChunk(false); !error.empty()) {
          // The first failure sticks: later writes return it without sending, and Close skips the
          // last chunk and cancels the session.
          failure_ = error;
          return {failure_};
        }
      }
    }
    return {};
  }

  // Finishes the object, so its result must be checked even when every Write succeeded: the bytes
  // still buffered are sent here. A second call returns the first result and sends nothing.
  IoStatus Close() override {
    if (closed_) return {failure_};
    closed_ = true;
    if (failure_.empty()) {
      // The last chunk names the total; what stays unsent after it is a failure.
      failure_ = SendChunk(true);
    }
    if (!failure_.empty()) Abandon();
    buffer_ = std::string();
    return {failure_};
  }

 private:
  std::string What() const { return "upload of [" + key_ + "]"; }

  // A writer dropped without Close, or failed: the session is cancelled, so that nothing
  // of it is kept (the service would otherwise hold it for a week). Best effort.
  void Abandon() {
    closed_ = true;
    if (session_url_.empty()) return;
    GcsCall call;
    call.method = "DELETE";
    call.url = session_url_;
    call.what = "DELETE " + key_ + " (resumable session)";
    call.repeatable = false;  // one try: a job that stops is not held up by retries
    (void)connection_->Send(session_, call);
    session_url_.clear();
  }

  // Name and metadata travel in this one JSON body; the chunks that follow carry just bytes and
  // their range. The answer's Location header is the URL the chunks are put to.
  std::string StartSession() {
    Json resource = {{"name", key_}};
    if (!metadata_.empty()) {
      resource["metadata"] = Json::object();
      for (const auto& [name, value] : metadata_) resource["metadata"][name] = value;
    }
    // A named local, because GcsCall::body is a view and Send may read it again for a retry.
    const std::string body = resource.dump();
    GcsCall call;
    call.method = "POST";
    call.url = connection_->UploadUrl() + "?uploadType=resumable";
    call.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
    call.body = body;
    call.what = "POST " + key_ + " (resumable session)";
    auto answer = connection_->Call(session_, call);
    if (!answer.ok()) return answer.error();
    session_url_ = answer->Header("Location");
    if (session_url_.empty()) return What() + ": the service gave no session URI";
    // The URL is used as it stands, without being joined to base_url_, so a relative one such as
    // "/upload/x" is refused here.
    if (session_url_.rfind("https://", 0) != 0 && session_url_.rfind("http://", 0) != 0) {
      return What() + ": the session URI is not an http(s) URL";
    }
    return {};
  }

  // Sends the buffer's whole chunks (all of it when `last`), as far as the service keeps
  // them; the error text, or empty.
  std::string SendChunk(bool last) {
    // An empty file starts a session too, by way of the chunk that Close sends.
    if (session_url_.empty()) {
      if (std::string error = StartSession(); !error.empty()) return error;
    }
    int failures = 0;
    std::string failure;
    // Each round sends from offset_, the first byte the service lacks, so the range and the buffer
    // must move together; Advance sees to that.
    for (;;) {
      const std::size_t chunk = static_cast<std::size_t>(connection_->config().chunk_size);
      const std::size_t length = last ? buffer_.size() : std::min(buffer_.size(), chunk);
      // The service takes chunks in multiples of 256 KiB until the last one, so a shorter rest
      // waits in the buffer for more data or for Close.
      if (!last && length < chunk) return {};
      const std::int64_t end = offset_ + static_cast<std::int64_t>(length);
      std::string range;
      if (length == 0) {
        range = "bytes */" + std::to_string(offset_);
      } else {
        range = "bytes " + std::to_string(offset_) + "-" + std::to_string(end - 1) + "/" +
                (last ? std::to_string(end) : std::string("*"));
      }
      GcsCall call;
      call.method = "PUT";
      call.url = session_url_;
      call.headers = {{"Content-Range", range}};
      call.body = std::string_view(buffer_).substr(0, length);
      call.what = "PUT " + key_ + " (" + range + ")";
      // Each chunk is sent once per round here: a failed one asks the session how far it got.
      call.repeatable = false;
      auto answer = connection_->Send(session_, call);
      std::string error;
      if (answer.ok()) {
        const long status = answer->status;
        if (Success(status)) {
          // The total was still given as "*", so a finished object here would lack the bytes yet
          // to come.
          if (!last) return What() + ": the service ended the upload before its last chunk";
          offset_ = end;
          buffer_.clear();
          return {};
        }
        if (status == 308) {
          auto kept = Persisted(answer.value());
          if (!kept.ok()) return kept.error();
          const std::int64_t before = offset_;
          // The service may keep part of a chunk. With offset_ at 0, 524288 bytes sent and the
          // Range "bytes=0-262143", the first 262144 bytes leave the buffer and offset_ becomes
          // 262144. The other half is sent again at once when `last`, else it waits until Write
          // has refilled the chunk.
          if (std::string moved = Advance(kept.value()); !moved.empty()) return moved;
          // A service that keeps nothing of what it is sent would be fed the chunk forever.
          if (offset_ > before) {
            // Progress clears the count, so a long upload that advances in small steps is not
            // ended by kAttempts.
            failures = 0;
          } else if (++failures >= kAttempts) {
            return What() + " failed: the service kept nothing of " + std::to_string(kAttempts) + " tries";
          }
          // When `last`, even an empty buffer needs another round: a 308 means the object is not
          // finished, and the next request names its total.
          if (!last && buffer_.size() < chunk) return {};
          continue;
        }
        if (status == 401) {
          // The token expired on the way: Send already fetched a new one and tried again.
          return connection_->AnswerError(answer.value(), call).error();
        }
        // Starting over in a new session is not possible from here, because bytes the old one had
        // confirmed are already gone from the buffer.
        if (status == 404 || status == 410) {
          return What() +
                 ": the upload session is gone: " + connection_->AnswerError(answer.value(), call).error();
        }
        if (!RetryableAnswer(answer.value())) return connection_->AnswerError(answer.value(), call).error();
        error = connection_->AnswerError(answer.value(), call).error();
      } else {
        error = answer.error();
      }
      // No answer, or a passing failure: ask how much arrived, then go on from there.
      if (++failures >= kAttempts) return What() + " failed: " + error;
      // The argument is the number of the coming try: 2 after the first failure.
      Pause(failures + 1);
      // The chunk may have arrived in whole or in part although its answer was lost. Asking first
      // keeps the next range in step with what the session holds.
      auto kept = QueryPersisted();
      if (!kept.ok()) return What() + " failed: " + error + "; then: " + kept.error();
      if (kept->first) {  // the service completed the object meanwhile
        // A completed session after the last chunk means that the chunk arrived and just its
        // answer was lost. Neither offset_ nor the buffer has changed since `end` was computed
        // from them, so the sum matches.
        if (last && buffer_.size() + static_cast<std::size_t>(offset_) == static_cast<std::size_t>(end)) {
          offset_ = end;
          buffer_.clear();
          return {};
        }
        return What() + ": the service ended the upload before its last chunk";
      }
      if (std::string moved = Advance(kept->second); !moved.empty()) return moved;
    }
  }

  // The offset the service holds, from the Range header of a 308 answer.
  RemoteResult<std::int64_t> Persisted(const HttpResponse& answer) const {
    // The header names the last byte held, counted from 0, so "bytes=0-262143" means 262144 bytes;
    // without a header nothing is held. A wrong prefix, missing digits or trailing text as in
    // "bytes=0-12x" all leave `last` at -1 and share one error.
    const std::string range = answer.Header("Range");
    if (range.empty()) return std::int64_t{0};
    const std::string prefix = "bytes=0-";
    std::int64_t last = -1;
    if (range.rfind(prefix, 0) == 0) {
      auto [end, ec] = std::from_chars(range.data() + prefix.size(), range.data() + range.size(), last, 10);
      if (ec != std::errc() || end != range.data() + range.size()) last = -1;
    }
    if (last < 0) return RemoteStatus::Failed(What() + ": the service's Range [" + range + "] is malformed");
    return last + 1;
  }

  // Asks the session how far it got: (complete, the offset held).
  RemoteResult<std::pair<bool, std::int64_t>> QueryPersisted() {
    // This request carries no data and moves nothing, so unlike a chunk it stays repeatable. For a
    // completed session the offset is a mere 0, which SendChunk does not read.
    GcsCall call;
    call.method = "PUT";
    call.url = session_url_;
    call.headers = {{"Content-Range", "bytes */*"}};
    call.what = "PUT " + key_ + " (status of the session)";
    auto answer = connection_->Send(session_, call);
    if (!answer.ok()) return answer.status();
    if (Success(answer->status)) return std::make_pair(true, std::int64_t{0});
    if (answer->status != 308) return connection_->AnswerError(answer.value(), call);
    auto kept = Persisted(answer.value());
    if (!kept.ok()) return kept.status();
    return std::make_pair(false, kept.value());
  }

  // Drops from the buffer what the service holds; an error when it claims more than was
  // sent or less than it held before.
  std::string Advance(std::int64_t persisted) {
    // Bytes before offset_ have been dropped and cannot be sent again, and a count beyond the
    // buffer would cover bytes that were not sent. With offset_ at 262144 and 1000 bytes buffered,
    // 262144 to 263144 is accepted; the lower end means no progress.
    const std::int64_t sent_end = offset_ + static_cast<std::int64_t>(buffer_.size());
    if (persisted < offset_ || persisted > sent_end) {
      return What() + ": the service holds " + std::to_string(persisted) + " bytes, expected " +
             std::to_string(offset_) + " to " + std::to_string(sent_end);
    }
    buffer_.erase(0, static_cast<std::size_t>(persisted - offset_));
    offset_ = persisted;
    return {};
  }

  // Takes the configured sleep when there is one, the same that Send passes to its retries, so
  // both kinds of waiting are controlled in one place.
  void Pause(int attempt) const {
    std::chrono::milliseconds delay = RetryDelay(attempt);
    if (connection_->config().sleep) {
      connection_->config().sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  }

  std::shared_ptr<const GcsConnection> connection_;
  std::string key_;
  std::map<std::string, std::string> metadata_;
  HttpSession session_;
  // Empty until the service has named the session, and again after Abandon; SendChunk and Abandon
  // go by this to tell whether a session exists.
  std::string session_url_;
  std::string buffer_;       // bytes from offset_ on, not yet held by the service
  std::int64_t offset_ = 0;  // bytes the service holds
  bool closed_ = false;
  // Empty as long as nothing failed; once set, no further data is sent.
  std::string failure_;
};

// ---- bucket ------------------------------------------------------------------------------

class GcsBucket final : public Bucket {
 public:
  // Listings, lookups, copies and deletes take turns on session_. Writers and stream readers do
  // not use it, so a transfer under way does not get in their way.
  explicit GcsBucket(std::shared_ptr<const GcsConnection> connection) : connection_(std::move(connection)) {}

  // Follows the pages to the end; an error on any page discards the earlier ones, so a caller does
  // not get a partial listing. With prefix "a/" and delimiter "/", the object "a/b.txt" arrives as
  // an item, and all keys below "a/c/" as the single prefix "a/c/".
  RemoteResult<std::vector<BucketEntry>> List(const std::string& prefix,
                                              const std::string& delimiter) override {
    std::vector<BucketEntry> objects, prefixes;
    std::string token;
    for (;;) {
      QueryParams query = {{"maxResults", std::to_string(connection_->config().list_page_size)}};
      if (!prefix.empty()) query.emplace_back("prefix", prefix);
      if (!delimiter.empty()) query.emplace_back("delimiter", delimiter);
      if (!token.empty()) query.emplace_back("pageToken", token);
      GcsCall call;
      call.url = connection_->BucketUrl() + "/o?" + CanonicalQuery(query);
      call.what = "GET list of [" + prefix + "]";
      auto answer = connection_->Call(session_, call);
      if (!answer.ok()) return answer.status();
      const std::string what = "listing of [" + prefix + "]";
      auto doc = JsonBody(answer.value(), what);
      if (!doc.ok()) return doc.status();
      // The service leaves out empty lists, so a page with neither items nor prefixes is valid and
      // may still name a next page.
      if (doc->contains("items")) {
        if (!doc.value()["items"].is_array()) return RemoteStatus::Failed(what + ": items is not a list");
        for (const Json& item : doc.value()["items"]) {
          std::string error;
          std::optional<GcsObject> object = ReadObject(item, error);
          if (!object) return RemoteStatus::Failed(what + ": " + error);
          objects.push_back({object->name, false, object->attributes.size, object->attributes.mtime_ms});
        }
      }
      if (doc->contains("prefixes")) {
        if (!doc.value()["prefixes"].is_array())
          return RemoteStatus::Failed(what + ": prefixes is not a list");
        for (const Json& item : doc.value()["prefixes"]) {
          if (!item.is_string()) return RemoteStatus::Failed(what + ": a prefix is not a text");
          // A prefix is not an object and has neither size nor time, hence the zeros.
          prefixes.push_back({item.get<std::string>(), true, 0, 0});
        }
      }
      // Tested after each page, so what is held in memory exceeds the bound by one page at most.
      if (objects.size() + prefixes.size() > kMaxListingEntries)
        return RemoteStatus::Failed(ListingBoundError(prefix));
      std::string next;
      if (doc->contains("nextPageToken") && doc.value()["nextPageToken"].is_string())
        next = doc.value()["nextPageToken"].get<std::string>();
      if (next.empty()) break;
      // The same token again would fetch the same page without end.
      if (next == token) return RemoteStatus::Failed(what + ": the service's pages do not advance");
      token = next;
    }
    return MergeByKey(std::move(objects), std::move(prefixes));
  }

  RemoteResult<BucketAttributes> Attributes(const std::string& key) override {
    auto object = Resource(key);
    if (!object.ok()) return object.status();
    return object->attributes;
  }

  // Reads the resource first, then opens the media of that same generation. If the object is
  // replaced in between, the reader does not pair the new bytes with the old size and time.
  RemoteResult<BucketObject> NewReader(const std::string& key) override {
    auto object = Resource(key);
    if (!object.ok()) return object.status();
    // The callback captures this copy instead of the bucket, so the reader can go on after the
    // bucket is destroyed.
    std::shared_ptr<const GcsConnection> connection = connection_;
    std::string url = connection_->ObjectUrl(key) + "?alt=media";
    // The media of the generation whose metadata was read: size and time belong to it.
    if (!object->generation.empty()) url += "&generation=" + object->generation;
    BucketAttributes attributes = object->attributes;
    return OpenStreamReader(
        [connection, key, url](HttpSession& session, const HeadHandler& on_head, const BodyHandler& on_body) {
          GcsCall call;
          call.url = url;
          call.on_head = on_head;
          call.on_body = on_body;
          call.what = "GET " + key;
          auto answer = connection->Send(session, call);
          if (!answer.ok()) return answer.status();
          if (!Success(answer->status)) return connection->AnswerError(answer.value(), call);
          return RemoteStatus();
        },
        [attributes](const HttpResponse&) -> RemoteResult<BucketAttributes> { return attributes; });
  }

  // An empty key counts as not existing, since Resource answers it with kNotFound. Errors other
  // than that are passed on, so a refused request is not mistaken for a missing object.
  RemoteResult<bool> Exists(const std::string& key) override {
    auto object = Resource(key);
    if (object.ok()) return true;
    if (object.not_found()) return false;
    return object.status();
  }

  RemoteResult<std::unique_ptr<ByteWriter>> NewWriter(
      const std::string& key, const std::map<std::string, std::string>& metadata) override {
    if (key.empty()) return RemoteStatus::Failed("an object name must not be empty");
    return std::unique_ptr<ByteWriter>(std::make_unique<GcsWriter>(connection_, key, metadata));
  }

  // Copies within the bucket on the service's side. A large copy may need several calls, each
  // carrying the rewriteToken of the answer before it. No precondition is sent, so a caller that
  // must not replace an existing destination has to check for it first.
  RemoteStatus Copy(const std::string& destination, const std::string& source) override {
    const std::string what = "copy of [" + source + "] to [" + destination + "]";
    const std::string base = connection_->ObjectUrl(source) + "/rewriteTo/b/" +
                             UriEncode(connection_->config().bucket, false) + "/o/" +
                             UriEncode(destination, false);
    std::string token;
    // Bounds the calls, so a service that keeps answering "not done" cannot hold the job forever.
    for (int calls = 0; calls < kMaxRewriteCalls; ++calls) {
      GcsCall call;
      call.method = "POST";
      call.url = base + (token.empty() ? "" : "?rewriteToken=" + UriEncode(token, false));
      call.headers = {{"Content-Type", "application/json"}};
      call.body = "{}";
      call.what = "POST rewrite " + source + " -> " + destination;
      auto answer = connection_->Call(session_, call);
      if (!answer.ok()) return answer.status();
      auto doc = JsonBody(answer.value(), what);
      if (!doc.ok()) return doc.status();
      if (doc->contains("done") && doc.value()["done"].is_boolean() && doc.value()["done"].get<bool>())
        return {};
      std::string next;
      if (doc->contains("rewriteToken") && doc.value()["rewriteToken"].is_string())
        next = doc.value()["rewriteToken"].get<std::string>();
      if (next.empty())
        return RemoteStatus::Failed(what + ": not done, and the service gave no rewriteToken");
      token = next;
    }
    return RemoteStatus::Failed(what + ": not done after " + std::to_string(kMaxRewriteCalls) +
                                " rewrite calls");
  }

  // Deleting a missing object gives kNotFound, not success; a caller for whom both are fine must
  // allow for it.
  RemoteStatus Delete(const std::string& key) override {
    GcsCall call;
    call.method = "DELETE";
    call.url = connection_->ObjectUrl(key);
    call.what = "DELETE " + key;
    auto answer = connection_->Call(session_, call);
    if (!answer.ok()) return answer.status();
    return {};
  }

 private:
  // The object's resource (its metadata); kNotFound when there is none.
  RemoteResult<GcsObject> Resource(const std::string& key) {
    // With an empty name the URL would end in "/o/" and address no object, so the answer is given
    // without a request.
    if (key.empty()) return RemoteStatus::NotFound("no object has an empty name");
    GcsCall call;
    call.url = connection_->ObjectUrl(key);
    call.what = "GET " + key;
    auto answer = connection_->Call(session_, call);
    if (!answer.ok()) return answer.status();
    auto doc = JsonBody(answer.value(), "metadata of [" + key + "]");
    if (!doc.ok()) return doc.status();
    std::string error;
    std::optional<GcsObject> object = ReadObject(doc.value(), error);
    if (!object) return RemoteStatus::Failed("metadata of [" + key + "]: " + error);
    return *object;
  }

  std::shared_ptr<const GcsConnection> connection_;
  HttpSession session_;
};

}  // namespace

// Puts the service's own words first: reason "notFound" and message "No such object" for "GET
// a/b.txt" give "notFound: No such object (HTTP 404, GET a/b.txt)". If just one of the two is
// present it stands alone; with neither, StatusWords fills in.
std::string GcsErrorText(long status, const std::string& body, const std::string& request) {
  std::string reason, message;
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
    const Json& error = doc["error"];
    if (error.contains("message") && error["message"].is_string())
      message = error["message"].get<std::string>();
    if (error.contains("errors") && error["errors"].is_array() && !error["errors"].empty()) {
      const Json& first = error["errors"][0];
      if (first.is_object() && first.contains("reason") && first["reason"].is_string())
        reason = first["reason"].get<std::string>();
    }
    // Some answers carry no errors list but a status text beside the message, which then serves as
    // the reason.
    if (reason.empty() && error.contains("status") && error["status"].is_string())
      reason = error["status"].get<std::string>();
  }
  // A message is shown up to its first line break and 500 characters.
  message = message.substr(0, std::min<std::size_t>(message.find('\n'), 500));
  std::string text;
  if (reason.empty() && message.empty()) {
    text = StatusWords(status);
  } else {
    text = reason.empty() ? message : reason + (message.empty() ? "" : ": " + message);
  }
  return text + " (HTTP " + std::to_string(status) + ", " + request + ")";
}

// Makes no request, so a wrong bucket name or missing permission shows up at the first operation,
// not here.
RemoteResult<std::unique_ptr<Bucket>> OpenGcsBucket(GcsConfig config) {
  if (config.bucket.empty()) return RemoteStatus::Failed("bucket name is empty");
  // These characters separate or escape the parts of a URL, or cannot stand in one.
  if (config.bucket.find_first_of("/?#% ") != std::string::npos) {
    return RemoteStatus::Failed("bucket name [" + config.bucket + "] is not a valid bucket name");
  }
  // Send uses the pointer without testing it, so a null one has to be stopped here.
  if (!config.credentials) return RemoteStatus::Failed("gcp: no credentials available");
  // Keeps the chunks sent by Write aligned as the upload protocol demands; a size of 0 would also
  // leave Write unable to buffer anything.
  if (config.chunk_size <= 0 || config.chunk_size % kGcsChunkAlignment != 0) {
    return RemoteStatus::Failed("upload chunk size must be a positive multiple of 256 KiB");
  }
  std::string origin = config.endpoint.empty() ? kGcsDefaultEndpoint : config.endpoint;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  const std::string api_path = "/storage/v1";
  if (origin.size() > api_path.size() &&
      origin.compare(origin.size() - api_path.size(), api_path.size(), api_path) == 0)
    origin.resize(origin.size() - api_path.size());
  // S3Config serves here just to hand the endpoint and the plain-http setting to ResolveEndpoint,
  // the check shared with the S3 bucket.
  S3Config check;
  check.endpoint = origin;
  check.allow_plain_http = config.allow_plain_http;
  auto endpoint = ResolveEndpoint(check);
  if (!endpoint.ok()) {
    std::string error = endpoint.error();
    // The check speaks of the origin; the user gave the endpoint.
    if (!config.endpoint.empty() && origin != config.endpoint) {
      const std::string named = "[" + origin + "]";
      if (std::size_t at = error.find(named); at != std::string::npos)
        error.replace(at, named.size(), "[" + config.endpoint + "]");
    }
    return RemoteStatus::Failed(error);
  }
  // config is moved from here on, so the checks that read it must stay above this line.
  auto connection = std::make_shared<const GcsConnection>(std::move(config), endpoint->base_url);
  return std::unique_ptr<Bucket>(std::make_unique<GcsBucket>(std::move(connection)));
}

}  // namespace ombrix::remote::objstore
