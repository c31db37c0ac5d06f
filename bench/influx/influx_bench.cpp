// Points per second into a real influxd, one point per request, each stamped and encoded as the
// database thread does it and sent through the store's `WriteLines`: with a new connection per
// call, with the keep-alive pool, and a bare keep-alive HTTP writer as the reference for what
// the server allows.
//
// And the timeline's answer to an app's page request on a timeline of 100,000 points, against
// the same two statements sent over a bare keep-alive connection: what the service adds.
//
// And a start that finds a full spool (10,000 events, one per record, as an outage at one
// alarm a second leaves them): the time until every event is stored and the file is gone.

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "korakit/message.hpp"
#include "logging/logger.hpp"
#include "support/answers.hpp"
#include "support/influxd_fixture.hpp"
#include "support/null_sink.hpp"
#include "support/temp_dir.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"
#include "timeline/db/influx.hpp"
#include "timeline/db/influx_http.hpp"
#include "timeline/db/line_protocol.hpp"
#include "timeline/db_worker.hpp"
#include "timeline/spool.hpp"
#include "timeline/timeline.hpp"

namespace {

using timeline::db::Fields;
using timeline::db::HttpClientFactory;
using timeline::db::HttpOptions;
using timeline::db::Influx;
using timeline::db::Tags;

influx_test::Influxd& Server() {
  // Destroyed at exit, which stops the server and removes its files.
  static influx_test::Influxd server;
  static const bool started = [] {
    if (!server.Start()) {
      std::fprintf(stderr, "influxd did not start\n");
      std::exit(1);
    }
    server.Query("CREATE DATABASE timeline");
    // The first few thousand writes are slower (shard and WAL set-up); keep that out of
    // whichever benchmark would run first.
    for (int i = 0; i < 3000; ++i) server.Write("warmup,k=v value=\"x\"", "timeline");
    return true;
  }();
  (void)started;
  return server;
}

// A typical alarm point as the recording writes it.
const Tags kTags{{"event_id", "74"},         {"severity", "2"},     {"event_type", "alarm"},
                 {"device_name", "Smoke 1"}, {"room_name", "Hall"}, {"area_name", "Ground floor"},
                 {"alias", "front"},         {"threshold", "55.5"}};
const Fields kFields{
    {"value", "smoke detected"}, {"type", "smoke_sensor"}, {"device_id", std::int64_t{17}}};

void RunWriteOnePoint(benchmark::State& state, std::size_t max_idle) {
  HttpOptions options;
  options.max_idle_connections = max_idle;
  Influx influx({Server().addr(), "timeline", "", ""},
                std::make_unique<HttpClientFactory>(options));
  for (auto _ : state) {
    std::string line;
    if (timeline::db::AppendLine(line, {"alarm", kTags, kFields, influx.Now()}, "ns") ||
        influx.WriteLines(std::move(line))) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteOnePoint_NewConnectionPerCall(benchmark::State& state) { RunWriteOnePoint(state, 0); }
void BM_WriteOnePoint_KeepAlivePool(benchmark::State& state) { RunWriteOnePoint(state, 4); }

// The reference: one kept connection, a ready-made line with a fresh timestamp, no store.
void BM_RawKeepAliveWriter(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(Server().http_port())));
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  const std::string prefix =
      "alarm,alias=front,area_name=Ground\\ floor,device_name=Smoke\\ 1,event_id=74,"
      "event_type=alarm,room_name=Hall,severity=2,threshold=55.5 device_id=17i,"
      "type=\"smoke_sensor\",value=\"smoke detected\" ";
  for (auto _ : state) {
    http::request<http::string_body> req{http::verb::post, "/write?db=timeline&precision=ns", 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(true);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    req.body() = prefix + std::to_string(ns) + "\n";
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    if (res.result_int() != 204) {
      state.SkipWithError("write refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int kTimelinePoints = 100'000;
const std::string kPageRequest =
    R"({"limit":50,"from":"1970-01-10T00:00:00Z","to":"2100-01-01T00:00:00Z"})";
const std::string kPageStatement =
    "SELECT * FROM \"timeline-retention\".\"alarm\" WHERE time > '1970-01-10T00:00:00Z' AND "
    "time < '2100-01-01T00:00:00Z' ORDER BY \"time\" DESC LIMIT 50 OFFSET 0";
const std::string kCountStatement = "SELECT COUNT(value) FROM \"timeline-retention\".\"alarm\"";

// A server of its own holding a full timeline, made by the service so the retention policy the
// statements name is there; the points are spread over the last few hours.
influx_test::Influxd& TimelineServer() {
  static influx_test::Influxd server;
  static const bool filled = [] {
    if (!server.Start()) {
      std::fprintf(stderr, "influxd did not start\n");
      std::exit(1);
    }
    config::AppConfig config;
    config.Influx = {server.addr(), "timeline", "", ""};
    tesselkit::infrastructure::Infrastructure infra;
    timeline::TimelineOptions options;
    options.db.spool_dir = {};
    timeline::NewTimelineClient(config, infra, std::move(options));
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string lines;
    for (int i = 0; i < kTimelinePoints; ++i) {
      lines += "alarm,device_name=Smoke\\ " + std::to_string(i % 40) +
               ",event_id=6,event_type=smoke,room_name=Hall,severity=2 device_id=" +
               std::to_string(i % 40) + "i,type=\"smoke_sensor\",value=\"Smoke!\" " +
               std::to_string(now - std::int64_t{kTimelinePoints - i} * 100'000'000) + "\n";
      if ((i + 1) % 5000 == 0) {
        if (server.Write(lines, "timeline") != 204) {
          std::fprintf(stderr, "filling the timeline failed\n");
          std::exit(1);
        }
        lines.clear();
      }
    }
    return true;
  }();
  (void)filled;
  return server;
}

// The service's whole handling of a "cmd.timeline.get": decode, both statements, the answer.
void BM_TimelinePage_Service(benchmark::State& state) {
  influx_test::Influxd& server = TimelineServer();
  config::AppConfig config;
  config.Influx = {server.addr(), "timeline", "", ""};
  tesselkit::infrastructure::Infrastructure infra;
  timeline::TimelineOptions options;
  options.db.spool_dir = {};
  auto service = timeline::NewTimelineClient(config, infra, std::move(options));
  auto answers = testsupport::CollectAnswers(*service);
  auto request = korakit::NewMessageFromBytes(
      R"({"type":"cmd.timeline.get","serv":"slate_kite","val_t":"object","val":)" + kPageRequest +
      R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"","uid":"u"})");
  if (!request.ok()) {
    state.SkipWithError("request does not parse");
    return;
  }
  for (auto _ : state) {
    service->processKoraMessage(*request);
    if (!answers->try_recv()) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The reference: the same two statements on one kept connection, bodies read, nothing decoded.
void BM_TimelinePage_RawStatements(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  influx_test::Influxd& server = TimelineServer();
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(server.http_port())));
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  auto ask = [&](const std::string& statement) {
    http::request<http::string_body> req{http::verb::post, "/query", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.keep_alive(true);
    req.body() = "db=timeline&q=" + influx_test::FormEscape(statement);
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.result_int() == 200 && res.body().find("\"series\"") != std::string::npos;
  };
  for (auto _ : state) {
    if (!ask(kPageStatement) || !ask(kCountStatement)) {
      state.SkipWithError("query failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpoolReplay_FullBuffer(benchmark::State& state) {
  Influx store({Server().addr(), "timeline", "", ""});
  const timeline::DbWorkerOptions defaults;
  const std::size_t events = defaults.buffer;
  std::int64_t round = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir("ak-spool-bench");
    const bool written = [&] {
      timeline::Spool spool(dir.path());
      if (!spool.Open(events).ok()) return false;
      // Each round its own points: the server would keep one of each series and time.
      const auto start = std::chrono::system_clock::now() - std::chrono::hours(1);
      for (std::size_t i = 0; i < events; ++i) {
        std::string line;
        const timeline::db::Point point{
            "alarm", kTags, kFields,
            start + std::chrono::milliseconds(static_cast<std::int64_t>(i) * 10 + round)};
        if (timeline::db::AppendLine(line, point, "ns") || spool.Append({line})) return false;
      }
      bytes = std::filesystem::file_size(dir.path() / timeline::Spool::kFileName);
      return true;
    }();
    if (!written) {
      state.SkipWithError("spool not written");
      break;
    }
    ++round;
    state.ResumeTiming();
    {
      timeline::DbWorkerOptions options;
      options.spool_dir = dir.path().string();
      timeline::DbWorker worker(store, options);
      if (!worker.Settle(std::chrono::minutes(2)) || worker.Counters().stored != events) {
        state.SkipWithError("spool not stored");
        break;
      }
    }  // the stop: the file goes once every event is stored
    state.PauseTiming();
    if (!std::filesystem::is_empty(dir.path())) {
      state.SkipWithError("spool file left");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["spool_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_event"] = static_cast<double>(bytes) / static_cast<double>(events);
}

// Keep the store's log lines out of the benchmark's output.
const bool kQuiet = [] {
  testsupport::SilenceLogs(logging::Level::kError);
  return true;
}();

BENCHMARK(BM_SpoolReplay_FullBuffer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawKeepAliveWriter)->MinTime(3)->UseRealTime();
BENCHMARK(BM_WriteOnePoint_NewConnectionPerCall)->MinTime(3)->UseRealTime();
BENCHMARK(BM_WriteOnePoint_KeepAlivePool)->MinTime(3)->UseRealTime();
BENCHMARK(BM_WriteOnePoint_KeepAlivePool)->MinTime(3)->UseRealTime()->Threads(4);
// Alternated so that both see the server in the same state.
BENCHMARK(BM_TimelinePage_RawStatements)->MinTime(3)->UseRealTime();
BENCHMARK(BM_TimelinePage_Service)->MinTime(3)->UseRealTime();
BENCHMARK(BM_TimelinePage_RawStatements)->MinTime(3)->UseRealTime();
BENCHMARK(BM_TimelinePage_Service)->MinTime(3)->UseRealTime();

}  // namespace
