/*
 * Ties a script's client object to one storage bucket and reports each step to the job. Connect
 * settles the endpoint and the credentials, opens the bucket with them and attaches it to the base
 * class as a member; Close detaches that member again. A refused call leaves its reason in the
 * job's last error and in the operation's record, and returns false.
 */
#include "remote/objstore/gcs_client.h"

#include <cstdlib>
#include <filesystem>

#include "remote/objstore/bucket_member.h"
#include "remote/objstore/gcs_bucket.h"
#include "remote/objstore/google_credentials.h"
#include "script/reporting.h"

namespace ombrix::remote::objstore {
namespace {

// The endpoint named by STORAGE_EMULATOR_HOST ("host:port" or a URL), or empty.
std::string EmulatorEndpoint() {
  const char* value = std::getenv("STORAGE_EMULATOR_HOST");
  std::string host = value ? value : "";
  if (host.empty() || host.find("://") != std::string::npos) return host;
  return "http://" + host;
}

bool IsFile(const std::string& path) {
  std::error_code error;
  // The error_code overload keeps a failed lookup from throwing; it counts as no file, and Connect
  // then turns to the default credentials.
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

}  // namespace

BucketRules GcsBucketRules() {
  return BucketRules{.folder_markers = true,
                     .missing_upload_folder_sets_last_error = true,
                     .folder_rename_keeps_store_error = true};
}

GCSClient::GCSClient(script::JobContext& job) : BucketClient(job, true) {}

GCSClient::~GCSClient() = default;

bool GCSClient::Connect(script::JobContext& job) {
  script::Operation op(job, "GCS-CONNECT", script::Latency::AfterStatus, job_id());
  op.With("bucket", Bucket);
  op.Console("~~ Connecting to GCS:" + Bucket);
  std::string error;
  bool credentials_failed = false;
  GcsConfig config;
  config.bucket = Bucket;
  config.endpoint = Endpoint.empty() ? EmulatorEndpoint() : Endpoint;
  if (connected()) {
    error = "a client connects once: create a new GCSClient";
  } else {
    google::CredentialsResult made;
    if (IsFile(CredentialsFile)) {
      // A file that cannot be read leaves the client without credentials: opening the
      // bucket then fails.
      made = google::CredentialsFromFile(CredentialsFile, {google::kStorageReadWriteScope});
      // The reset also clears the error, so ok() holds with null credentials and the failure is
      // reported as one of connecting, not of acquiring credentials.
      if (made.unreadable) made = {};
    } else {
      made = google::DefaultCredentials({google::kCloudPlatformScope});
    }
    if (!made.ok()) {
      error = made.error;
      credentials_failed = true;
    } else {
      config.credentials = std::move(made.credentials);
      auto opened = OpenGcsBucket(std::move(config));
      if (opened.ok()) {
        // The lambda reads the field at each call, so a change made after Connect still counts; it
        // captures this, so the member must not outlive the client.
        Attach(std::make_unique<BucketMember>(
            std::move(opened.value()), [this] { return UseMetadataWhenListing; }, GcsBucketRules()));
        op.Succeed("connected to GCS storage", ":: Connected to GCS:" + Bucket);
        return true;
      }
      error = opened.error();
    }
  }
  job.SetLastError(error);
  op.Record(412, error);
  op.Console(std::string(credentials_failed ? "!! ERROR: Could acquire credentials for GCS:"
                                            : "!! ERROR: Could not connect to GCS:") +
             Bucket + " (" + error + ")");
  return false;
}

bool GCSClient::Close(script::JobContext& job) {
  script::Operation op(job, "GCS-CLOSE", script::Latency::AfterStatus, job_id());
  op.Console("~~ Closing GCS connection");
  if (!connected()) {
    job.SetLastError(UnavailableReason());
    op.Record(400, UnavailableReason());
    op.Console("!! ERROR: Clould not close GCS connection");
    return false;
  }
  std::unique_ptr<Member> member = Detach();
  // Settings of the closed connection are not kept on the client.
  Options = ClientOpts{};
  return op.Succeed("GCS connection closed", ":: GCS connection closed");
}

}  // namespace ombrix::remote::objstore
