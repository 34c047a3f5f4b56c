// Registers the AzureClient constructor with a job's interpreter.
#pragma once

namespace ombrix::script {
class Binder;
}

namespace ombrix::remote::objstore {

void InstallAzureClient(script::Binder& bind);

}  // namespace ombrix::remote::objstore
