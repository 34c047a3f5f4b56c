/*
 * Connects a script's S3 fields to a bucket and releases it again. Connect merges the fields with
 * the environment, opens the bucket and attaches it as the member that the inherited client works
 * through; Close detaches that member and resets the options. Both report failures through the
 * job's last error, the operation record and the console, and return false.
 */
#include "remote/objstore/s3_client.h"

#include <cstdlib>

#include "remote/client_report.h"
#include "remote/cloud_helpers.h"
#include "remote/objstore/bucket_member.h"
#include "remote/objstore/s3_bucket.h"
#include "script/global_functions.h"
#include "script/reporting.h"

namespace ombrix::remote::objstore {
namespace {

// An unset variable reads as empty, which Connect treats as not given; a std::string must not be
// built from a null pointer.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

S3Client::S3Client(script::JobContext& job) : BucketClient(job, true) {}

S3Client::~S3Client() = default;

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
  // The key ID decides the source of the whole set, so a key from the fields is not combined with
  // a secret or session token from the environment.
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
    // Opening sends no request: it checks the bucket name and endpoint, not whether the store
    // accepts the credentials.
    auto opened = OpenS3Bucket(std::move(config));
    if (opened.ok()) {
      // The flag is read through the client at each call, so a script may change it after Connect.
      // The function holds this pointer and must not be called once the client is gone.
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
  // The local pointer takes what Detach returns and destroys it when the method returns, after the
  // outcome has been reported.
  std::unique_ptr<Member> member = Detach();
  Options = ClientOpts{};
  return op.Succeed("S3 connection closed", ":: S3 connection closed");
}

}  // namespace ombrix::remote::objstore
