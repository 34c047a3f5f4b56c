// The "n1ql" driver: Couchbase's query service over its REST API, on the program's one
// HTTP client.
//
// Connection string: the query service's address, "host:8093", "http://host:8093" or
// "https://user:password@host:18093" (user and password percent-decoded, sent as basic
// authentication; the port defaults to 8093). Parameters after "?" are passed to the
// query service with every request as request parameters (scan_consistency=request_plus,
// timeout=30s, ...). The address must be a query node: cluster-manager discovery on port
// 8091 is not done.
//
// Each statement is one POST to /query/service with the statement and its positional
// arguments ($1, $2, ... or ?) in the JSON body: the values travel as JSON, never pasted
// into the statement. Each row is one object of the answer's "results" (a row that is not
// an object has the one column "$1"); JSON numbers come as numbers, text, booleans and
// null as such, nested objects and arrays as their JSON text. Byte arrays are sent as
// base64 text and date-times as RFC 3339 text. RowsAffected() is the answer's
// mutationCount; LastInsertId() throws. The answer is read whole (at most 256 MiB) before
// its rows reach the script.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/json.h"
#include "library/sql/sql_driver.h"

namespace ombrix::library::sql {
namespace {

constexpr std::size_t kMaxAnswer = 256u << 20;

std::string Base64(const Bytes& bytes) {
  return Base64Encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

OrderedJson ToJson(const Value& v) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* bytes = std::get_if<Bytes>(&v)) return Base64(*bytes);
  if (auto* t = std::get_if<DateTime>(&v)) return FormatDateTime(*t, 'T', "Z");
  return nullptr;
}

Value FromJson(const OrderedJson& j) {
  switch (j.type()) {
    case OrderedJson::value_t::null:
      return std::monostate{};
    case OrderedJson::value_t::boolean:
      return j.get<bool>();
    case OrderedJson::value_t::number_integer:
      return j.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned: {
      const auto n = j.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(n);
      return static_cast<std::int64_t>(n);
    }
    case OrderedJson::value_t::number_float:
      return j.get<double>();
    case OrderedJson::value_t::string:
      return j.get<std::string>();
    default:
      return j.dump();
  }
}

class N1qlConnection final : public Connection {
 public:
  explicit N1qlConnection(const std::string& connection_string) {
    std::string rest = connection_string;
    std::string scheme = "http";
    if (const std::size_t sep = rest.find("://"); sep != std::string::npos) {
      scheme = rest.substr(0, sep);
      rest = rest.substr(sep + 3);
      if (scheme != "http" && scheme != "https") {
        throw Error("n1ql: invalid connection string: the scheme is not http or https");
      }
    }
    const std::size_t question = rest.find('?');
    if (question != std::string::npos) {
      for (const auto& [key, value] : ParseQueryString(rest.substr(question + 1), "n1ql"))
        params_[key] = value;
      rest = rest.substr(0, question);
    }
    if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
      if (slash + 1 != rest.size()) throw Error("n1ql: invalid connection string: a path after the address");
      rest = rest.substr(0, slash);
    }
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
      const std::string credentials = rest.substr(0, at);
      const std::size_t colon = credentials.find(':');
      auto user = PercentDecode(credentials.substr(0, colon), false);
      auto password = PercentDecode(colon == std::string::npos ? "" : credentials.substr(colon + 1), false);
      if (!user || !password) {
        throw Error("n1ql: invalid connection string: the user or password is not percent-encoded properly");
      }
      user_ = *user;
      password_ = *password;
      rest = rest.substr(at + 1);
    }
    if (rest.empty()) throw Error("n1ql: invalid connection string: missing the host");
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || (rest.front() == '[' && rest.back() == ']')) {
      rest += ":8093";
    } else {
      const std::string port = rest.substr(colon + 1);
      char* end = nullptr;
      const long n = std::strtol(port.c_str(), &end, 10);
      if (port.empty() || *end != '\0' || n < 1 || n > 65535) {
        throw Error("n1ql: invalid connection string: the port \"" + port +
                    "\" is not a number from 1 to 65535");
      }
    }
    url_ = scheme + "://" + rest + "/query/service";
  }

  void Ping() override { Run("SELECT 1", {}); }

  ExecResult Exec(const std::string& statement, const std::vector<Value>& params) override {
    const OrderedJson answer = Run(statement, params);
    ExecResult result;
    result.last_insert_id_error = "LastInsertId is not supported by this driver";
    const OrderedJson* metrics = answer.contains("metrics") ? &answer["metrics"] : nullptr;
    result.rows_affected =
        metrics && metrics->contains("mutationCount") && (*metrics)["mutationCount"].is_number()
            ? (*metrics)["mutationCount"].get<std::int64_t>()
            : 0;
    return result;
  }

  void Query(const std::string& statement, const std::vector<Value>& params, RowSink& sink) override {
    const OrderedJson answer = Run(statement, params);
    const auto results = answer.find("results");
    if (results == answer.end() || !results->is_array()) return;
    std::vector<std::string> names;
    std::vector<Value> row;
    for (const OrderedJson& item : *results) {
      // Rows of one answer may carry different fields: the names follow each row.
      std::vector<std::string> these;
      row.clear();
      if (item.is_object()) {
        for (const auto& [key, value] : item.items()) {
          these.push_back(key);
          row.push_back(FromJson(value));
        }
      } else {
        these.emplace_back("$1");
        row.push_back(FromJson(item));
      }
      if (these != names) {
        names = std::move(these);
        if (!sink.Columns(names)) return;
      }
      if (!sink.Row(row)) return;
    }
    if (names.empty()) sink.Columns({});
  }

  void Close() override {}

 private:
  OrderedJson Run(const std::string& statement, const std::vector<Value>& params) {
    OrderedJson body = OrderedJson::object();
    body["statement"] = statement;
    if (!params.empty()) {
      body["args"] = OrderedJson::array();
      for (const Value& v : params) body["args"].push_back(ToJson(v));
    }
    for (const auto& [key, value] : params_) body[key] = value;
    HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (!user_.empty() || !password_.empty()) {
      std::string credentials = user_ + ":" + password_;
      request.headers.emplace_back("Authorization", "Basic " + Base64Encode(credentials));
    }
    request.body = body.dump();
    request.timeout = std::chrono::minutes(10);
    request.connect_timeout = std::chrono::seconds(15);
    request.max_body = kMaxAnswer;
    HttpResponse response;
    try {
      response = Perform(request);
    } catch (const HttpError& e) {
      throw Error(MaskSecret(std::string("n1ql: ") + e.what(), password_));
    }
    OrderedJson answer = OrderedJson::parse(response.body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      throw Error("n1ql: the query service answered HTTP " + std::to_string(response.status) +
                  " without a JSON document");
    }
    // {"errors":[{"code":3000,"msg":"syntax error - at SELEC"}],"status":"fatal"}
    const auto errors = answer.find("errors");
    if (errors != answer.end() && errors->is_array() && !errors->empty()) {
      std::string text;
      for (const OrderedJson& e : *errors) {
        if (!text.empty()) text += "; ";
        text += "[" + (e.contains("code") ? e["code"].dump() : std::string("?")) + "] " +
                (e.contains("msg") && e["msg"].is_string() ? e["msg"].get<std::string>() : e.dump());
      }
      throw Error("n1ql: " + MaskSecret(text, password_));
    }
    if (response.status / 100 != 2) {
      throw Error("n1ql: the query service answered HTTP " + std::to_string(response.status));
    }
    return answer;
  }

  std::string url_;
  std::string user_;
  std::string password_;
  std::map<std::string, std::string> params_;
};

}  // namespace

std::unique_ptr<Connection> OpenN1ql(const std::string& connection_string) {
  return std::make_unique<N1qlConnection>(connection_string);
}

}  // namespace ombrix::library::sql
