/*
 * Hands one Binder to the SFTP, FTPS, S3, Azure, GCS and AMQP installers in turn; a further client
 * family needs its own call here to reach the interpreter.
 */
#include "remote/remote.h"

#include "remote/amqp/amqp_bindings.h"
#include "remote/ftps/ftps_bindings.h"
#include "remote/objstore/azure_bindings.h"
#include "remote/objstore/gcs_bindings.h"
#include "remote/objstore/s3_bindings.h"
#include "remote/sftp/sftp_bindings.h"
#include "script/binding.h"

namespace ombrix::remote {

void InstallRemoteClients(script::Binder& bind) {
  sftp::InstallSftpClient(bind);
  ftps::InstallFtpsClient(bind);
  objstore::InstallS3Client(bind);
  objstore::InstallAzureClient(bind);
  objstore::InstallGCSClient(bind);
  amqp::InstallAmqpClients(bind);
}

}  // namespace ombrix::remote
