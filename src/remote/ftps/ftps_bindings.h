// Registers the FtpsClient constructor with a job's interpreter.
#pragma once

namespace ombrix::script {
class Binder;
}

namespace ombrix::remote::ftps {

void InstallFtpsClient(script::Binder& bind);

}  // namespace ombrix::remote::ftps
