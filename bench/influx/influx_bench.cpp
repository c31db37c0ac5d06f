// Points per second into a real influxd, one point per request: through `AddKoraAlarm` with a
// new connection per call, through `AddKoraAlarm` with the keep-alive pool, and a bare
// keep-alive HTTP writer as the reference for what the server allows.

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <memory>

#include "integration_influx/influxd_fixture.hpp"
#include "logging/logger.hpp"
#include "timeline/db/influx.hpp"
#include "timeline/db/influx_http.hpp"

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

void RunAddKoraAlarm(benchmark::State& state, std::size_t max_idle) {
  HttpOptions options;
  options.max_idle_connections = max_idle;
  Influx influx({Server().addr(), "timeline", "", ""},
                std::make_unique<HttpClientFactory>(options));
  for (auto _ : state) {
    if (!influx.AddKoraAlarm(kFields, kTags, "alarm")) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AddKoraAlarm_NewConnectionPerCall(benchmark::State& state) { RunAddKoraAlarm(state, 0); }
void BM_AddKoraAlarm_KeepAlivePool(benchmark::State& state) { RunAddKoraAlarm(state, 4); }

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

// Keep the store's log lines out of the benchmark's output.
const bool kQuiet = [] {
  struct Null final : logging::Sink {
    void Emit(const logging::Entry&) override {}
  };
  logging::SetSink(std::make_unique<Null>(), logging::Level::kError);
  return true;
}();

BENCHMARK(BM_RawKeepAliveWriter)->MinTime(3)->UseRealTime();
BENCHMARK(BM_AddKoraAlarm_NewConnectionPerCall)->MinTime(3)->UseRealTime();
BENCHMARK(BM_AddKoraAlarm_KeepAlivePool)->MinTime(3)->UseRealTime();
BENCHMARK(BM_AddKoraAlarm_KeepAlivePool)->MinTime(3)->UseRealTime()->Threads(4);

}  // namespace
