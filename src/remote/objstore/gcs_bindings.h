// Registers the GCSClient constructor with a job's interpreter.
#pragma once

namespace ombrix::script {
class Binder;
}

namespace ombrix::remote::objstore {

void InstallGCSClient(script::Binder& bind);

}  // namespace ombrix::remote::objstore
