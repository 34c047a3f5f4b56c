#include "library/sql/sql_driver.h"
namespace ombrix::library::sql {
std::unique_ptr<Connection> OpenFirebird(const std::string&, bool) { throw Error("firebird: todo"); }
}  // namespace ombrix::library::sql
