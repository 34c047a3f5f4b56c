// The drivers that reach their database through unixODBC: "mssql" and "sqlserver"
// (FreeTDS's ODBC driver) and "oracle" (an installed Oracle ODBC driver). The connection
// strings scripts use for these drivers are translated into ODBC connection strings here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "library/sql/sql_driver.h"

namespace ombrix::library::sql {

// An ODBC connection string and the password in it (kept to mask it in error texts).
struct OdbcTarget {
  std::string connection_string;
  std::string password;
  unsigned login_timeout = 15;  // seconds
};

// "sqlserver://user:password@host:port/instance?database=db&encrypt=disable",
// "server=host\instance;user id=...;password=...;port=...;database=..." or
// "odbc:server=...;uid=...;pwd={...};database=..." for FreeTDS's driver named `driver`.
// Throws Error (without the password) when the string is malformed.
OdbcTarget MssqlOdbcTarget(const std::string& connection_string, const std::string& driver);

// "oracle://user:password@host:port/service?param=value" or "user/password@host:port/service"
// for the Oracle ODBC driver named `driver`.
OdbcTarget OracleOdbcTarget(const std::string& connection_string, const std::string& driver);

// The statement with SQL Server's named placeholders (@p1, @p2, ...) and numbered ones
// ($1, $2, ...) replaced by ODBC's "?", and for each "?" the index of the script's
// parameter it takes (from 0). Quoted text, [names] and comments are left alone. Plain
// "?" placeholders take the parameters in order.
struct Placeholders {
  std::string statement;
  std::vector<std::size_t> order;
};
Placeholders RewritePlaceholders(const std::string& statement);

// A connection through the ODBC driver that `target` names; `prefix` begins its error
// texts and `ping` is the statement of its round trip.
std::unique_ptr<Connection> OpenOdbc(const std::string& prefix, const OdbcTarget& target,
                                     const std::string& ping);

}  // namespace ombrix::library::sql
