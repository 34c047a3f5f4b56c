// Registers the SftpClient constructor with a job's interpreter.
#pragma once

namespace ombrix::script {
class Binder;
}

namespace ombrix::remote::sftp {

void InstallSftpClient(script::Binder& bind);

}  // namespace ombrix::remote::sftp
