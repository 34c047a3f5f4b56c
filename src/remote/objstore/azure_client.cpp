/*
 * Turns a script's connection fields into an open bucket and reports the steps to the job. Connect
 * gathers the settings, opens the bucket and attaches it as the member that the base class works
 * on; Close detaches it again. A failure sets the job's last error, leaves a record and returns
 * false.
 */
#include "remote/objstore/azure_client.h"

#include <cstdlib>

#include "remote/client_report.h"
#include "remote/objstore/azure_bucket.h"
#include "remote/objstore/azure_connection_string.h"
#include "remote/objstore/bucket_member.h"
#include "script/global_functions.h"
#include "script/reporting.h"

namespace ombrix::remote::objstore {

namespace {

// Without an Endpoint, a connection string in the environment names the service and
// fills the account name and key that the script left empty (an empty variable counts
// as unset).
RemoteStatus FillFromConnectionString(AzureConfig& config) {
  // An endpoint set by the script switches the variable off as a whole: its account name and key
  // are not used for another service.
  if (!config.endpoint.empty()) return {};
  const char* value = std::getenv(kAzureConnectionStringVariable);
  if (value == nullptr || *value == '\0') return {};
  auto parsed = ParseAzureConnectionString(value);
  if (!parsed.ok()) return parsed.status();
  // May still be empty, when the string names neither an endpoint nor a protocol or suffix;
  // OpenAzureBucket then forms the default from the account name.
  config.endpoint = parsed->blob_endpoint;
  if (config.account.empty()) config.account = parsed->account_name;
  if (config.account_key.empty()) config.account_key = parsed->account_key;
  return {};
}

}  // namespace

AzureClient::AzureClient(script::JobContext& job) : BucketClient(job, false) {}

AzureClient::~AzureClient() = default;

// Success means that the settings are usable: opening the bucket sends no request, so a key that
// decodes but is wrong shows only in a later operation.
bool AzureClient::Connect(script::JobContext& job) {
  script::Operation op(job, "AZURE-CONNECT", script::Latency::AfterStatus, job_id());
  op.With("container", Container).With("accountName", AccountName);
  op.Console("~~ Connecting to Azure:" + Container);
  AzureConfig config;
  config.account = AccountName;
  // A named secret takes precedence over AccountKey, even when both are set.
  config.account_key =
      AccountKeyFromSecret.empty() ? AccountKey : script::GetSecret(job, AccountKeyFromSecret);
  config.container = Container;
  config.endpoint = Endpoint;
  std::string error;
  if (connected()) {
    error = "a client connects once: create a new AzureClient";
  } else if (RemoteStatus filled = FillFromConnectionString(config); !filled.ok()) {
    error = kAzureConnectionStringVariable + std::string(": ") + filled.error();
  } else {
    auto opened = OpenAzureBucket(std::move(config));
    if (opened.ok()) {
      // The callback reads UseMetadataWhenListing when it is called, not now, so a change after
      // Connect can still count. It captures the client's pointer: the member must not outlive the
      // client.
      Attach(std::make_unique<BucketMember>(
          std::move(opened.value()), [this] { return UseMetadataWhenListing; }, false));
      op.Succeed("connected to Azure storage", ":: Connected to Azure:" + Container);
      return true;
    }
    error = opened.error();
  }
  job.SetLastError(error);
  op.Record(412, error);
  op.Console("!! ERROR: Could not connect to Azure:" + Container + " (" + error + ")");
  return false;
}

bool AzureClient::Close(script::JobContext& job) {
  script::Operation op(job, "AZURE-CLOSE", script::Latency::AfterStatus, job_id());
  op.Console("~~ Closing Azure connection");
  if (!connected()) {
    job.SetLastError(UnavailableReason());
    op.Record(400, UnavailableReason());
    op.Console("!! ERROR: Clould not close Azure connection");
    return false;
  }
  // Held in a local, so the member lives until the function returns, after the success is
  // reported.
  std::unique_ptr<Member> member = Detach();
  Options = ClientOpts{};
  return op.Succeed("Azure connection closed", ":: Azure connection closed");
}

std::string AzureClient::PatternForPathElements(const std::string& pattern) const {
  std::size_t first = pattern.find_first_not_of('/');
  return first == std::string::npos ? std::string() : pattern.substr(first);
}

bool AzureClient::RenDir(script::JobContext& job, const std::string& old_path, const std::string& new_path) {
  // A folder is only a prefix here: renaming it would be a copy of every blob below it.
  const std::string why = "Azure does not support renaming directories";
  ClientReport report(job, job_id(), "RENAME");
  report.Params("[" + old_path + "] [" + new_path + "]")
      .BytesUp(static_cast<std::int64_t>(old_path.size()) + 5);
  report.Fail(400, "ERROR: " + why, "!!ERROR: " + why, false);
  job.SetLastError(why);
  return false;
}

}  // namespace ombrix::remote::objstore
