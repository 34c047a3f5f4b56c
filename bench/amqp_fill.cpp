// Fills a queue for the AMQP benchmark: declares it (not durable, as the clients do) and
// publishes COUNT small messages through rabbitmq-c, then waits until the broker holds
// them all. Usage: amqp_fill PORT QUEUE COUNT
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: amqp_fill PORT QUEUE COUNT\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const amqp_bytes_t queue = amqp_cstring_bytes(argv[2]);
  const long count = std::atol(argv[3]);
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(socket, "127.0.0.1", port) != AMQP_STATUS_OK ||
      amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "mft", "Passw0rd")
              .reply_type != AMQP_RESPONSE_NORMAL ||
      amqp_channel_open(conn, 1) == nullptr) {
    std::fprintf(stderr, "amqp_fill: cannot reach the broker on port %d\n", port);
    return 1;
  }
  amqp_queue_declare(conn, 1, queue, 0, 0, 0, 0, amqp_empty_table);
  for (long i = 0; i < count; ++i) {
    std::string body = "message number " + std::to_string(i);
    amqp_bytes_t bytes{body.size(), body.data()};
    if (amqp_basic_publish(conn, 1, amqp_empty_bytes, queue, 0, 0, nullptr, bytes) != AMQP_STATUS_OK)
      return 1;
  }
  for (int tries = 0; tries < 600; ++tries) {
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn, 1, queue, 1, 0, 0, 0, amqp_empty_table);
    if (ok != nullptr && ok->message_count >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return 0;
}
