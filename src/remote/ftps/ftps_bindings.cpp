/*
 * Exposes FtpsClient to job scripts, with a factory that builds each client from its job's
 * context.
 */
#include "remote/ftps/ftps_bindings.h"

#include "remote/client_bindings.h"
#include "remote/ftps/ftps_client.h"

namespace ombrix::remote::ftps {

void InstallFtpsClient(script::Binder& bind) {
  auto cls = bind.Class<FtpsClient>(
      "FtpsClient", [](script::JobContext& job) { return std::make_unique<FtpsClient>(job); });
  BindRemoteClient(cls);
  // SetMode and these fields are declared by FtpsClient itself, so they are bound here; Connect
  // reads the fields when it is called.
  cls.Field("Host", &FtpsClient::Host)
      .Field("User", &FtpsClient::User)
      .Field("Pass", &FtpsClient::Pass)
      .Field("PassFromSecret", &FtpsClient::PassFromSecret)
      .Field("TLS", &FtpsClient::TLS)
      .Field("TrustInsecureCerts", &FtpsClient::TrustInsecureCerts)
      .Field("TrustPasvAddress", &FtpsClient::TrustPasvAddress)
      .Method("SetMode", &FtpsClient::SetMode);
}

}  // namespace ombrix::remote::ftps
