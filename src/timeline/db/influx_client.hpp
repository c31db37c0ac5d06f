#pragma once

// The InfluxDB 1.x HTTP interface as the timeline store sees it: statements with a database and
// a result precision, and writes of points already in line protocol. `InfluxClient` is the seam
// the store's tests replace; `HttpClientFactory` (influx_http.hpp) builds the real one.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace timeline::db {

/// One cell of a result row. Numbers keep the exact decimal text the server sent, so a count
/// travels on as the same number and never passes through floating point.
struct Value {
  enum class Kind { kNull, kString, kNumber, kBool };
  Kind kind = Kind::kNull;
  std::string text;  // the string, the number's decimal text, "true"/"false"; empty for null

  static Value Null() { return {}; }
  static Value String(std::string s) { return {Kind::kString, std::move(s)}; }
  static Value Number(std::string s) { return {Kind::kNumber, std::move(s)}; }
  static Value Bool(bool b) { return {Kind::kBool, b ? "true" : "false"}; }

  bool IsNull() const { return kind == Kind::kNull; }
  friend bool operator==(const Value&, const Value&) = default;
};

/// One series of a statement result; each row holds the values in column order.
struct Series {
  std::string name;
  std::map<std::string, std::string> tags;
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> values;
  bool partial = false;
};

/// The answer to one statement; `error` is the server's text when the statement failed.
struct StatementResult {
  std::int64_t statement_id = 0;
  std::vector<Series> series;
  std::string error;
};

/// The server's answer to a query request: one result per statement, or an error for the
/// whole request.
struct Response {
  std::vector<StatementResult> results;
  std::string error;
};

/// A field value of any kind the line protocol carries.
using FieldValue = std::variant<std::string, std::int64_t, double, bool>;
using Fields = std::map<std::string, FieldValue>;
using Tags = std::map<std::string, std::string>;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Point {
  std::string measurement;
  Tags tags;
  Fields fields;
  Time time;
};

/// Where and as whom a client talks. An empty user name sends no credentials.
struct ClientConfig {
  std::string addr;  // base URL: scheme, host, port and an optional path prefix
  std::string username;
  std::string password;
};

/// One client for one operation; not for concurrent use by several threads.
class InfluxClient {
 public:
  virtual ~InfluxClient() = default;

  /// Sends `statement`. The result is an error only when the request itself failed: no answer,
  /// a status other than 200 without an error in its body, or a body that is not JSON. Errors
  /// the server reports inside the answer come back in the `Response`. `precision` names the
  /// epoch unit of returned times; empty gives RFC 3339 text.
  virtual base::Result<Response> Query(std::string_view statement, std::string_view database,
                                       std::string_view precision) = 0;

  /// Writes line-protocol text, one point per line, in one request. A failure that sending
  /// again cannot mend (the server refused the points: a 4xx answer) wraps `errRefused`;
  /// anything else (no answer, a time-out, a 5xx) may pass once the server is back.
  virtual base::Error WriteLines(std::string_view database, std::string_view retention_policy,
                                 std::string_view precision, std::string lines) = 0;
};

/// What a refused write wraps: the server's answer says the points themselves are wrong.
extern const base::Error errRefused;

/// Builds clients; used as the store is, from one thread at a time.
class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  /// Fails when the address cannot be used (no http URL).
  virtual base::Result<std::unique_ptr<InfluxClient>> New(const ClientConfig& config) = 0;
};

/// The first error text of an answer: the request's own, else the first statement's; empty
/// when there is none.
std::string_view ResponseError(const Response& response);

}  // namespace timeline::db
