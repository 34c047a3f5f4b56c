// Registers the AmqpClient091 and AmqpClient10 constructors with a job's interpreter.
#pragma once

namespace ombrix::script {
class Binder;
}

namespace ombrix::remote::amqp {

void InstallAmqpClients(script::Binder& bind);

}  // namespace ombrix::remote::amqp
