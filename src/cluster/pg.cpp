/*
 * Wraps libpq: typed reading of results, statements that throw on failure, transactions,
 * notifications and a bounded pool. Error texts built from connection and server messages pass
 * through MaskConnectionSecrets before they are thrown. A caller borrows a connection through a
 * Lease, which takes an idle one or uses a free slot to open one, and gives it back on
 * destruction. The pool's mutex guards the idle list and the slot count, but is not held while a
 * connection opens.
 */
#include "cluster/pg.h"

#include <charconv>

#include "core/connection_secrets.h"

namespace ombrix::cluster {

// The length comes from libpq, not from a terminator. SQL NULL reads as an empty string, the same
// as empty text.
std::string PgResult::Text(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  return std::string(value, static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::int64_t PgResult::Int(int row, int column) const {
  std::string text = Text(row, column);
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be a number: "12" gives 12, while "12a" and the empty text of a NULL
  // throw.
  if (ec != std::errc() || end != text.data() + text.size()) throw PgError("not an integer: " + text);
  return number;
}

std::string PgResult::Bytes(int row, int column) const {
  std::size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column)), &length);
  if (bytes == nullptr) throw PgError("cannot decode a bytea value");
  // The decoded bytes may contain zeros, so they are copied by length. The buffer belongs to libpq
  // and must go back through PQfreemem.
  std::string out(reinterpret_cast<const char*>(bytes), length);
  PQfreemem(bytes);
  return out;
}

std::int64_t PgResult::Affected() const {
  const char* text = PQcmdTuples(result_.get());
  // For a statement without a row count libpq returns an empty string; the parse then fails and
  // the result stays 0.
  std::int64_t number = 0;
  std::from_chars(text, text + std::char_traits<char>::length(text), number);
  return number;
}

PgConnection::PgConnection(const std::string& conninfo, std::chrono::seconds timeout) : conninfo_(conninfo) {
  // The timeout goes in as a connection option of its own, after the caller's string,
  // so it holds whichever form that string takes.
  const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
  std::string seconds = std::to_string(timeout.count());
  const char* values[] = {conninfo.c_str(), seconds.c_str(), "ombrix", nullptr};
  conn_.reset(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
  if (conn_ == nullptr) throw PgError("cannot reach the cluster database: out of memory");
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    throw PgError(MaskConnectionSecrets(
        std::string("cannot reach the cluster database: ") + PQerrorMessage(conn_.get()), conninfo_));
  }
  // Notices (such as "relation already exists, skipping") are not for the service's output.
  PQsetNoticeProcessor(
      conn_.get(), [](void*, const char*) {}, nullptr);
}

void PgConnection::Fail(std::string_view what) const {
  throw PgError(MaskConnectionSecrets(std::string(what) + ": " + PQerrorMessage(conn_.get()), conninfo_));
}

PgResult PgConnection::Exec(std::string_view sql, const std::vector<PgParam>& params) {
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // These pointers refer into params and are not copies, so params must outlive the call. A null
    // pointer is how libpq receives SQL NULL, which differs from an empty string of length 0.
    values[i] = params[i].value ? params[i].value->data() : nullptr;
    lengths[i] = params[i].value ? static_cast<int>(params[i].value->size()) : 0;
    formats[i] = params[i].binary ? 1 : 0;
  }
  std::string statement(sql);
  // Without parameters, the simple protocol: it also runs several statements at once.
  PGresult* raw = params.empty()
                      ? PQexec(conn_.get(), statement.c_str())
                      : PQexecParams(conn_.get(), statement.c_str(), static_cast<int>(params.size()), nullptr,
                                     values.data(), lengths.data(), formats.data(), 0);
  PgResult result(raw);
  if (raw == nullptr) Fail("cluster database statement failed");
  ExecStatusType status = PQresultStatus(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* message = PQresultErrorMessage(raw);
    throw PgError(
        MaskConnectionSecrets(std::string("cluster database statement failed: ") + message, conninfo_));
  }
  return result;
}

// Must not be nested: PostgreSQL answers an inner BEGIN with a mere warning, and the inner COMMIT
// would then end the outer transaction early. Whatever work throws, not just PgError, rolls back
// and reaches the caller.
void PgConnection::Transaction(const std::function<void()>& work) {
  Exec("BEGIN");
  try {
    work();
    Exec("COMMIT");
  } catch (...) {
    if (!Broken()) {
      try {
        Exec("ROLLBACK");
      } catch (const PgError&) {  // the original error is the one to report
      }
    }
    throw;
  }
}

std::vector<PgNotification> PgConnection::TakeNotifications() {
  // Reads what has already arrived without waiting, so the result may be empty; the caller does
  // the waiting on the socket.
  if (PQconsumeInput(conn_.get()) == 0) Fail("cluster database connection lost");
  std::vector<PgNotification> out;
  while (PGnotify* n = PQnotifies(conn_.get())) {
    out.push_back({n->relname, n->extra});
    PQfreemem(n);
  }
  return out;
}

// Opens nothing yet: size is only the number of free slots, and 0 or less becomes 1 so that a
// Lease can get a connection at all.
PgPool::PgPool(std::string conninfo, int size, std::chrono::seconds connect_timeout)
    : conninfo_(std::move(conninfo)), connect_timeout_(connect_timeout), unopened_(size < 1 ? 1 : size) {}

// Idle connections, unopened slots and leases out always add up to the pool's size. With size 2
// and both leased, a third caller waits here until one comes back.
PgPool::Lease::Lease(PgPool& p) : pool(p) {
  std::unique_lock lock(pool.mutex_);
  pool.freed_.wait(lock, [&] { return !pool.idle_.empty() || pool.unopened_ > 0; });
  if (!pool.idle_.empty()) {
    conn = std::move(pool.idle_.back());
    pool.idle_.pop_back();
    if (!conn->Broken()) return;
    // The broken connection is dropped but its slot stays with this lease, so unopened_ is not
    // reduced.
    conn.reset();
  } else {
    --pool.unopened_;
  }
  // Opening takes a round trip or more: not under the lock. A failure gives the slot back.
  lock.unlock();
  try {
    conn = std::make_unique<PgConnection>(pool.conninfo_, pool.connect_timeout_);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the slot has to be returned here,
    // and one waiter woken to use it.
    std::lock_guard relock(pool.mutex_);
    ++pool.unopened_;
    pool.freed_.notify_one();
    throw;
  }
}

PgPool::Lease::~Lease() {
  std::lock_guard lock(pool.mutex_);
  if (conn && !conn->Broken()) {
    pool.idle_.push_back(std::move(conn));
  } else {
    // A broken connection returns as a free slot, so the next user opens a new one.
    ++pool.unopened_;
  }
  pool.freed_.notify_one();
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace ombrix::cluster
