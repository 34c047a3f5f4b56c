/*
 * Makes S3Client constructible from scripts: the factory builds a client for the job that runs the
 * constructor, BindRemoteClient adds what it binds for remote clients, and the connection fields
 * follow.
 */
#include "remote/objstore/s3_bindings.h"

#include "remote/client_bindings.h"
#include "remote/objstore/s3_client.h"

namespace ombrix::remote::objstore {

void InstallS3Client(script::Binder& bind) {
  auto cls = bind.Class<S3Client>("S3Client",
                                  [](script::JobContext& job) { return std::make_unique<S3Client>(job); });
  BindRemoteClient(cls);
  // Each field is bound to the member itself, so Connect reads whatever the script assigned last.
  cls.Field("Region", &S3Client::Region)
      .Field("Bucket", &S3Client::Bucket)
      .Field("APIKeyID", &S3Client::APIKeyID)
      .Field("APIKeySecret", &S3Client::APIKeySecret)
      .Field("APIKeySecretFromSecret", &S3Client::APIKeySecretFromSecret)
      .Field("UseMetadataWhenListing", &S3Client::UseMetadataWhenListing)
      .Field("Endpoint", &S3Client::Endpoint)
      .Field("AllowPlainHttp", &S3Client::AllowPlainHttp);
}

}  // namespace ombrix::remote::objstore
