/*
 * Makes GCSClient available to a job's scripts: the constructor builds a client from the job
 * context, BindRemoteClient adds what remote clients share, and the store's own settings are bound
 * as fields after it.
 */
#include "remote/objstore/gcs_bindings.h"

#include "remote/client_bindings.h"
#include "remote/objstore/gcs_client.h"

namespace ombrix::remote::objstore {

void InstallGCSClient(script::Binder& bind) {
  auto cls = bind.Class<GCSClient>("GCSClient",
                                   [](script::JobContext& job) { return std::make_unique<GCSClient>(job); });
  BindRemoteClient(cls);
  cls.Field("Bucket", &GCSClient::Bucket)
      .Field("CredentialsFile", &GCSClient::CredentialsFile)
      .Field("UseMetadataWhenListing", &GCSClient::UseMetadataWhenListing)
      .Field("Endpoint", &GCSClient::Endpoint);
}

}  // namespace ombrix::remote::objstore
