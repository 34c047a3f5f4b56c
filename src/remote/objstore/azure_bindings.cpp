/*
 * Exposes AzureClient to scripts: the factory builds each object from its job's context,
 * BindRemoteClient then works on the same class binding, and the chained Field calls tie script
 * names to members of the client.
 */
#include "remote/objstore/azure_bindings.h"

#include "remote/client_bindings.h"
#include "remote/objstore/azure_client.h"

namespace ombrix::remote::objstore {

void InstallAzureClient(script::Binder& bind) {
  auto cls = bind.Class<AzureClient>(
      "AzureClient", [](script::JobContext& job) { return std::make_unique<AzureClient>(job); });
  BindRemoteClient(cls);
  cls.Field("Container", &AzureClient::Container)
      .Field("AccountName", &AzureClient::AccountName)
      .Field("AccountKey", &AzureClient::AccountKey)
      .Field("AccountKeyFromSecret", &AzureClient::AccountKeyFromSecret)
      .Field("UseMetadataWhenListing", &AzureClient::UseMetadataWhenListing)
      .Field("Endpoint", &AzureClient::Endpoint);
}

}  // namespace ombrix::remote::objstore
