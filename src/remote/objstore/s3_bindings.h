// Registers the S3Client constructor with a job's interpreter.
#pragma once

namespace ombrix::script {
class Binder;
}

namespace ombrix::remote::objstore {

void InstallS3Client(script::Binder& bind);

}  // namespace ombrix::remote::objstore
