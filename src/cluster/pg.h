// A small layer over libpq for the cluster's own tables: one connection with
// parameterised statements, transactions and notifications, and a fixed-size pool of
// connections shared by the service's threads.
//
// Every statement text is a constant of this program; outside values only ever travel
// as parameters. Error texts never contain the connection string's password.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::cluster {

// A failed connection or statement; the text is libpq's or the server's.
class PgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One statement parameter: text, bytes (sent in binary, for bytea) or SQL NULL.
struct PgParam {
  std::optional<std::string> value;
  bool binary = false;

  PgParam(std::string text) : value(std::move(text)) {}            // NOLINT(google-explicit-constructor)
  PgParam(const char* text) : value(std::string(text)) {}          // NOLINT(google-explicit-constructor)
  PgParam(std::int64_t number) : value(std::to_string(number)) {}  // NOLINT(google-explicit-constructor)
  PgParam(int number) : value(std::to_string(number)) {}           // NOLINT(google-explicit-constructor)
  static PgParam Bytes(std::string bytes) {
    PgParam p(std::move(bytes));
    p.binary = true;
    return p;
  }
  static PgParam Null() {
    PgParam p("");
    p.value.reset();
    return p;
  }
};

// The rows of one statement, read as text (bytea columns through `Bytes`).
class PgResult {
 public:
  explicit PgResult(PGresult* result) : result_(result) {}
  int Rows() const { return PQntuples(result_.get()); }
  bool IsNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string Text(int row, int column) const;
  std::int64_t Int(int row, int column) const;
  // A bytea column, decoded from its text form.
  std::string Bytes(int row, int column) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t Affected() const;

 private:
  struct Deleter {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  std::unique_ptr<PGresult, Deleter> result_;
};

struct PgNotification {
  std::string channel;
  std::string payload;
};

class PgConnection {
 public:
  // Connects within `timeout`; throws PgError.
  PgConnection(const std::string& conninfo, std::chrono::seconds timeout);

  // Runs one statement (without parameters: one or more); throws PgError when it fails.
  PgResult Exec(std::string_view sql, const std::vector<PgParam>& params = {});
  // Runs `work` between BEGIN and COMMIT; rolls back and rethrows when it throws.
  void Transaction(const std::function<void()>& work);

  bool Broken() const { return PQstatus(conn_.get()) != CONNECTION_OK; }
  // The socket, to wait for notifications with poll.
  int Socket() const { return PQsocket(conn_.get()); }
  // Reads what the server sent and returns the notifications received so far;
  // throws PgError when the connection is lost.
  std::vector<PgNotification> TakeNotifications();

  const std::string& conninfo() const { return conninfo_; }

 private:
  [[noreturn]] void Fail(std::string_view what) const;

  struct Deleter {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::string conninfo_;
  std::unique_ptr<PGconn, Deleter> conn_;
};

// A fixed number of connections, opened when first needed; a thread takes one for a
// piece of work and gives it back. A connection found broken is replaced.
class PgPool {
 public:
  PgPool(std::string conninfo, int size, std::chrono::seconds connect_timeout = std::chrono::seconds(10));

  // Runs `work` on a connection of the pool, waiting for one when all are in use. When
  // the connection breaks during the work, it is replaced and the error rethrown.
  template <class F>
  auto With(F&& work) -> decltype(work(std::declval<PgConnection&>())) {
    Lease lease(*this);
    return work(*lease.conn);
  }

  const std::string& conninfo() const { return conninfo_; }

 private:
  struct Lease {
    explicit Lease(PgPool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PgPool& pool;
    std::unique_ptr<PgConnection> conn;
  };

  std::string conninfo_;
  std::chrono::seconds connect_timeout_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  int unopened_;
};

// A name that is safe as a quoted SQL identifier (for LISTEN): double quotes doubled.
std::string QuoteIdentifier(std::string_view name);

}  // namespace ombrix::cluster
