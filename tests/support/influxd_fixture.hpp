#pragma once

// A real InfluxDB 1.x server for tests and benchmarks: `influxd` started with a temp
// configuration (meta, data and WAL under a temp dir, HTTP and RPC on free loopback ports,
// reporting, monitor store and every other listener off), ready once /ping answers, stopped by
// its PID. `RawHttp` and `Influxd::Query` talk to it without the code under test, so checks
// made through them are independent of it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace influx_test {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

/// One HTTP/1.1 request on a fresh loopback connection, bounded by `timeout`.
inline HttpReply RawHttp(int port, const std::string& method, const std::string& target,
                         const std::string& body = "", const std::string& extra_headers = "",
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return reply;
  }
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return reply;
    }
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return reply;
  reply.status = std::atoi(raw.c_str() + 9);
  reply.headers = raw.substr(0, head_end);
  reply.body = raw.substr(head_end + 4);
  std::string lower = reply.headers;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string decoded;
    std::size_t pos = 0;
    while (true) {
      auto eol = reply.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t size = std::strtoul(reply.body.c_str() + pos, nullptr, 16);
      if (size == 0) break;
      decoded += reply.body.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    reply.body = decoded;
  }
  return reply;
}

/// Percent-encodes a form value.
inline std::string FormEscape(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

struct InfluxdOptions {
  bool auth = false;  // auth-enabled, with an admin user made over the API
  std::string admin_user = "admin";
  std::string admin_password = "s3cr3t pass:word";
};

/// One influxd process on loopback; `Start` and `Stop` may alternate (the data stays).
class Influxd {
 public:
  using Options = InfluxdOptions;

  Influxd() : Influxd(Options()) {}
  explicit Influxd(Options options) : options_(std::move(options)) {}
  ~Influxd() { Stop(); }
  Influxd(const Influxd&) = delete;
  Influxd& operator=(const Influxd&) = delete;

  /// Starts the server and waits (bounded) until it answers /ping; the first start on an auth
  /// server also creates the admin user.
  testing::AssertionResult Start() {
    if (child_.running()) return testing::AssertionSuccess();
    testing::AssertionResult last = testing::AssertionFailure() << "not started";
    // A port picked free can be taken before influxd binds it; try fresh ports then.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (http_port_ <= 0 || attempt > 0) {
        http_port_ = testsupport::FreeLoopbackPort();
        rpc_port_ = testsupport::FreeLoopbackPort();
      }
      WriteConfig();
      last = Launch();
      if (last) break;
    }
    if (!last) return last;
    if (options_.auth && !user_created_) {
      std::string q = "CREATE USER \"" + options_.admin_user + "\" WITH PASSWORD '" +
                      options_.admin_password + "' WITH ALL PRIVILEGES";
      HttpReply r = RawHttp(http_port_, "POST", "/query", "q=" + FormEscape(q),
                            "Content-Type: application/x-www-form-urlencoded\r\n");
      if (r.status != 200) {
        return testing::AssertionFailure()
               << "creating the admin user: " << r.status << " " << r.body;
      }
      user_created_ = true;
    }
    return testing::AssertionSuccess();
  }

  /// Ends the server by its PID: SIGTERM, then SIGKILL if it has not ended within 10 s.
  void Stop() { child_.Stop(std::chrono::seconds(10)); }

  /// Freezes the server (a hung database): connections are accepted by the kernel and requests
  /// sent, but nothing is answered until `Resume`.
  void Pause() { child_.Signal(SIGSTOP); }
  void Resume() { child_.Signal(SIGCONT); }

  bool running() const { return child_.running(); }
  int http_port() const { return http_port_; }
  std::string addr() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  const Options& options() const { return options_; }

  /// Runs a statement over plain HTTP (as the admin on an auth server) and returns the
  /// decoded answer; a JSON null when there was no answer at all.
  nlohmann::json Query(const std::string& statement, const std::string& db = "") const {
    std::string body = "q=" + FormEscape(statement);
    if (!db.empty()) body += "&db=" + FormEscape(db);
    std::string headers = "Content-Type: application/x-www-form-urlencoded\r\n";
    if (options_.auth) headers += "Authorization: Basic " + AdminBasic() + "\r\n";
    HttpReply r = RawHttp(http_port_, "POST", "/query", body, headers);
    if (r.status == 0) return nullptr;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  /// Writes line-protocol text over plain HTTP; the HTTP status (204 on success).
  int Write(const std::string& lines, const std::string& db) const {
    std::string headers;
    if (options_.auth) headers += "Authorization: Basic " + AdminBasic() + "\r\n";
    return RawHttp(http_port_, "POST", "/write?db=" + FormEscape(db), lines, headers).status;
  }

  /// The rows of the first series of the first statement (empty when there is none); a test
  /// failure when the statement failed.
  nlohmann::json Rows(const std::string& statement, const std::string& db = "") const {
    nlohmann::json j = Query(statement, db);
    if (!j.is_object() || !j.contains("results") || j.contains("error") ||
        j["results"].at(0).contains("error")) {
      ADD_FAILURE() << statement << ": " << j.dump();
      return nlohmann::json::array();
    }
    const nlohmann::json& r = j["results"][0];
    if (!r.contains("series") || !r["series"].at(0).contains("values")) {
      return nlohmann::json::array();
    }
    return r["series"][0]["values"];
  }

  /// Every point of `measurement` in `db`, oldest first, as a column → value object without its
  /// null columns; a test failure when the statement failed.
  std::vector<nlohmann::json> Points(const std::string& measurement, const std::string& db) const {
    std::string quoted;
    for (char c : measurement) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    nlohmann::json j = Query("SELECT * FROM \"" + quoted + "\"", db);
    if (!j.is_object() || !j.contains("results") || j["results"].at(0).contains("error")) {
      ADD_FAILURE() << "SELECT failed: " << j.dump();
      return {};
    }
    std::vector<nlohmann::json> out;
    const nlohmann::json& r = j["results"][0];
    if (!r.contains("series")) return out;
    const nlohmann::json& s = r["series"].at(0);
    for (const nlohmann::json& row : s.at("values")) {
      nlohmann::json p = nlohmann::json::object();
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (!row[i].is_null()) p[s.at("columns")[i].get<std::string>()] = row[i];
      }
      out.push_back(p);
    }
    return out;
  }

  /// The server's own log, for failure messages.
  std::string LogText() const {
    std::ifstream f(dir_.path() / "influxd.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string AdminBasic() const {
    static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = options_.admin_user + ":" + options_.admin_password, out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
      unsigned n =
          (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
      out += {kA[n >> 18 & 63], kA[n >> 12 & 63], kA[n >> 6 & 63], kA[n & 63]};
    }
    if (in.size() - i == 1) {
      unsigned n = (unsigned char)in[i] << 16;
      out += {kA[n >> 18 & 63], kA[n >> 12 & 63], '=', '='};
    } else if (in.size() - i == 2) {
      unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
      out += {kA[n >> 18 & 63], kA[n >> 12 & 63], kA[n >> 6 & 63], '='};
    }
    return out;
  }

  void WriteConfig() const {
    std::ofstream f(dir_.path() / "influxd.conf");
    f << "reporting-disabled = true\n"
      << "bind-address = \"127.0.0.1:" << rpc_port_ << "\"\n"
      << "[meta]\n  dir = \"" << (dir_.path() / "meta").string() << "\"\n"
      << "[data]\n  dir = \"" << (dir_.path() / "data").string() << "\"\n"
      << "  wal-dir = \"" << (dir_.path() / "wal").string() << "\"\n"
      << "  query-log-enabled = false\n"
      << "[monitor]\n  store-enabled = false\n"
      << "[subscriber]\n  enabled = false\n"
      << "[continuous_queries]\n  enabled = false\n"
      << "[http]\n  bind-address = \"127.0.0.1:" << http_port_ << "\"\n"
      << "  auth-enabled = " << (options_.auth ? "true" : "false") << "\n"
      << "  log-enabled = false\n  pprof-enabled = false\n"
      << "[logging]\n  level = \"warn\"\n  suppress-logo = true\n";
  }

  testing::AssertionResult Launch() {
    testsupport::ChildProcess::Options options;
    options.argv = {"/usr/bin/influxd", "run", "-config", (dir_.path() / "influxd.conf").string()};
    options.stdout_path = options.stderr_path = (dir_.path() / "influxd.log").string();
    options.die_with_parent = true;  // never outlive a crashed test binary
    child_.Start(options);
    const bool up = child_.WaitUntil(
        [&] {
          return RawHttp(http_port_, "GET", "/ping", "", "", std::chrono::milliseconds(1000))
                     .status == 204;
        },
        std::chrono::seconds(30));
    if (up) return testing::AssertionSuccess();
    if (!child_.running()) {
      return testing::AssertionFailure() << "influxd ended at start:\n" << LogText();
    }
    Stop();
    return testing::AssertionFailure() << "influxd did not answer /ping within 30 s:\n"
                                       << LogText();
  }

  Options options_;
  testsupport::TempDir dir_{"ak-influxd"};
  testsupport::ChildProcess child_;
  int http_port_ = -1;
  int rpc_port_ = -1;
  bool user_created_ = false;
};

/// A test suite on one influxd, started before the suite's first test and stopped after its
/// last: the tests share the server instead of starting one each. Each test begins with the
/// server up (or fails with the reason it is not) and without the "timeline" database. A suite
/// that needs other options starts the server itself:
///   static void SetUpTestSuite() { StartServer({.auth = true}); }
class InfluxdSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer(InfluxdOptions()); }
  static void TearDownTestSuite() {
    server_.reset();
    started_.reset();
  }
  static void StartServer(InfluxdOptions options) {
    server_ = std::make_unique<Influxd>(std::move(options));
    started_ = server_->Start();
  }

  void SetUp() override {
    ASSERT_TRUE(started_.has_value()) << "the suite started no server";
    ASSERT_TRUE(*started_);
    server_->Query("DROP DATABASE timeline");
  }

  inline static std::unique_ptr<Influxd> server_;
  inline static std::optional<testing::AssertionResult> started_;
};

}  // namespace influx_test
