// The parts of the "bigquery" driver that are plain translations, exposed for tests: the
// connection string, the query parameters sent and the cells received.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "library/sql/sql_driver.h"

namespace ombrix::library::sql {

// Rows asked for per page when the connection string names no page_size, and the most
// it may name.
inline constexpr std::int64_t kBigQueryDefaultPageRows = 10000;
inline constexpr std::int64_t kBigQueryMaxPageRows = 100000;

// "bigquery://project[/location]/dataset?credentials_file=...&endpoint=...&page_size=..."
struct BigQueryTarget {
  std::string project;
  std::string location;          // empty: the service finds the dataset's location
  std::string dataset;           // empty: no default dataset (tables named in full)
  std::string credentials_file;  // empty: the environment's default credentials
  std::string endpoint;          // the API's base URL, without a trailing "/"
  std::int64_t page_rows = kBigQueryDefaultPageRows;
};

// Throws Error for a malformed string; the text names the part at fault, never the whole
// string.
BigQueryTarget ParseBigQueryConnString(const std::string& connection_string);

// One positional query parameter as the API takes it:
// {"parameterType":{"type":"INT64"},"parameterValue":{"value":"42"}}.
OrderedJson BigQueryParameter(const Value& value);

// A column of a result's schema ("fields" of the schema, nested for RECORD columns).
struct BigQueryField {
  std::string name;
  std::string type;  // upper case, as the schema writes it (INTEGER, INT64, FLOAT, ...)
  bool repeated = false;
  std::vector<BigQueryField> fields;
};

// The schema's "fields" array; throws Error when it is not one.
std::vector<BigQueryField> BigQueryFields(const OrderedJson& fields);

// The value of one cell ({"v": ...}'s value) of a column; throws Error when the text does
// not fit the column's type.
Value BigQueryCell(const BigQueryField& field, const OrderedJson& v);

}  // namespace ombrix::library::sql
