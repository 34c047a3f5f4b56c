// SqlCli: a script's handle on one SQL database. It keeps the driver name, the
// connection string and, once connected, the driver's connection. It prints no console
// lines and writes no program-log records; database errors throw sql::Error, which the
// binding turns into the end of the script run.
//
// Thread-safety: used by the one script thread that created it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "library/sql/sql_driver.h"

namespace ombrix::library::sql {

class SqlCli {
 public:
  void SetDriver(std::string name) { driver_ = std::move(name); }
  void SetConnString(std::string text) { connection_string_ = std::move(text); }

  // Opens a connection for the stored driver and string and pings it. Replaces (and
  // closes) an earlier connection only once the new one answered.
  void Connect();
  ExecResult Exec(const std::string& statement, const std::vector<Value>& params);
  void Query(const std::string& statement, const std::vector<Value>& params, RowSink& sink);
  // False when the database reported an error while closing, or nothing was open.
  bool Close();

 private:
  Connection& Open();

  std::string driver_;
  std::string connection_string_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace ombrix::library::sql
