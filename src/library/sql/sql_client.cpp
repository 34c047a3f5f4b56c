#include "library/sql/sql_client.h"

namespace ombrix::library::sql {

void SqlCli::Connect() {
  std::unique_ptr<Connection> fresh = sql::Open(driver_, connection_string_);
  fresh->Ping();
  if (connection_) {
    try {
      connection_->Close();
    } catch (const Error&) {
      // The earlier connection is dropped either way; its closing error concerns no one.
    }
  }
  connection_ = std::move(fresh);
}

Connection& SqlCli::Open() {
  if (!connection_) throw Error("sql: database is not connected (call Connect first)");
  return *connection_;
}

ExecResult SqlCli::Exec(const std::string& statement, const std::vector<Value>& params) {
  return Open().Exec(statement, params);
}

void SqlCli::Query(const std::string& statement, const std::vector<Value>& params, RowSink& sink) {
  Open().Query(statement, params, sink);
}

bool SqlCli::Close() {
  if (!connection_) return false;
  std::unique_ptr<Connection> closing = std::move(connection_);
  try {
    closing->Close();
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace ombrix::library::sql
