#include "remote/objstore/s3_client.h"

#include <algorithm>
#include <cstdlib>

#include "library/local_files.h"
#include "remote/client_report.h"
#include "remote/cloud_helpers.h"
#include "remote/objstore/bucket_member.h"
#include "remote/objstore/s3_bucket.h"
#include "remote/paths.h"
#include "script/global_functions.h"
#include "script/reporting.h"

namespace ombrix::remote::objstore {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool KeepType(std::int64_t type, bool folder) {
  return type == kListAll || (type == kListFilesOnly && !folder) || (type == kListDirsOnly && folder);
}

std::string Items(std::size_t count) { return std::to_string(count) + " items"; }

std::string BareName(const std::string& key) {
  std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

std::int64_t Length(const std::string& text) { return static_cast<std::int64_t>(text.size()); }

}  // namespace

S3Client::S3Client(script::JobContext& job) : RemoteClient(job) {}

S3Client::~S3Client() = default;

remote::Bucket* S3Client::Store() const {
  // Connect attaches only a BucketMember.
  return connected() ? &static_cast<BucketMember*>(member())->bucket() : nullptr;
}

bool S3Client::Connect(script::JobContext& job) {
  script::Operation op(job, "S3-CONNECT", script::Latency::AfterStatus, job_id());
  op.With("region", Region).With("bucket", Bucket).With("apikey", APIKeyID);
  const std::string where = Region + "/" + Bucket;
  op.Console("~~ Connecting to S3:" + where);
  S3Config config;
  config.region = Region;
  config.bucket = Bucket;
  config.endpoint = Endpoint;
  if (config.endpoint.empty()) config.endpoint = Env("AWS_ENDPOINT_URL_S3");
  if (config.endpoint.empty()) config.endpoint = Env("AWS_ENDPOINT_URL");
  config.allow_plain_http = AllowPlainHttp;
  if (!APIKeyID.empty()) {
    config.credentials.access_key_id = APIKeyID;
    config.credentials.secret_access_key =
        APIKeySecretFromSecret.empty() ? APIKeySecret : script::GetSecret(job, APIKeySecretFromSecret);
  } else {
    config.credentials = {Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"), Env("AWS_SESSION_TOKEN")};
  }
  std::string error;
  if (connected()) {
    error = "a client connects once: create a new S3Client";
  } else if (config.credentials.access_key_id.empty()) {
    error = "no credentials: set APIKeyID and APIKeySecret, or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY";
  } else {
    auto opened = OpenS3Bucket(std::move(config));
    if (opened.ok()) {
      Attach(std::make_unique<BucketMember>(std::move(opened.value()),
                                            [this] { return UseMetadataWhenListing; }));
      op.Succeed("connected to S3 storage", ":: Connected to S3:" + where);
      return true;
    }
    error = opened.error();
  }
  job.SetLastError(error);
  op.Record(412, error);
  op.Console("!! ERROR: Could not connect to S3:" + where + " (" + error + ")");
  return false;
}

bool S3Client::Close(script::JobContext& job) {
  script::Operation op(job, "S3-CLOSE", script::Latency::AfterStatus, job_id());
  op.Console("~~ Closing S3 connection");
  if (!connected()) {
    job.SetLastError(UnavailableReason());
    op.Record(400, UnavailableReason());
    op.Console("!! ERROR: Clould not close S3 connection");
    return false;
  }
  std::unique_ptr<Member> member = Detach();
  Options = ClientOpts{};
  return op.Succeed("S3 connection closed", ":: S3 connection closed");
}

// ---- listings ------------------------------------------------------------------------------

std::vector<DirList> S3Client::ListDir(script::JobContext& job, const std::string& path, std::int64_t type) {
  return ListLevel(job, path, type, nullptr, false);
}

std::vector<DirList> S3Client::ListDirR(script::JobContext& job, const std::string& path, std::int64_t type) {
  return ListLevel(job, path, type, nullptr, true);
}

std::vector<DirList> S3Client::ListFiles(script::JobContext& job, const std::string& path,
                                         const std::string& mask) {
  return ListLevel(job, path, kListAll, &mask, false);
}

std::vector<DirList> S3Client::ListFilesR(script::JobContext& job, const std::string& path,
                                          const std::string& mask) {
  return ListLevel(job, path, kListAll, &mask, true);
}

// A file's time: the time metadata when asked for and valid, else `fallback`.
std::int64_t S3Client::EntryTime(const std::string& key, std::int64_t fallback) {
  auto attributes = Store()->Attributes(key);
  if (!attributes.ok()) return fallback;
  BucketAttributes copy = attributes.value();
  copy.mtime_ms = fallback;
  return static_cast<BucketMember*>(member())->EntryTime(copy);
}

// One level with its own request line, marker check and record; `mask` selects the file
// listings. The recursive forms list each sub-folder right after its entry.
std::vector<DirList> S3Client::ListLevel(script::JobContext& job, const std::string& path, std::int64_t type,
                                         const std::string* mask, bool recursive) {
  const bool files = mask != nullptr;
  const char* method =
      files ? (recursive ? "LISTFILESR" : "LISTFILES") : (recursive ? "LISTDIRR" : "LISTDIR");
  ClientReport report(job, job_id(), method);
  report.Params(path).BytesUp(Length(path) + 5).BytesDown(0);
  const std::string shown = files ? JoinPath(path, *mask) : path;
  report.Console((files ? ">> LISTFILES " : ">> DIR ") + shown + (recursive ? " [RECURSIVE]" : ""));
  const std::string failed_line = "!! ERROR: Could not acquire list of [" + shown + "]";
  remote::Bucket* store = Store();
  if (!store) {
    report.Fail(404, UnavailableReason(), failed_line);
    return {};
  }
  const std::string prefix = EnsureCloudDirFormat(path);
  if (!prefix.empty()) {
    auto marker = store->Exists(prefix);
    if (!marker.ok() || !marker.value()) {
      report.Fail(404, "Directory [" + path + "] not found in bucket [" + Bucket + "]", failed_line);
      return {};
    }
  }
  auto listed = store->List(prefix, "/");
  if (!listed.ok()) {
    report.Fail(404, listed.error(), failed_line);
    return {};
  }
  std::int64_t traffic = 0;
  std::vector<DirList> found;
  for (const BucketEntry& entry : listed.value()) {
    const bool own = entry.key == prefix;
    if (!own || files) traffic += Length(entry.key) + 8;
    if (own) continue;
    const bool folder = entry.prefix || entry.key.back() == '/';
    const std::string name = EnsureLeadingSlash(entry.key);
    std::vector<DirList> below;
    if (files) {
      if (!folder && library::MatchesMask(*mask, BareName(entry.key))) {
        std::int64_t when = UseMetadataWhenListing ? EntryTime(entry.key, entry.mtime_ms) : entry.mtime_ms;
        found.push_back({name, "FILE", entry.size, when});
      }
      if (recursive && entry.prefix) below = ListLevel(job, name, type, mask, true);
    } else {
      std::int64_t when = folder ? kPrefixFolderTime : entry.mtime_ms;
      if (UseMetadataWhenListing) when = EntryTime(entry.key, when);
      if (KeepType(type, folder))
        found.push_back({name, folder ? "DIR" : "FILE", folder ? 0 : entry.size, when});
      if (recursive && entry.prefix) below = ListLevel(job, name, type, mask, true);
    }
    found.insert(found.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  report.BytesDown(traffic);
  if (files) {
    report.Succeed("Received file list [" + Items(found.size()) + "]",
                   "<< Received file list: " + Items(found.size()));
  } else {
    report.Succeed("Received directory list [" + Items(found.size()) + "]",
                   "<< Received directory list: " + Items(found.size()));
  }
  return found;
}

}  // namespace ombrix::remote::objstore
