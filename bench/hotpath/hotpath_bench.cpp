// Hot-path pieces outside the bus library: what the timeline store does to every point (the
// line-protocol encoder), what every written log line costs (the printf renderer with the
// router's per-report format, the line formatter, and a line below the threshold, which must
// cost next to nothing), what one hand-over to a sleeping event loop costs on this machine
// (each bus message takes one: Paho's thread to the loop), and the heap an event costs while it
// waits in the timeline's write buffer.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/gofmt.hpp"
#include "korakit/message.hpp"
#include "korakit/value_text.hpp"
#include "logging/line_formatter.hpp"
#include "logging/logger.hpp"
#include "support/free_port.hpp"
#include "support/null_sink.hpp"
#include "timeline/db/influx.hpp"
#include "timeline/db/line_protocol.hpp"
#include "timeline/db_worker.hpp"

namespace {

using timeline::db::Point;

// A notification report's point as the recording stores it.
Point AlarmPoint() {
  Point p;
  p.measurement = "alarm";
  p.tags = {{"event_id", "6"},          {"severity", "2"},        {"event_type", "smoke"},
            {"device_name", "Smoke 1"}, {"room_name", "Kitchen"}, {"area_name", "Ground floor"}};
  p.fields = {{"value", std::string("smoke detected")},
              {"type", std::string("smoke_sensor")},
              {"device_id", std::int64_t{17}}};
  p.time = timeline::db::Time(std::chrono::nanoseconds(1'765'000'000'000'000'000));
  return p;
}

void BM_LineProtocolPoint(benchmark::State& state) {
  const Point p = AlarmPoint();
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto err = timeline::db::AppendLine(out, p, "ns");
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_LineProtocolPoint);

// Text that needs escaping in every place: the slow branch of the encoder.
void BM_LineProtocolEscaped(benchmark::State& state) {
  Point p = AlarmPoint();
  p.tags["device_name"] = "Door, front=main \\ hall";
  p.tags["room_name"] = "Hall\nway";
  p.fields["value"] = std::string("said \"open\" \\ twice");
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto err = timeline::db::AppendLine(out, p, "ns");
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LineProtocolEscaped);

korakit::KoraMessage Report() {
  return korakit::NewMessage("evt.notification.report", "amber_kite", "str_map",
                             std::map<std::string, std::string>{{"EventName", "smoke_detected"},
                                                                {"RoomId", "1"},
                                                                {"RoomName", "Kitchen"},
                                                                {"DeviceId", "17"},
                                                                {"DeviceName", "Smoke 1"},
                                                                {"DeviceType", "sensor"},
                                                                {"AreaId", "1"},
                                                                {"AreaName", "Ground floor"},
                                                                {"AreaType", "residential"},
                                                                {"MessageContent", ""}},
                             std::nullopt, std::nullopt);
}

// The router's line for every report it publishes.
void BM_SprintfReportLine(benchmark::State& state) {
  const korakit::KoraMessage report = Report();
  for (auto _ : state) {
    auto line = gofmt::Sprintf("<- notif %s %s %v", report.Service, report.Interface,
                               korakit::ValueText(report.Value));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_SprintfReportLine);

void BM_PellinFormat(benchmark::State& state) {
  const logging::LineFormatter formatter;
  logging::Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = logging::Level::kInfo;
  e.message =
      "<- notif amber_kite evt.notification.report map[AreaName:Ground floor "
      "DeviceName:Smoke 1 EventName:smoke_detected RoomName:Kitchen]";
  e.fields = {{"error", "connection refused"}};
  for (auto _ : state) {
    auto line = formatter.Format(e);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PellinFormat);

// A debug line with a record argument while the threshold is info: the per-message debug
// lines of the dropped path cost this.
void BM_LogBelowThreshold(benchmark::State& state) {
  testsupport::SilenceLogs(logging::Level::kInfo);
  const korakit::KoraMessage report = Report();
  for (auto _ : state) {
    logging::Debugf("[not] %s discarded in %s mode %v", report.Service, std::string("home"),
                    korakit::ValueText(report.Value));
  }
}
BENCHMARK(BM_LogBelowThreshold);

// The same line written (to a sink that discards it): rendering plus the logger's lock.
void BM_LogWritten(benchmark::State& state) {
  testsupport::SilenceLogs(logging::Level::kDebug);
  const korakit::KoraMessage report = Report();
  for (auto _ : state) {
    logging::Debugf("[not] %s discarded in %s mode %v", report.Service, std::string("home"),
                    korakit::ValueText(report.Value));
  }
}
BENCHMARK(BM_LogWritten);

// A task posted to an event loop that sleeps on another thread, which wakes the poster back:
// two cross-thread wake-ups per iteration, the scheduler's price for each hand-over.
void BM_HandOverToSleepingLoop(benchmark::State& state) {
  boost::asio::io_context io;
  auto idle = boost::asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  std::atomic<int> done{0};
  for (auto _ : state) {
    done.store(0);
    boost::asio::post(io, [&done] {
      done.store(1);
      done.notify_one();
    });
    done.wait(0);
  }
  idle.reset();
  loop.join();
  state.SetLabel("2 wake-ups per iteration");
}
BENCHMARK(BM_HandOverToSleepingLoop)->UseRealTime();

// The heap a full write buffer holds, per event: the database's address has no server, so
// every event stays. Each event carries what the recorder gives it (the point, and the name
// it logs once stored). Not a time: the counter is the figure.
void BM_BufferedEventHeap(benchmark::State& state) {
  testsupport::SilenceLogs();
  const timeline::DbWorkerOptions options{.stop_grace = std::chrono::milliseconds(0),
                                          .spool_dir = {}};
  const Point point = AlarmPoint();
  for (auto _ : state) {
    timeline::db::Influx store(config::InfluxDbSettings{
        "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()), "timeline", "", ""});
    timeline::DbWorker worker(store, options);
    const std::size_t before = ::mallinfo2().uordblks;
    for (std::size_t i = 0; i < options.buffer; ++i) {
      std::string name = "smoke_detected";
      worker.Record(point, [name] { benchmark::DoNotOptimize(name.data()); });
    }
    const std::size_t after = ::mallinfo2().uordblks;
    state.counters["bytes_per_event"] =
        static_cast<double>(after - before) / static_cast<double>(options.buffer);
    state.counters["buffer_kB"] = static_cast<double>(after - before) / 1024;
  }
}
BENCHMARK(BM_BufferedEventHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
