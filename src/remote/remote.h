// The remote file clients of the function library: every member's constructor, installed
// on each job's interpreter next to the library's other functions.
#pragma once

namespace ombrix::script {
class Binder;
}

namespace ombrix::remote {

// Registers every remote client class (SftpClient, FtpsClient, ...) with the interpreter.
void InstallRemoteClients(script::Binder& bind);

}  // namespace ombrix::remote
