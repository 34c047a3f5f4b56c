/*
 * Registers the two AMQP client classes with the script binder. One template lists the fields and
 * methods for both, so a member it names must exist in each client class. InstallAmqpClients is
 * the entry point and has to be given the binder.
 */
#include "remote/amqp/amqp_bindings.h"

#include <tuple>

#include "remote/amqp/amqp_clients.h"
#include "script/binding.h"

// Pairs each field name with its Msg member in one compile-time tuple; a new Msg field needs an
// entry here to be part of this record.
template <>
struct ombrix::script::Record<ombrix::remote::amqp::Msg> {
  using M = remote::amqp::Msg;
  static constexpr auto fields = std::tuple{Field("ReceivedAt", &M::ReceivedAt), Field("Queue", &M::Queue),
                                            Field("Message", &M::Message)};
};

namespace ombrix::remote::amqp {
namespace {

template <class T>
void BindAmqpClient(script::Binder& bind, const char* name) {
  // The factory builds a separate client from the job context on each call. The casts below fix
  // the pointer type to T even if a member is declared in a base class.
  bind.Class<T>(name, [](script::JobContext& job) { return std::make_unique<T>(job); })
      .Field("URL", static_cast<std::string T::*>(&T::URL))
      .Field("User", static_cast<std::string T::*>(&T::User))
      .Field("Pass", static_cast<std::string T::*>(&T::Pass))
      .Field("PassFromSecret", static_cast<std::string T::*>(&T::PassFromSecret))
      .Method("Connect", &T::Connect)
      .Method("MonitorQueue", &T::MonitorQueue)
      .Method("GetMessages", &T::GetMessages)
      .Method("Close", &T::Close)
      .Method("SetMeta", &T::SetMeta);
}

}  // namespace

void InstallAmqpClients(script::Binder& bind) {
  BindAmqpClient<AmqpClient091>(bind, "AmqpClient091");
  BindAmqpClient<AmqpClient10>(bind, "AmqpClient10");
}

}  // namespace ombrix::remote::amqp
