// The "bigquery" driver: Google BigQuery's REST API (v2) on the program's one HTTP client,
// with OAuth 2.0 tokens from the Google credentials library the GCS client uses.
//
// Connection string: "bigquery://project/location/dataset" or "bigquery://project/dataset"
// (or "bigquery://project" alone, tables then named in full), each part percent-decoded,
// and optionally after "?":
//   credentials_file=/path/key.json  a service-account key (or user-credentials) file;
//                                     without it the environment's default credentials
//                                     (GOOGLE_APPLICATION_CREDENTIALS, gcloud's file, the
//                                     metadata server), as for GCSClient
//   endpoint=https://host:port        the API's address (default https://bigquery.googleapis.com)
//   page_size=N                       rows asked for per page (1..100000, default 10000)
//
// Every statement is one jobs.query request (standard SQL), its parameters sent apart
// from the text as positional query parameters ("?"), never pasted into it. A job the
// service has not finished within the request is waited for with getQueryResults. Rows
// come page by page (getQueryResults with the page token): each page is converted and
// handed to the script before the next one is asked for, so no more than one page is held.
// Cells arrive as text; the schema's column types give them their values (see
// BigQueryCell). RowsAffected() is numDmlAffectedRows (0 for other statements);
// LastInsertId() throws. The API's error message is the database error.
//
// Bounds (against a service that misbehaves): one answer at most 64 MiB, one request at
// most 2 minutes (15 s to connect), a job at most 10 minutes until complete, a query at
// most 100,000 pages; a page token the service repeats ends the query.
#include "library/sql/bigquery_driver.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/crypto.h"
#include "core/http_client.h"
#include "remote/objstore/google_credentials.h"

namespace ombrix::library::sql {
namespace {

constexpr char kBigQueryScope[] = "https://www.googleapis.com/auth/bigquery";
constexpr char kDefaultEndpoint[] = "https://bigquery.googleapis.com";
constexpr char kNoInsertId[] = "LastInsertId is not supported by this driver";
constexpr std::size_t kMaxAnswer = 64u << 20;
constexpr std::chrono::minutes kRequestTimeout{2};
constexpr std::chrono::seconds kConnectTimeout{15};
constexpr std::chrono::minutes kJobTimeLimit{10};
// How long the service may hold one request while the job runs (its timeoutMs).
constexpr int kServerWaitMs = 10000;
constexpr int kMaxPages = 100000;
constexpr std::chrono::milliseconds kPollPause{200};

[[noreturn]] void Malformed(const std::string& why) {
  throw Error("bigquery: invalid connection string: " + why);
}

// True when every character of `text` is a letter, a digit or one of `others`.
bool Only(const std::string& text, const char* others) {
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view(others).find(c) == std::string::npos) {
      return false;
    }
  }
  return true;
}

std::string Escape(const std::string& text) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size())), &curl_free);
  if (!escaped) throw Error("bigquery: out of memory");
  return escaped.get();
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
  return std::string(buffer, end);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

[[noreturn]] void BadCell(const BigQueryField& field) {
  throw Error("bigquery: the value of column \"" + field.name + "\" is not a valid " + field.type);
}

std::int64_t ParseInteger(const std::string& text, const BigQueryField& field) {
  std::int64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) BadCell(field);
  return n;
}

double ParseFloat(const std::string& text, const BigQueryField& field) {
  if (text.empty()) BadCell(field);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (*end != '\0') BadCell(field);
  return d;
}

bool IsType(const std::string& type, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (type == name) return true;
  }
  return false;
}

// A RECORD or REPEATED cell as plain JSON: records as objects, repeated values as arrays,
// numbers and booleans as such, everything else as its text.
OrderedJson PlainJson(const BigQueryField& field, const OrderedJson& v, bool element = false) {
  if (v.is_null()) return nullptr;
  if (field.repeated && !element) {
    OrderedJson out = OrderedJson::array();
    if (!v.is_array()) BadCell(field);
    for (const OrderedJson& item : v)
      out.push_back(PlainJson(field, item.is_object() ? item.value("v", OrderedJson()) : item, true));
    return out;
  }
  if (IsType(field.type, {"RECORD", "STRUCT"})) {
    const auto cells = v.is_object() ? v.find("f") : v.end();
    if (cells == v.end() || !cells->is_array() || cells->size() != field.fields.size()) BadCell(field);
    OrderedJson out = OrderedJson::object();
    for (std::size_t i = 0; i < field.fields.size(); ++i) {
      const OrderedJson& cell = (*cells)[i];
      out[field.fields[i].name] =
          PlainJson(field.fields[i], cell.is_object() ? cell.value("v", OrderedJson()) : cell);
    }
    return out;
  }
  if (!v.is_string()) BadCell(field);
  const std::string text = v.get<std::string>();
  if (IsType(field.type, {"INTEGER", "INT64"})) return ParseInteger(text, field);
  if (IsType(field.type, {"FLOAT", "FLOAT64"})) {
    const double d = ParseFloat(text, field);
    if (std::isfinite(d)) return d;
    return text;
  }
  if (IsType(field.type, {"BOOLEAN", "BOOL"})) return text == "true";
  return text;
}

// The answer's error text: {"error": {"code": 400, "message": "...", "errors": [...]}}.
std::string ErrorText(long status, const OrderedJson& answer) {
  if (answer.is_object()) {
    const auto error = answer.find("error");
    if (error != answer.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string() && !message->get<std::string>().empty()) {
        return message->get<std::string>();
      }
    }
  }
  return "the service answered HTTP " + std::to_string(status);
}

std::int64_t NumberField(const OrderedJson& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    std::int64_t n = 0;
    const std::string text = it->get<std::string>();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error == std::errc() && end == text.data() + text.size()) return n;
  }
  throw Error(std::string("bigquery: the answer's ") + name + " is not a number");
}

// `run`'s result; an answer whose members have other types than the API's becomes an
// Error too.
template <class Run>
auto Checked(Run run) {
  try {
    return run();
  } catch (const OrderedJson::exception& e) {
    throw Error(std::string("bigquery: the service's answer is malformed: ") + e.what());
  }
}

class BigQueryConnection final : public Connection {
 public:
  explicit BigQueryConnection(BigQueryTarget target) : target_(std::move(target)) {
    google::CredentialsResult made =
        target_.credentials_file.empty()
            ? google::DefaultCredentials({kBigQueryScope})
            : google::CredentialsFromFile(target_.credentials_file, {kBigQueryScope}, "credentials_file");
    if (!made.ok()) throw Error("bigquery: " + made.error);
    credentials_ = std::move(made.credentials);
  }

  // A dry run checks the credentials and the dataset without running a job.
  void Ping() override {
    Checked([&] { Start("SELECT 1", {}, true); });
  }

  ExecResult Exec(const std::string& statement, const std::vector<Value>& params) override {
    return Checked([&] {
      const OrderedJson answer = Start(statement, params, false).answer;
      ExecResult result;
      result.last_insert_id_error = kNoInsertId;
      result.rows_affected = NumberField(answer, "numDmlAffectedRows");
      return result;
    });
  }

  void Query(const std::string& statement, const std::vector<Value>& params, RowSink& sink) override {
    Checked([&] { Read(statement, params, sink); });
  }

  void Close() override {}

 private:
  struct Job {
    std::string id;
    std::string location;
    OrderedJson answer;  // the latest answer: the job complete, a page of its rows
  };

  void Read(const std::string& statement, const std::vector<Value>& params, RowSink& sink) {
    Job job = Start(statement, params, false);
    std::vector<BigQueryField> fields;
    if (const auto schema = job.answer.find("schema"); schema != job.answer.end() && schema->is_object()) {
      fields = BigQueryFields(schema->value("fields", OrderedJson::array()));
    }
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const BigQueryField& f : fields) names.push_back(f.name);
    if (!sink.Columns(names)) return;
    std::vector<Value> values;
    std::string previous_token;
    for (int pages = 1;; ++pages) {
      if (const auto rows = job.answer.find("rows"); rows != job.answer.end()) {
        if (!rows->is_array()) throw Error("bigquery: the answer's rows are not an array");
        for (const OrderedJson& row : *rows) {
          const auto cells = row.is_object() ? row.find("f") : row.end();
          if (cells == row.end() || !cells->is_array() || cells->size() != fields.size()) {
            throw Error("bigquery: a row of the answer does not match its schema");
          }
          values.clear();
          for (std::size_t i = 0; i < fields.size(); ++i) {
            const OrderedJson& cell = (*cells)[i];
            values.push_back(
                BigQueryCell(fields[i], cell.is_object() ? cell.value("v", OrderedJson()) : cell));
          }
          if (!sink.Row(values)) return;
        }
      }
      const auto token = job.answer.find("pageToken");
      if (token == job.answer.end() || !token->is_string() || token->get<std::string>().empty()) return;
      std::string page_token = token->get<std::string>();
      if (page_token == previous_token) throw Error("bigquery: the service repeated a page token");
      if (pages >= kMaxPages) {
        throw Error("bigquery: the result has more than " + std::to_string(kMaxPages) + " pages");
      }
      job.answer = OrderedJson();  // the page read is released before the next one comes
      job.answer = Results(job, page_token);
      previous_token = std::move(page_token);
    }
  }

  std::string ProjectUrl() const { return target_.endpoint + "/bigquery/v2/projects/" + target_.project; }

  // Runs the statement (jobs.query) and waits until the job is complete; the answer then
  // holds the schema and the first page of rows.
  Job Start(const std::string& statement, const std::vector<Value>& params, bool dry_run) {
    OrderedJson body = OrderedJson::object();
    body["query"] = statement;
    body["useLegacySql"] = false;
    if (!params.empty()) {
      body["parameterMode"] = "POSITIONAL";
      OrderedJson& list = body["queryParameters"] = OrderedJson::array();
      for (const Value& v : params) list.push_back(BigQueryParameter(v));
    }
    if (!target_.dataset.empty()) {
      body["defaultDataset"] = {{"projectId", target_.project}, {"datasetId", target_.dataset}};
    }
    if (!target_.location.empty()) body["location"] = target_.location;
    body["maxResults"] = target_.page_rows;
    body["timeoutMs"] = kServerWaitMs;
    body["formatOptions"] = {{"useInt64Timestamp", true}};
    if (dry_run) body["dryRun"] = true;
    const auto deadline = std::chrono::steady_clock::now() + kJobTimeLimit;
    Job job;
    // Text that is not UTF-8 goes with U+FFFD in its place rather than failing the request.
    job.answer = Call("POST", ProjectUrl() + "/queries",
                      body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    if (dry_run) return job;
    if (const auto ref = job.answer.find("jobReference"); ref != job.answer.end() && ref->is_object()) {
      job.id = ref->value("jobId", "");
      job.location = ref->value("location", target_.location);
    }
    while (!job.answer.value("jobComplete", false)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw Error("bigquery: the job did not complete within 10 minutes");
      }
      // The service holds each request up to timeoutMs while the job runs; the pause
      // only keeps a service that answers at once from being asked in a tight loop.
      std::this_thread::sleep_for(kPollPause);
      job.answer = Results(job, "");
    }
    return job;
  }

  // getQueryResults: the job's state and the page `page_token` (the first when empty).
  OrderedJson Results(const Job& job, const std::string& page_token) {
    if (job.id.empty() || !Only(job.id, "_-.:") || !Only(job.location, "_-")) {
      throw Error("bigquery: the service answered without a usable job reference");
    }
    std::string url = ProjectUrl() + "/queries/" + job.id +
                      "?maxResults=" + std::to_string(target_.page_rows) +
                      "&timeoutMs=" + std::to_string(kServerWaitMs) + "&formatOptions.useInt64Timestamp=true";
    if (!job.location.empty()) url += "&location=" + Escape(job.location);
    if (!page_token.empty()) url += "&pageToken=" + Escape(page_token);
    return Call("GET", url, "");
  }

  // One request with a current token; a 401 is tried once more with a new token.
  OrderedJson Call(const std::string& method, const std::string& url, const std::string& body) {
    for (int round = 0;; ++round) {
      const google::TokenResult token = credentials_->Token();
      if (!token.ok()) throw Error("bigquery: no access token: " + token.error);
      HttpRequest request;
      request.method = method;
      request.url = url;
      request.headers = {{"Authorization", "Bearer " + token.token}, {"Accept", "application/json"}};
      if (method == "POST") request.headers.emplace_back("Content-Type", "application/json");
      request.body_view = body;
      request.timeout = kRequestTimeout;
      request.connect_timeout = kConnectTimeout;
      request.max_body = kMaxAnswer;
      HttpResponse response;
      try {
        response = session_.Perform(request);
      } catch (const HttpError& e) {
        throw Error(std::string("bigquery: ") + e.what());
      }
      if (response.status == 401 && round == 0) {
        credentials_->Invalidate(token.token);
        continue;
      }
      OrderedJson answer = OrderedJson::parse(response.body, nullptr, false);
      if (response.status / 100 != 2) throw Error("bigquery: " + ErrorText(response.status, answer));
      if (answer.is_discarded() || !answer.is_object()) {
        throw Error("bigquery: the service answered HTTP " + std::to_string(response.status) +
                    " without a JSON object");
      }
      return answer;
    }
  }

  BigQueryTarget target_;
  std::shared_ptr<google::Credentials> credentials_;
  HttpSession session_;
};

}  // namespace

BigQueryTarget ParseBigQueryConnString(const std::string& connection_string) {
  static constexpr std::string_view kScheme = "bigquery://";
  if (connection_string.compare(0, kScheme.size(), kScheme) != 0) {
    Malformed("it does not start with bigquery://");
  }
  BigQueryTarget target;
  target.endpoint = kDefaultEndpoint;
  std::string rest = connection_string.substr(kScheme.size());
  if (const std::size_t question = rest.find('?'); question != std::string::npos) {
    for (const auto& [key, value] : ParseQueryString(rest.substr(question + 1), "bigquery")) {
      if (key == "credentials_file") {
        if (value.empty()) Malformed("credentials_file is empty");
        target.credentials_file = value;
      } else if (key == "endpoint") {
        std::string endpoint = value;
        while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
        const bool http = endpoint.rfind("http://", 0) == 0 || endpoint.rfind("https://", 0) == 0;
        if (!http || endpoint.find_first_of("?# ") != std::string::npos ||
            endpoint.size() <= endpoint.find("//") + 2) {
          Malformed("the endpoint is not an http:// or https:// address");
        }
        target.endpoint = endpoint;
      } else if (key == "page_size") {
        std::int64_t n = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (error != std::errc() || end != value.data() + value.size() || n < 1 || n > kBigQueryMaxPageRows) {
          Malformed("page_size is not a number from 1 to " + std::to_string(kBigQueryMaxPageRows));
        }
        target.page_rows = n;
      } else {
        Malformed("unknown parameter \"" + key + "\" (credentials_file, endpoint, page_size)");
      }
    }
    rest = rest.substr(0, question);
  }
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const std::size_t slash = rest.find('/', at);
    auto part =
        PercentDecode(rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at), false);
    if (!part) Malformed("a part of the path is not percent-encoded properly");
    parts.push_back(std::move(*part));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (parts.size() > 3) Malformed("expected bigquery://project/location/dataset");
  for (const std::string& part : parts) {
    if (part.empty()) Malformed("expected bigquery://project/location/dataset (a part is empty)");
  }
  target.project = parts[0];
  if (!Only(target.project, "-.:"))
    Malformed("the project ID may hold letters, digits, '-', '.' and ':' only");
  if (parts.size() == 3) target.location = parts[1];
  if (parts.size() >= 2) target.dataset = parts.back();
  if (!Only(target.location, "-_")) Malformed("the location may hold letters, digits, '-' and '_' only");
  if (!Only(target.dataset, "_")) Malformed("the dataset may hold letters, digits and '_' only");
  return target;
}

OrderedJson BigQueryParameter(const Value& value) {
  std::string type = "STRING";
  OrderedJson text;  // null: SQL NULL (typed STRING, which BigQuery coerces to date types)
  if (auto* n = std::get_if<std::int64_t>(&value)) {
    type = "INT64";
    text = std::to_string(*n);
  } else if (auto* d = std::get_if<double>(&value)) {
    type = "FLOAT64";
    text = FormatDouble(*d);
  } else if (auto* b = std::get_if<bool>(&value)) {
    type = "BOOL";
    text = *b ? "true" : "false";
  } else if (auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else if (auto* bytes = std::get_if<Bytes>(&value)) {
    type = "BYTES";
    text = Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } else if (auto* t = std::get_if<DateTime>(&value)) {
    type = "TIMESTAMP";
    text = FormatDateTime(*t, ' ', "+00:00");
  }
  return {{"parameterType", {{"type", type}}}, {"parameterValue", {{"value", text}}}};
}

std::vector<BigQueryField> BigQueryFields(const OrderedJson& fields) {
  if (!fields.is_array()) throw Error("bigquery: the answer's schema has no fields array");
  std::vector<BigQueryField> out;
  out.reserve(fields.size());
  for (const OrderedJson& f : fields) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) {
      throw Error("bigquery: a field of the answer's schema has no name");
    }
    BigQueryField field;
    field.name = f["name"].get<std::string>();
    field.type = Upper(f.value("type", "STRING"));
    field.repeated = f.value("mode", "") == "REPEATED";
    if (f.contains("fields")) field.fields = BigQueryFields(f["fields"]);
    out.push_back(std::move(field));
  }
  return out;
}

Value BigQueryCell(const BigQueryField& field, const OrderedJson& v) {
  if (v.is_null()) return std::monostate{};
  if (field.repeated || IsType(field.type, {"RECORD", "STRUCT"})) return ToJsonText(PlainJson(field, v));
  if (!v.is_string()) BadCell(field);
  const std::string& text = v.get_ref<const std::string&>();
  const std::string& type = field.type;
  if (IsType(type, {"INTEGER", "INT64"})) return ParseInteger(text, field);
  if (IsType(type, {"FLOAT", "FLOAT64", "NUMERIC", "DECIMAL"})) return ParseFloat(text, field);
  if (IsType(type, {"BOOLEAN", "BOOL"})) {
    if (text == "true") return true;
    if (text == "false") return false;
    BadCell(field);
  }
  if (type == "BYTES") {
    auto decoded = Base64Decode(text);
    if (!decoded) BadCell(field);
    return Bytes(decoded->begin(), decoded->end());
  }
  if (type == "TIMESTAMP") {
    // Microseconds since the epoch (useInt64Timestamp), or seconds as a floating-point
    // number ("1.7145666452E9", the older form).
    if (text.find_first_not_of("-0123456789") == std::string::npos) {
      const std::int64_t micros = ParseInteger(text, field);
      return DateTime{micros / 1000 - (micros % 1000 < 0 ? 1 : 0)};
    }
    const double seconds = ParseFloat(text, field);
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e14) BadCell(field);
    return DateTime{std::llround(seconds * 1000)};
  }
  if (IsType(type, {"DATETIME", "DATE"})) {
    auto t = ParseDateTime(text);
    if (!t) BadCell(field);
    return *t;
  }
  return text;  // STRING, BIGNUMERIC (beyond a double's precision), TIME, JSON, GEOGRAPHY, ...
}

std::unique_ptr<Connection> OpenBigQuery(const std::string& connection_string) {
  return std::make_unique<BigQueryConnection>(ParseBigQueryConnString(connection_string));
}

}  // namespace ombrix::library::sql
