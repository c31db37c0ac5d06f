// End-to-end load driver: the real amber-kite binary on a private stack (Mosquitto with
// TCP_NODELAY, the hub-core simulator serving a generated 200-device hub, influxd), each figure
// measured next to a plain reference in the same run, because these machines are shared:
//
//   drop path      contact reports in house mode "home" (dropped on purpose) offered at rising
//                  rates: the highest rate with nothing lost and the service keeping up, against
//                  a bare Paho relay's full-speed rate for the same messages;
//   notification   smoke alarms that each become a report, offered at the plain relay's
//                  full rate: reports/s against the relay at the same offered rate, and
//                  stored points/s against the reports/s;
//   latency        smoke alarm published -> its report received, one at a time, against the
//                  plain relay's round trip; again with influxd frozen, and influxd's CPU per
//                  trip, to tell the service's own delay from the database's work beside it;
//   burst          2,000 alarms published as fast as the client can: every report and point
//                  counted, no "main msg queue stuck";
//   hung database  alarms while influxd is frozen (SIGSTOP): reports not held up, every point
//                  stored after the thaw;
//   CPU            a fixed stream at 2,000/s, per 10 messages nine contact reports the service
//                  drops and one smoke alarm it reports: the service's utime+stime per message
//                  handled, against the broker's utime+stime per message of the same stream
//                  through the plain relay (both from /proc/PID/stat);
//   timeline       a 50-event page with its total on 100,000 stored points over the bus, against
//                  the same two statements on a kept HTTP connection;
//   backlog        once after the rounds: alarms as fast as the notification path takes them
//                  while influxd is frozen, kept in the timeline's buffer; the rate at which
//                  the buffer drains after the thaw, against the raw InfluxDB keep-alive
//                  single-point rate (the heap per buffered event is hotpath_bench's);
//   outage         once: influxd stopped for 30 s (2 s in --smoke) while alarms arrive at
//                  100/s, then started again: every event stored;
//   open loop      once: 3,000 alarms/s for 20 s (1 s in --smoke) published on the clock,
//                  whatever the service does with them (no window between what is published
//                  and what is reported): the service pushes back, the broker keeps the excess,
//                  and every alarm is reported and stored;
//   overload       once: alarms at 3x the raw single-point write rate for 60 s (2 s in
//                  --smoke): every report published, the service still running, every event
//                  stored or counted as dropped by the timeline's counters, read from the
//                  service's stop;
//   memory         VmRSS/RssAnon and USS (Private_Clean + Private_Dirty of smaps_rollup) after
//                  start and after the run; threads and fds before/after.
//
//   load_bench [--rounds N]      full run (minutes); medians over N rounds (default 3)
//   load_bench --smoke           10-15 s: every phase once, small counts; CI
//   load_bench --soak [N] [--rate R]  N mixed messages (default 1,000,000) at R/s (2,500),
//                                memory (VmRSS, RssAnon, USS) sampled, threads and fds compared
//
// AK_LOAD_BINARY=script runs the service through a wrapper (perf, gdb, heaptrack) that execs it.
//
// Exit status 1 when the service failed (died, lost a message the rules do not drop, answered
// nothing); ratios below target are printed, not failed, since they depend on the machine.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/load_support.hpp"
#include "e2e/service_harness.hpp"
#include "support/hubcore_sim_fixture.hpp"
#include "support/influxd_fixture.hpp"
#include "support/mosquitto_fixture.hpp"

namespace {

using namespace loadbench;
using namespace std::chrono_literals;

const char* const kKeptLog = "/tmp/load_bench-service.log";

const std::string kPageStatement =
    "SELECT * FROM \"timeline-retention\".\"alarm\" WHERE time > '1970-01-10T00:00:00Z' AND "
    "time < '2100-01-01T00:00:00Z' ORDER BY \"time\" DESC LIMIT 50 OFFSET 0";
const std::string kCountStatement = "SELECT COUNT(value) FROM \"timeline-retention\".\"alarm\"";

struct Settings {
  bool smoke = false;
  bool soak = false;
  long soak_messages = 1'000'000;
  double soak_rate = 2500;
  int rounds = 3;
  int trips = 2000;             // sequential round trips per latency figure
  int relay_messages = 20000;   // full-speed relay run
  double step_seconds = 1.0;    // per drop-path rate step
  double notify_seconds = 3.0;  // notification path run
  int burst = 2000;
  int timeline_points = 100'000;
  int pages = 10;
  std::size_t cpu_messages = 15'000;  // mixed stream for CPU per message, each side
  double cpu_rate = 2000;             // per second, well inside both sides' capacity
  double overload_seconds = 60;       // alarms at 3x the database's single-point rate
  int backlog = 8'000;                // events buffered while influxd is frozen (cap 10,000)
  double outage_seconds = 30;         // influxd stopped, alarms at 100/s
  double open_loop_rate = 3000;       // alarms/s published on the clock
  double open_loop_seconds = 20;
};

bool g_failed = false;
void Fail(const std::string& what) {
  std::printf("FAILED: %s\n", what.c_str());
  g_failed = true;
}

// The relay is this binary again, in a mode of its own.
void SpawnSelf(testsupport::ChildProcess& child, const std::vector<std::string>& args) {
  testsupport::ChildProcess::Options options;
  options.program = "/proc/self/exe";
  options.argv = {"load_bench"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  child.Start(options);
}

// ---- the stack and the service ----------------------------------------------------------------

/// The sum of the numbers after `needle` in the service's log from now on, its rotated files
/// included: a minute of overload writes more log than the rotation keeps (5 files of 5 MB), so
/// the files are read while the run lasts and each rotated one is remembered once seen.
class LogSum {
 public:
  LogSum(std::filesystem::path log, std::string needle)
      : log_(std::move(log)), needle_(std::move(needle)) {
    for (const auto& name : Rotated()) seen_.emplace(name, 0);  // not this run's
    baseline_ = SumIn(log_);
    watch_ = std::thread([this] {
      while (!stop_.load()) {
        Scan();
        std::this_thread::sleep_for(250ms);
      }
    });
  }
  ~LogSum() {
    if (watch_.joinable()) Finish();
  }

  /// Stops watching: the sum since the start. A line that moved from the current file into a
  /// rotated one is counted there, which is why the current file's part at the start is taken
  /// off once.
  long Finish() {
    stop_ = true;
    watch_.join();
    Scan();
    long sum = SumIn(log_) - baseline_;
    for (const auto& [name, n] : seen_) sum += n;
    return sum;
  }

 private:
  std::vector<std::string> Rotated() const {
    const std::string prefix = log_.stem().string() + "-";
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(log_.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }
  long SumIn(const std::filesystem::path& file) const {
    const std::string text = e2e::Service::Read(file);
    long sum = 0;
    for (auto p = text.find(needle_); p != std::string::npos; p = text.find(needle_, p + 1)) {
      sum += std::atol(text.c_str() + p + needle_.size());
    }
    return sum;
  }
  void Scan() {
    for (const auto& name : Rotated()) {
      // A rotated file is complete once it has its name.
      if (!seen_.count(name)) seen_.emplace(name, SumIn(log_.parent_path() / name));
    }
  }

  const std::filesystem::path log_;
  const std::string needle_;
  std::map<std::string, long> seen_;
  long baseline_ = 0;
  std::atomic<bool> stop_{false};
  std::thread watch_;
};

class Bench {
 public:
  explicit Bench(const Settings& s)
      : s_(s), hub_file_(WriteHub()), sim_(testsupport::HubcoreSim::Options{hub_file_, 0, ""}) {
    if (!influx_.Start()) {
      std::fprintf(stderr, "influxd did not start\n");
      std::exit(1);
    }
    bench::SetTcpNoDelayToBroker(broker_.uri());
  }
  ~Bench() {
    // The service's log outlives the run, for a look after a failure.
    std::error_code ec;
    std::filesystem::copy_file(svc_.log_path(), kKeptLog,
                               std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::copy_file(svc_.stderr_path(), std::string(kKeptLog) + ".stderr",
                               std::filesystem::copy_options::overwrite_existing, ec);
    relay_.Stop();
    std::filesystem::remove(hub_file_, ec);
  }

  void StartService() {
    svc_.WriteConfig(Config());
    const int before = CountInLog("Amber-Kite started!");
    svc_.Start();
    if (!WaitLog("Amber-Kite started!", before + 1, 30s) ||
        !WaitLog("/200/", 1, 30s)) {  // the hub data with its 200 devices
      std::printf("%s\n", e2e::Service::Read(svc_.log_path()).c_str());
      Fail("the service did not start");
      std::exit(1);
    }
    pid_ = FindDescendant("amber-kite");
    if (pid_ <= 0) {
      Fail("no amber-kite process found");
      std::exit(1);
    }
  }

  void StartRelayAndClients() {
    SpawnSelf(relay_, {"--relay-plain", broker_.uri()});
    rx_ = std::make_unique<Receiver>(
        broker_.uri(), "load-rx",
        std::vector<std::string>{kCloudBridgeTopic, kAppResponseTopic, kRelayOutTopic});
    tx_ = std::make_unique<Publisher>(broker_.uri(), "load-tx");
    bench::SetTcpNoDelayToBroker(broker_.uri());
    // Wait until the relay and the service answer.
    const auto relay_cycle = ForRelay({ContactReport(0, true, 0)});
    for (int i = 0; i < 100 && rx_->Count(kRelayOutTopic) == 0; ++i) {
      tx_->Offer(relay_cycle, 1, 0);
      std::this_thread::sleep_for(100ms);
    }
    if (rx_->Count(kRelayOutTopic) == 0) Fail("the plain relay does not answer");
  }

  bool Alive() {
    if (auto status = svc_.WaitExit(1ms)) {
      std::printf("the service ended with status %d\n", *status);
      const std::string log = e2e::Service::Read(svc_.log_path());
      std::printf("--- service log tail ---\n%s\n",
                  log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
      return false;
    }
    return true;
  }

  int CountInLog(const std::string& needle) const {
    const std::string log = e2e::Service::Read(svc_.log_path());
    int n = 0;
    for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }
  bool WaitLog(const std::string& needle, int n, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (CountInLog(needle) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  /// Lines telling of a message the service lost on its way in or out.
  int LossLines() const {
    // Counters lines ("dropped=0") are not losses.
    return CountInLog("Main msg queue overflow") + CountInLog("queue stuck") +
           CountInLog("channel full") + CountInLog("[timeline] Write buffer full") +
           CountInLog("[timeline] Database backlog full") +
           broker_.CountLog("being dropped");  // the broker's queue for a slow client
  }

  /// The alarm cycle from where the previous run left it, for a run of `n`: each alarm flips
  /// its device's state, so a run that started elsewhere would repeat a state and be suppressed.
  std::vector<Publication> NextAlarms(std::size_t n) {
    const auto cycle = AlarmCycle();
    std::vector<Publication> shifted(cycle.size());
    for (std::size_t i = 0; i < cycle.size(); ++i) {
      shifted[i] = cycle[(i + alarm_phase_) % cycle.size()];
    }
    alarm_phase_ = (alarm_phase_ + n) % cycle.size();
    return shifted;
  }

  /// Polls the stored points until `expected` more than `before` are in or the count has not
  /// grown for 3 s; returns how many came and when the last of them did.
  std::pair<long, Clock::time_point> WaitStored(long before, long expected) const {
    long stored = StoredPoints() - before;
    auto last_growth = Clock::now();
    while (stored < expected && Clock::now() - last_growth < 3s) {
      std::this_thread::sleep_for(20ms);
      const long now_stored = StoredPoints() - before;
      if (now_stored != stored) {
        stored = now_stored;
        last_growth = Clock::now();
      }
    }
    return {stored, last_growth};
  }

  /// Points stored in the timeline measurement.
  long StoredPoints() const {
    auto rows = influx_.Rows(kCountStatement, "timeline");
    if (rows.empty()) return 0;
    return rows[0][1].get<long>();
  }

  ProcFigures Proc() const { return ReadProc(pid_); }

  // ---- phases -----------------------------------------------------------------------------

  /// Sequential round trips in microseconds: `cycle` published one at a time, each waited for
  /// on `back`.
  std::vector<double> RoundTrips(const std::vector<Publication>& cycle, const std::string& back,
                                 int n) {
    rx_->Keep(true);
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      tx_->Publish(cycle[i % cycle.size()], 1);
      for (;;) {
        auto a = rx_->Next(5000ms);
        if (!a) {
          Fail("no answer on " + back + " within 5 s");
          Alive();
          rx_->Keep(false);
          return out;
        }
        if (a->topic != back) continue;
        out.push_back(std::chrono::duration<double, std::micro>(a->at - t0).count());
        break;
      }
    }
    rx_->Keep(false);
    return out;
  }

  /// The same round trips with influxd frozen (SIGSTOP) and `db_cpu_us` what influxd spent
  /// per trip in the normal run: on a 2-core machine the database's work for each stored
  /// point runs beside the alarm path, so the two figures show what is the service's own.
  std::vector<double> RoundTripsDbFrozen(const std::vector<Publication>& cycle,
                                         const std::string& back, int n) {
    const pid_t db = FindDescendant("influxd");
    if (db <= 0) {
      Fail("no influxd process found");
      return {};
    }
    ::kill(db, SIGSTOP);
    auto out = RoundTrips(cycle, back, n);
    ::kill(db, SIGCONT);
    return out;
  }

  /// influxd's CPU time so far, microseconds.
  double DbCpuMicros() const { return CpuMicros(FindDescendant("influxd")); }

  /// The plain relay's full-speed rate for `cycle` (64 in flight).
  double RelayRate(const std::vector<Publication>& cycle, int n) {
    const auto relay = ForRelay(cycle);
    const std::uint64_t before = rx_->Count(kRelayOutTopic);
    const auto t0 = Clock::now();
    // 64 between the driver and the relay's answers, as in the bus benchmark: the broker's
    // queue for the relay (1,000 by default) never overflows.
    tx_->Offer(relay, n, 0, 64, "", [&] { return rx_->Count(kRelayOutTopic) - before; });
    if (!rx_->WaitCount(kRelayOutTopic, before + n, 2000ms)) Fail("the plain relay lost messages");
    const double secs = std::chrono::duration<double>(rx_->Last(kRelayOutTopic) - t0).count();
    return (rx_->Count(kRelayOutTopic) - before) / secs;
  }

  struct DropStep {
    double offered = 0;   // per second
    double achieved = 0;  // per second, until the marker alarm came back
    double lag_ms = 0;    // last publication -> marker report
    bool ok = false;
  };

  /// Contact reports at `rate` for the step's time, then one smoke alarm as a marker: its
  /// report shows the service has worked through everything before it.
  DropStep DropAt(double rate) {
    static int marker = 0;
    std::vector<Publication> cycle;
    for (int i = 0; i < 100; ++i) cycle.push_back(ContactReport(i % kPerKind, i % 2 == 0, i));
    const std::size_t n = static_cast<std::size_t>(rate * s_.step_seconds);
    const int loss_before = LossLines();
    const std::uint64_t reports = rx_->Count(kCloudBridgeTopic);
    DropStep st;
    st.offered = rate;
    const auto t0 = Clock::now();
    tx_->Offer(cycle, n, rate, 1024);
    const auto sent = Clock::now();
    tx_->Publish(SmokeAlarm(kMarkerAlarm, marker_detected_, ++marker), 1);
    const bool back = rx_->WaitCount(kCloudBridgeTopic, reports + 1, 3000ms);
    const auto done = rx_->Last(kCloudBridgeTopic);
    st.lag_ms = std::chrono::duration<double, std::milli>(done - sent).count();
    st.achieved = n / std::chrono::duration<double>(done - t0).count();
    st.ok = back && Alive() && LossLines() == loss_before && st.lag_ms < 500;
    // A marker the service lost leaves the device's state as it was: send the same next time.
    if (back || rx_->WaitCount(kCloudBridgeTopic, reports + 1, 5000ms)) {
      marker_detected_ = !marker_detected_;
    }
    return st;
  }

  struct NotifyRun {
    double offered = 0;
    double reports_per_s = 0;
    double relay_per_s = 0;
    double stored_per_s = 0;
    long reports = 0;
    long stored = 0;
    long expected = 0;
  };

  /// Alarms at `rate` (0: as fast as the client can, every publication in flight): reports
  /// counted on the cloud bridge topic, points counted in the database; the plain relay gets the
  /// same messages at the same rate first, and then both have at most 1,024 messages between
  /// the publisher and their copy or report.
  NotifyRun Notify(double rate, std::size_t n, bool with_relay) {
    const auto cycle = AlarmCycle();
    NotifyRun r;
    r.offered = rate;
    r.expected = static_cast<long>(n);
    const std::size_t window = rate > 0 ? 1024 : n;
    if (with_relay) {
      const std::uint64_t before = rx_->Count(kRelayOutTopic);
      const auto t0 = Clock::now();
      tx_->Offer(ForRelay(cycle), n, rate, window, "",
                 [&] { return rx_->Count(kRelayOutTopic) - before; });
      rx_->WaitCount(kRelayOutTopic, before + n, 2000ms);
      r.relay_per_s = (rx_->Count(kRelayOutTopic) - before) /
                      std::chrono::duration<double>(rx_->Last(kRelayOutTopic) - t0).count();
    }
    const auto shifted = NextAlarms(n);
    const long stored_before = StoredPoints();
    const std::uint64_t before = rx_->Count(kCloudBridgeTopic);
    const auto t0 = Clock::now();
    if (with_relay) {
      tx_->Offer(shifted, n, rate, window, "",
                 [&] { return rx_->Count(kCloudBridgeTopic) - before; });
    } else {
      tx_->Offer(shifted, n, rate, window);
    }
    rx_->WaitCount(kCloudBridgeTopic, before + n, 3000ms);
    r.reports = static_cast<long>(rx_->Count(kCloudBridgeTopic) - before);
    r.reports_per_s =
        r.reports / std::chrono::duration<double>(rx_->Last(kCloudBridgeTopic) - t0).count();
    const auto [stored, last_growth] = WaitStored(stored_before, r.expected);
    r.stored = stored;
    r.stored_per_s = stored / std::chrono::duration<double>(last_growth - t0).count();
    return r;
  }

  struct HungRun {
    long reports = 0;
    long expected = 0;
    double p99_ms = 0;   // alarm -> report while the database is frozen
    double drain_s = 0;  // from the thaw until every point is stored
    long stored = 0;
  };

  /// Alarms at `rate` while influxd is frozen (SIGSTOP): every report must still come, without
  /// waiting for the database; after the thaw every point must be stored.
  HungRun HungDatabase(std::size_t n, double rate) {
    HungRun r;
    r.expected = static_cast<long>(n);
    const pid_t db = FindDescendant("influxd");
    if (db <= 0) {
      Fail("no influxd process found");
      return r;
    }
    const long stored_before = StoredPoints();
    const auto shifted = NextAlarms(n);
    ::kill(db, SIGSTOP);
    rx_->Keep(true);
    std::vector<double> lat;
    const std::uint64_t before = rx_->Count(kCloudBridgeTopic);
    const auto t0 = Clock::now();
    std::vector<Clock::time_point> sent;
    for (std::size_t i = 0; i < n; ++i) {
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(i) / rate));
      std::this_thread::sleep_until(due);
      sent.push_back(Clock::now());
      tx_->Publish(shifted[i % shifted.size()], 1024);
    }
    // Reports arrive in order: match them to the publications.
    std::size_t k = 0;
    while (k < n) {
      auto a = rx_->Next(3000ms);
      if (!a) break;
      if (a->topic != kCloudBridgeTopic) continue;
      lat.push_back(std::chrono::duration<double, std::milli>(a->at - sent[k]).count());
      ++k;
    }
    rx_->Keep(false);
    r.reports = static_cast<long>(rx_->Count(kCloudBridgeTopic) - before);
    r.p99_ms = Pct(lat, 0.99);
    ::kill(db, SIGCONT);
    const auto thaw = Clock::now();
    long stored = 0;
    while (Clock::now() - thaw < 60s) {
      stored = StoredPoints() - stored_before;
      if (stored >= r.expected) break;
      std::this_thread::sleep_for(50ms);
    }
    r.stored = stored;
    r.drain_s = std::chrono::duration<double>(Clock::now() - thaw).count();
    return r;
  }

  struct BacklogRun {
    long expected = 0;
    long reports = 0;
    long stored = 0;
    double drain_per_s = 0;  // events stored per second after the thaw
  };

  /// `n` alarms as fast as the notification path takes them while influxd is frozen: every
  /// report must come, every event waits in the timeline's buffer; after the thaw, how fast the
  /// buffer goes into the database.
  BacklogRun Backlog(std::size_t n) {
    BacklogRun r;
    r.expected = static_cast<long>(n);
    const pid_t db = FindDescendant("influxd");
    if (db <= 0) {
      Fail("no influxd process found");
      return r;
    }
    const long stored_before = StoredPoints();
    const auto alarms = NextAlarms(n);
    ::kill(db, SIGSTOP);
    const std::uint64_t before = rx_->Count(kCloudBridgeTopic);
    tx_->Offer(alarms, n, 0, 1024, "", [&] { return rx_->Count(kCloudBridgeTopic) - before; });
    rx_->WaitCount(kCloudBridgeTopic, before + n, 3000ms);
    r.reports = static_cast<long>(rx_->Count(kCloudBridgeTopic) - before);
    ::kill(db, SIGCONT);
    const auto thaw = Clock::now();
    const auto [stored, last_growth] = WaitStored(stored_before, r.expected);
    r.stored = stored;
    r.drain_per_s = stored / std::chrono::duration<double>(last_growth - thaw).count();
    return r;
  }

  struct OutageRun {
    long expected = 0;
    long reports = 0;
    long stored = 0;
    double back_s = 0;  // from the restart until the last event was stored
  };

  /// influxd stopped for `seconds` while alarms arrive at `rate`, then started again.
  OutageRun Outage(double seconds, double rate) {
    OutageRun r;
    const auto n = static_cast<std::size_t>(rate * seconds);
    r.expected = static_cast<long>(n);
    const auto alarms = NextAlarms(n);
    const long stored_before = StoredPoints();
    influx_.Stop();
    const std::uint64_t before = rx_->Count(kCloudBridgeTopic);
    tx_->Offer(alarms, n, rate, 1024);
    rx_->WaitCount(kCloudBridgeTopic, before + n, 3000ms);
    r.reports = static_cast<long>(rx_->Count(kCloudBridgeTopic) - before);
    const std::string address = influx_.addr();
    if (!influx_.Start() || influx_.addr() != address) {
      Fail("influxd did not start again on its address");
      return r;
    }
    const auto back = Clock::now();
    // The service's pause between tries has grown to at most 30 s by now.
    long stored = 0;
    while (Clock::now() - back < 45s) {
      stored = StoredPoints() - stored_before;
      if (stored >= r.expected) break;
      std::this_thread::sleep_for(100ms);
    }
    r.stored = stored;
    r.back_s = std::chrono::duration<double>(Clock::now() - back).count();
    return r;
  }

  struct OpenLoopRun {
    long expected = 0;
    long reports = 0;
    long stored = 0;
    double offered_per_s = 0;
    double seconds = 0;  // from the first publication until the last report
  };

  /// `n` alarms published at `rate` on the clock, however far behind the service is: only the
  /// publisher's own window to the broker bounds it. The service holds the broker back when its
  /// intake is full, so nothing may be lost: every alarm reported, in full, and stored.
  OpenLoopRun OpenLoop(double rate, std::size_t n) {
    OpenLoopRun r;
    r.expected = static_cast<long>(n);
    const auto alarms = NextAlarms(n);
    const long stored_before = StoredPoints();
    const std::uint64_t before = rx_->Count(kCloudBridgeTopic);
    const auto t0 = Clock::now();
    r.offered_per_s = static_cast<double>(n) / tx_->Offer(alarms, n, rate, 1024);
    rx_->WaitCount(kCloudBridgeTopic, before + n, 5000ms);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.reports = static_cast<long>(rx_->Count(kCloudBridgeTopic) - before);
    r.stored = WaitStored(stored_before, r.expected).first;
    return r;
  }

  struct Counters {
    long stored = -1, batches = -1, retries = -1, dropped = -1, refused = -1;
  };

  /// Stops the service (SIGTERM) and reads the timeline's counters from its stop.
  Counters StopService() {
    Counters c;
    svc_.Signal(SIGTERM);
    if (!svc_.WaitExit(15s)) {
      Fail("the service did not stop");
      return c;
    }
    const std::string log = e2e::Service::Read(svc_.log_path());
    const std::string needle = "[timeline] Database writes: ";
    const auto p = log.rfind(needle);
    if (p == std::string::npos ||
        std::sscanf(log.c_str() + p + needle.size(),
                    "stored=%ld batches=%ld retries=%ld dropped=%ld refused=%ld", &c.stored,
                    &c.batches, &c.retries, &c.dropped, &c.refused) != 5) {
      Fail("no counters line at stop");
    }
    return c;
  }

  struct CpuRun {
    double service_us = 0;  // service CPU per handled message
    double broker_us = 0;   // broker CPU per relayed message
    long messages = 0;
    long reports = 0;
    long expected_reports = 0;
  };

  /// CPU per message over one fixed mixed stream of `n` (a multiple of 10): per 10, nine
  /// contact reports that house mode "home" drops and one smoke alarm that becomes a report
  /// and a point, the alarm last so that its report shows everything before it handled.
  ///
  ///   service_us = (utime+stime of the amber-kite process, all threads, from before the first
  ///                 publication until the last report has arrived and every point is stored)
  ///                / n messages published to it;
  ///   broker_us  = (utime+stime of the Mosquitto process from before the first publication
  ///                 until the relay's last copy has arrived) / messages relayed. Each relayed
  ///                 message is taken in twice (driver, relay) and sent out twice (relay,
  ///                 receiver) by the broker; that is the plainest handling of a message there is.
  ///
  /// The stream is paced at the same rate on both sides, so that batching under load does not
  /// favour either. The broker's CPU while the service runs is not counted on either side.
  CpuRun CpuPerMessage(std::size_t n, double rate) {
    CpuRun r;
    n -= n % 10;
    const auto alarms = NextAlarms(n / 10);
    std::vector<Publication> stream;
    stream.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const int k = static_cast<int>(i);
      stream.push_back(i % 10 == 9 ? alarms[(i / 10) % alarms.size()]
                                   : ContactReport(k % kPerKind, k % 2 == 0, k));
    }
    r.messages = static_cast<long>(n);
    r.expected_reports = static_cast<long>(n / 10);

    const pid_t broker = FindDescendant("mosquitto");
    if (broker <= 0) {
      Fail("no mosquitto process found");
      return r;
    }
    const std::uint64_t relayed_before = rx_->Count(kRelayOutTopic);
    const double broker0 = CpuMicros(broker);
    tx_->Offer(ForRelay(stream), n, rate, 1024, "",
               [&] { return rx_->Count(kRelayOutTopic) - relayed_before; });
    if (!rx_->WaitCount(kRelayOutTopic, relayed_before + n, 2000ms)) {
      Fail("the plain relay lost messages");
    }
    const double broker1 = CpuMicros(broker);
    const auto relayed = static_cast<double>(rx_->Count(kRelayOutTopic) - relayed_before);
    r.broker_us = relayed > 0 ? (broker1 - broker0) / relayed : 0;

    const long stored_before = StoredPoints();
    const std::uint64_t before = rx_->Count(kCloudBridgeTopic);
    const double service0 = CpuMicros(pid_);
    tx_->Offer(stream, n, rate, 1024);
    rx_->WaitCount(kCloudBridgeTopic, before + n / 10, 3000ms);
    WaitStored(stored_before, r.expected_reports);
    const double service1 = CpuMicros(pid_);
    r.reports = static_cast<long>(rx_->Count(kCloudBridgeTopic) - before);
    r.service_us = service1 >= 0 ? (service1 - service0) / static_cast<double>(n) : 0;
    return r;
  }

  struct OverloadRun {
    double offered_per_s = 0;  // as the publisher managed it
    double seconds = 0;
    long expected = 0;
    long reports = 0;
    long stored = 0;
    long dropped_logged = 0;  // sum of the timeline's "buffer full" counts, at most one a minute
    bool alive = true;
  };

  /// `n` alarms offered at `rate`, more than the database takes one point per request, with at
  /// most 1,024 between the publisher and their reports (the bus and the broker carry less than
  /// that rate on this machine, so without the window the run would measure their queues):
  /// every report must be published. The timeline may give up history; its log line says how
  /// much, at most once a minute and counting from its previous line, so events dropped after
  /// the last line of the run are only seen in the points stored and the counters at stop.
  OverloadRun Overload(double rate, std::size_t n) {
    OverloadRun r;
    r.expected = static_cast<long>(n);
    const auto alarms = NextAlarms(n);
    LogSum dropped(svc_.log_path(), "[timeline] Write buffer full: ");
    const long stored_before = StoredPoints();
    const std::uint64_t before = rx_->Count(kCloudBridgeTopic);
    r.seconds = tx_->Offer(alarms, n, rate, 1024, "",
                           [&] { return rx_->Count(kCloudBridgeTopic) - before; });
    r.offered_per_s = static_cast<double>(n) / r.seconds;
    rx_->WaitCount(kCloudBridgeTopic, before + n, 3000ms);
    r.reports = static_cast<long>(rx_->Count(kCloudBridgeTopic) - before);
    // What the database still has to take before the next phase measures anything.
    r.stored = WaitStored(stored_before, r.expected).first;
    r.dropped_logged = dropped.Finish();
    r.alive = Alive();
    return r;
  }

  /// One point per request on a kept connection: what the server allows (own database).
  double RawWriteRate(double seconds) {
    influx_.Query("CREATE DATABASE rawref");
    KeepAliveHttp http(influx_.http_port());
    const std::string prefix =
        "alarm,area_name=Ground\\ floor,device_name=Smoke\\ 1,event_id=6,event_type=smoke,"
        "room_name=Room\\ 1,severity=2 device_id=1i,type=\"smoke_sensor\",value=\"Smoke!\" ";
    long n = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      if (http.Post("/write?db=rawref&precision=ns", prefix + std::to_string(ns) + "\n").first !=
          204) {
        Fail("raw write refused");
        return 0;
      }
      ++n;
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
  }

  /// Fills the timeline up to `points` points, written directly.
  void FillTimeline(int points) {
    const long have = StoredPoints();
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string lines;
    for (long i = have; i < points; ++i) {
      lines += "alarm,device_name=Smoke\\ " + std::to_string(i % 40) +
               ",event_id=6,event_type=smoke,room_name=Hall,severity=2 device_id=" +
               std::to_string(i % 40) + "i,type=\"smoke_sensor\",value=\"Smoke!\" " +
               std::to_string(now - (points - i) * 10'000'000L) + "\n";
      if ((i + 1) % 5000 == 0 || i + 1 == points) {
        if (influx_.Write(lines, "timeline") != 204) Fail("filling the timeline failed");
        lines.clear();
      }
    }
  }

  /// Milliseconds for a page over the bus, and for the raw statements, alternating.
  std::pair<std::vector<double>, std::vector<double>> Pages(int n) {
    const std::string request =
        Envelope("slate_kite", "cmd.timeline.get", "object",
                 {{"limit", 50}, {"from", "1970-01-10T00:00:00Z"}, {"to", "2100-01-01T00:00:00Z"}},
                 Json::object(), 0);
    KeepAliveHttp http(influx_.http_port());
    auto ask = [&](const std::string& statement) {
      auto [status, body] =
          http.Post("/query", "db=timeline&q=" + influx_test::FormEscape(statement),
                    "application/x-www-form-urlencoded");
      return status == 200 && body.find("\"series\"") != std::string::npos;
    };
    std::vector<double> service, raw;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      if (!ask(kPageStatement) || !ask(kCountStatement)) Fail("raw page statements failed");
      raw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      auto trips = RoundTrips({{kAppCommandTopic, request}}, kAppResponseTopic, 1);
      if (trips.empty()) return {service, raw};
      service.push_back(trips[0] / 1000.0);
    }
    return {service, raw};
  }

  const Settings& settings() const { return s_; }
  Publisher& tx() { return *tx_; }
  Receiver& rx() { return *rx_; }
  pid_t pid() const { return pid_; }

 private:
  static std::string WriteHub() {
    std::string path = (std::filesystem::temp_directory_path() / "ak-load-hub-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) std::exit(1);
    ::close(fd);
    std::ofstream(path) << GenerateHub().dump();
    return path;
  }

  std::string Config() const {
    return ServiceConfig(broker_.uri(), sim_.endpoint(), influx_.addr(), "amber_kite_load");
  }

  const Settings& s_;
  std::string hub_file_;
  testsupport::Mosquitto broker_;
  testsupport::HubcoreSim sim_;
  influx_test::Influxd influx_;
  // AK_LOAD_BINARY runs another binary in its place: a wrapper script that starts the service
  // under perf, gdb or heaptrack (it must end in "exec" of the service or keep its name).
  e2e::Service svc_{std::getenv("AK_LOAD_BINARY") ? std::getenv("AK_LOAD_BINARY") : AK_BINARY};
  pid_t pid_ = -1;
  testsupport::ChildProcess relay_;
  std::unique_ptr<Receiver> rx_;
  std::unique_ptr<Publisher> tx_;
  std::size_t alarm_phase_ = 0;
  bool marker_detected_ = true;
};

// ---- the runs ---------------------------------------------------------------------------------

struct Row {
  std::string what;
  std::string service;
  std::string reference;
  std::string ratio;
  std::string target;
  bool met = true;
};

std::string Fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-36s %18s %18s %9s  %-24s %s\n", "figure", "service", "reference", "ratio",
              "target", "");
  for (const auto& r : rows) {
    std::printf("%-36s %18s %18s %9s  %-24s %s\n", r.what.c_str(), r.service.c_str(),
                r.reference.c_str(), r.ratio.c_str(), r.target.c_str(), r.met ? "met" : "MISSED");
  }
}

int RunSoak(Bench& b, const Settings& s) {
  const ProcFigures start = b.Proc();
  std::printf(
      "soak: %ld mixed messages at %.0f/s; after start: VmRSS %ld kB, RssAnon %ld kB, USS %ld kB, "
      "%d threads, %d fds\n",
      s.soak_messages, s.soak_rate, start.vm_rss_kb, start.rss_anon_kb, start.uss_kb, start.threads,
      start.fds);
  // Per 100: 70 contact and 10 motion reports (dropped in "home"), 15 temperatures inside the
  // bands, 5 smoke alarms that each become a report and a point. 16 such cycles make a run in
  // which each flood detector is detected once and cleared once.
  std::vector<Publication> run;
  int uid = 0;
  for (int c = 0; c < 16; ++c) {
    int alarm = 0;
    for (int i = 0; i < 100; ++i) {
      const int d = i % kPerKind;
      if (i % 20 == 7) {
        run.push_back(SmokeAlarm((5 * c + alarm++) % kFloodAlarms, c < 8, ++uid));
      } else if (i % 10 == 3) {
        run.push_back(MotionReport(d, i % 4 == 0, ++uid));
      } else if (i % 7 == 2 || i % 7 == 5) {
        run.push_back(TemperatureReport(d, 20.0 + (i % 5) * 0.1, ++uid));
      } else {
        run.push_back(ContactReport(d, i % 2 == 0, ++uid));
      }
    }
  }
  const std::uint64_t reports_before = b.rx().Count(kCloudBridgeTopic);
  const int loss_before = b.LossLines();
  const long chunk = 48'000;  // whole runs, so every block starts the alternation afresh
  std::vector<ProcFigures> samples;
  long sent = 0, expected_reports = 0;
  const auto t0 = Clock::now();
  while (sent < s.soak_messages) {
    const long n = std::min(chunk, s.soak_messages - sent);
    b.tx().Offer(run, static_cast<std::size_t>(n), s.soak_rate, 1024);
    sent += n;
    for (long i = 0; i < n; ++i)
      expected_reports += run[i % run.size()].topic.find("alarm_fire") != std::string::npos;
    if (!b.Alive()) {
      Fail("the service ended during the soak");
      return 1;
    }
    samples.push_back(b.Proc());
    std::printf(
        "  %8ld msgs %6.0f s  VmRSS %6ld kB  RssAnon %6ld kB  USS %6ld kB  threads %3d  fds %3d\n",
        sent, std::chrono::duration<double>(Clock::now() - t0).count(), samples.back().vm_rss_kb,
        samples.back().rss_anon_kb, samples.back().uss_kb, samples.back().threads,
        samples.back().fds);
    std::fflush(stdout);
  }
  b.rx().WaitCount(kCloudBridgeTopic, reports_before + expected_reports, 5000ms);
  std::this_thread::sleep_for(3s);
  const ProcFigures end = b.Proc();
  const long reports = static_cast<long>(b.rx().Count(kCloudBridgeTopic) - reports_before);
  // Warm-up: the first 10% of the messages.
  const std::size_t warm = std::max<std::size_t>(1, samples.size() / 10);
  long warm_rss = samples[warm - 1].vm_rss_kb, max_rss = 0,
       warm_anon = samples[warm - 1].rss_anon_kb, max_anon = 0, warm_uss = samples[warm - 1].uss_kb,
       max_uss = 0;
  for (std::size_t i = warm; i < samples.size(); ++i) {
    max_rss = std::max(max_rss, samples[i].vm_rss_kb);
    max_anon = std::max(max_anon, samples[i].rss_anon_kb);
    max_uss = std::max(max_uss, samples[i].uss_kb);
  }
  max_rss = std::max(max_rss, end.vm_rss_kb);
  max_anon = std::max(max_anon, end.rss_anon_kb);
  max_uss = std::max(max_uss, end.uss_kb);
  std::printf(
      "soak done: %ld messages, %ld/%ld reports, %d loss lines; after: VmRSS %ld kB, "
      "RssAnon %ld kB, USS %ld kB, %d threads, %d fds\n",
      sent, reports, expected_reports, b.LossLines() - loss_before, end.vm_rss_kb, end.rss_anon_kb,
      end.uss_kb, end.threads, end.fds);
  const double rss_growth = static_cast<double>(max_rss) / warm_rss - 1;
  const double anon_growth = static_cast<double>(max_anon) / warm_anon - 1;
  const double uss_growth = static_cast<double>(max_uss) / std::max(1L, warm_uss) - 1;
  std::printf(
      "ratios: rss_growth_after_warmup=%.3f rssanon_growth_after_warmup=%.3f "
      "uss_growth_after_warmup=%.3f (target <= 0.10) threads %d/%d/%d fds %d/%d/%d "
      "(start/warm/end) reports_lost=%ld\n",
      rss_growth, anon_growth, uss_growth, start.threads, samples[warm - 1].threads, end.threads,
      start.fds, samples[warm - 1].fds, end.fds, expected_reports - reports);
  if (reports != expected_reports) Fail("reports lost in the soak");
  // The timeline's kept database connections open with the first points and stay; what counts
  // is that nothing more is left behind once the traffic has warmed the service up.
  if (end.threads > samples[warm - 1].threads || end.fds > samples[warm - 1].fds) {
    Fail("threads or fds left behind");
  }
  return g_failed ? 1 : 0;
}

int RunMeasure(Bench& b, const Settings& s) {
  const ProcFigures start = b.Proc();
  if (std::getenv("AK_LOAD_SMAPS")) {
    // For a look at where the memory goes; /proc files read as empty to copy_file.
    std::ofstream("/tmp/ak-smaps.txt")
        << e2e::Service::Read("/proc/" + std::to_string(b.pid()) + "/smaps");
  }
  std::printf(
      "after start (200-device hub): VmRSS %ld kB (RssAnon %ld kB, RssFile %ld kB), USS %ld kB, "
      "%d threads, %d fds\n",
      start.vm_rss_kb, start.rss_anon_kb, start.rss_file_kb, start.uss_kb, start.threads,
      start.fds);
  std::fflush(stdout);

  std::vector<double> lat_svc50, lat_svc99, lat_ref50, lat_ref99, relay_rates, drop_rates,
      drop_ratios, notify_rates, notify_relay, stored_rates, raw_rates, page_svc, page_raw, cpu_svc,
      cpu_broker, cpu_ratios, lat_frozen50, lat_frozen99, db_us_per_trip, stored_vs_reports;
  long burst_lost_reports = 0, burst_lost_points = 0, notify_lost = 0, hung_lost = 0;
  std::vector<double> hung_p99;
  const auto contact = [] {
    std::vector<Publication> c;
    for (int i = 0; i < 100; ++i) c.push_back(ContactReport(i % kPerKind, i % 2 == 0, i));
    return c;
  }();

  b.FillTimeline(s.timeline_points);
  for (int round = 1; round <= s.rounds; ++round) {
    // Latency: the plain relay's round trip, then alarm -> report.
    auto ref = b.RoundTrips(ForRelay(contact), kRelayOutTopic, s.trips);
    std::vector<Publication> alarms;
    for (int i = 0; i < 2; ++i) alarms.push_back(SmokeAlarm(kProbeAlarm, i == 0, 900000 + i));
    const double db0 = b.DbCpuMicros();
    auto svc = b.RoundTrips(alarms, kCloudBridgeTopic, s.trips);
    db_us_per_trip.push_back((b.DbCpuMicros() - db0) / std::max<std::size_t>(1, svc.size()));
    auto frozen = b.RoundTripsDbFrozen(alarms, kCloudBridgeTopic, s.trips);
    lat_frozen50.push_back(Pct(frozen, 0.5));
    lat_frozen99.push_back(Pct(frozen, 0.99));
    lat_ref50.push_back(Pct(ref, 0.5));
    lat_ref99.push_back(Pct(ref, 0.99));
    lat_svc50.push_back(Pct(svc, 0.5));
    lat_svc99.push_back(Pct(svc, 0.99));
    // Alarm 49 may have been left detected; the alarm cycle expects it cleared.
    if (s.trips % 2 == 1) b.RoundTrips({alarms[1]}, kCloudBridgeTopic, 1);
    std::printf(
        "  latency: p50/p99 %.0f/%.0f us (influxd %.0f us CPU per trip), database frozen "
        "%.0f/%.0f us, relay %.0f/%.0f us\n",
        lat_svc50.back(), lat_svc99.back(), db_us_per_trip.back(), lat_frozen50.back(),
        lat_frozen99.back(), lat_ref50.back(), lat_ref99.back());

    // Drop path: rising rates until a step loses or lags, against the relay's full speed.
    const double relay = b.RelayRate(contact, s.relay_messages);
    relay_rates.push_back(relay);
    double best = 0;
    for (double rate = s.smoke ? relay / 2 : 2000; rate <= relay * 1.25; rate *= 1.25) {
      auto st = b.DropAt(rate);
      std::printf("  drop step: offered %6.0f/s achieved %6.0f/s lag %6.1f ms %s\n", st.offered,
                  st.achieved, st.lag_ms, st.ok ? "ok" : "LOST/LAGGED");
      if (!st.ok) break;
      best = std::max(best, std::min(st.achieved, st.offered));
      if (s.smoke) break;
    }
    if (!b.Alive()) {
      Fail("the service ended in the drop path");
      return 1;
    }
    drop_rates.push_back(best);
    drop_ratios.push_back(relay > 0 ? best / relay : 0);

    // CPU per message: the mixed stream through the service, and through the plain relay.
    auto cr = b.CpuPerMessage(s.cpu_messages, s.cpu_rate);
    std::printf(
        "  cpu: %ld messages at %.0f/s, service %.1f us/msg (%ld/%ld reports), broker %.1f us "
        "per relayed msg\n",
        cr.messages, s.cpu_rate, cr.service_us, cr.reports, cr.expected_reports, cr.broker_us);
    if (cr.reports != cr.expected_reports) Fail("reports lost in the CPU run");
    cpu_svc.push_back(cr.service_us);
    cpu_broker.push_back(cr.broker_us);
    cpu_ratios.push_back(cr.broker_us > 0 ? cr.service_us / cr.broker_us : 0);

    // The notification path at the relay's full rate; the database's one-point-per-request
    // rate as the reference for what the timeline stores.
    raw_rates.push_back(b.RawWriteRate(s.smoke ? 0.5 : 2.0));
    const auto n = static_cast<std::size_t>(relay * s.notify_seconds);
    auto nr = b.Notify(relay, n, true);
    std::printf(
        "  notify: offered %.0f/s, %ld reports %.0f/s (relay %.0f/s), %ld/%ld points "
        "%.0f/s\n",
        nr.offered, nr.reports, nr.reports_per_s, nr.relay_per_s, nr.stored, nr.expected,
        nr.stored_per_s);
    notify_rates.push_back(nr.reports_per_s);
    notify_relay.push_back(nr.relay_per_s);
    stored_rates.push_back(nr.stored_per_s);
    stored_vs_reports.push_back(nr.reports_per_s > 0 ? nr.stored_per_s / nr.reports_per_s : 0);
    notify_lost += (nr.expected - nr.reports) + (nr.expected - nr.stored);

    // Burst: everything in flight at once.
    const int stuck_before = b.CountInLog("queue stuck");
    auto br = b.Notify(0, static_cast<std::size_t>(s.burst), false);
    std::printf("  burst: %d alarms, %ld reports (%.0f/s), %ld points\n", s.burst, br.reports,
                br.reports_per_s, br.stored);
    burst_lost_reports += br.expected - br.reports;
    burst_lost_points += br.expected - br.stored;
    if (b.CountInLog("queue stuck") != stuck_before) Fail("\"main msg queue stuck\" in the burst");
    if (!b.Alive()) {
      Fail("the service ended in the burst");
      return 1;
    }

    // The database frozen while alarms arrive: reports must not wait for it.
    auto hr = b.HungDatabase(s.smoke ? 200 : 1000, 200);
    std::printf(
        "  hung database: %ld/%ld reports, p99 %.1f ms; after the thaw %ld points in %.1f s\n",
        hr.reports, hr.expected, hr.p99_ms, hr.stored, hr.drain_s);
    hung_lost += hr.expected - hr.reports;
    hung_p99.push_back(hr.p99_ms);
    if (hr.stored < hr.expected) Fail("points lost after the database came back");

    // Timeline page on the filled database.
    auto [svc_pages, raw_pages] = b.Pages(s.pages);
    page_svc.push_back(Median(svc_pages));
    page_raw.push_back(Median(raw_pages));

    std::printf(
        "round %d: latency p50/p99 %.0f/%.0f us (relay %.0f/%.0f), drop %.0f/s (relay "
        "%.0f/s), page %.1f ms (raw %.1f)\n",
        round, lat_svc50.back(), lat_svc99.back(), lat_ref50.back(), lat_ref99.back(), best, relay,
        page_svc.back(), page_raw.back());
    std::fflush(stdout);
  }
  const ProcFigures end = b.Proc();

  // The database's bad days once, after the rounds and their memory figures: what the database
  // is still taking in afterwards would slow any phase after it, and the buffer they leave in
  // the service's heap is not what "after run" has always meant. Each waits for the points to
  // stop coming.
  const double raw = Median(raw_rates);
  const auto bl = b.Backlog(static_cast<std::size_t>(s.backlog));
  std::printf(
      "  backlog: %ld alarms with influxd frozen, %ld reports; after the thaw %ld points at "
      "%.0f/s (raw %.0f/s)\n",
      bl.expected, bl.reports, bl.stored, bl.drain_per_s, raw);
  if (bl.reports != bl.expected) Fail("reports lost while the database was frozen");
  if (bl.stored != bl.expected) Fail("points lost from the buffer");
  const auto out = b.Outage(s.outage_seconds, 100);
  std::printf(
      "  outage: influxd stopped %.0f s, %ld alarms at 100/s, %ld reports; %ld points stored "
      "%.1f s after the restart\n",
      s.outage_seconds, out.expected, out.reports, out.stored, out.back_s);
  if (out.reports != out.expected) Fail("reports lost while the database was stopped");
  const auto ol = b.OpenLoop(s.open_loop_rate,
                             static_cast<std::size_t>(s.open_loop_rate * s.open_loop_seconds));
  std::printf(
      "  open loop: %ld alarms published at %.0f/s, %ld reports (the last %.1f s after the "
      "first publication), %ld points stored\n",
      ol.expected, ol.offered_per_s, ol.reports, ol.seconds, ol.stored);
  if (ol.reports != ol.expected) Fail("reports lost in the open-loop run");
  if (ol.stored != ol.expected) Fail("points lost in the open-loop run");

  // As many alarms as the relay carries in the overload's time, offered at 3x the database's
  // single-point rate or as fast as the service takes them.
  const auto ov = b.Overload(
      3 * raw,
      static_cast<std::size_t>(std::min(3 * raw, Median(notify_relay)) * s.overload_seconds));
  std::printf(
      "  overload: %ld alarms offered at 3x db %.0f/s, taken at %.0f/s (%.2fx) for %.1f s, %ld "
      "reports, %ld points stored (%ld not), %ld dropped per the timeline's log so far\n",
      ov.expected, raw, ov.offered_per_s, raw > 0 ? ov.offered_per_s / raw : 0, ov.seconds,
      ov.reports, ov.stored, ov.expected - ov.stored, ov.dropped_logged);
  if (!ov.alive) {
    Fail("the service ended in the overload");
    return 1;
  }
  const long overload_lost = ov.expected - ov.reports;
  const double overload_ratio = raw > 0 ? ov.offered_per_s / raw : 0;
  const ProcFigures after_overload = b.Proc();
  // Drops happen only in the overload: the backlog stays below the buffer's cap.
  const auto counters = b.StopService();
  std::printf(
      "  at stop: stored=%ld batches=%ld retries=%ld dropped=%ld refused=%ld (%.1f events per "
      "request)\n",
      counters.stored, counters.batches, counters.retries, counters.dropped, counters.refused,
      counters.batches > 0 ? static_cast<double>(counters.stored) / counters.batches : 0);
  const long overload_unaccounted = ov.expected - ov.stored - std::max(0L, counters.dropped);

  const double drop_ratio = Median(drop_ratios);
  const double notify_ratio = Median(notify_rates) / std::max(1.0, Median(notify_relay));
  const double stored_ratio = Median(stored_vs_reports);
  const double drain_ratio = bl.drain_per_s / std::max(1.0, raw);
  const double added_p99_ms = (Median(lat_svc99) - Median(lat_ref99)) / 1000.0;
  const double page_ratio = Median(page_svc) / std::max(1e-9, Median(page_raw));
  const double cpu_ratio = Median(cpu_ratios);
  std::vector<Row> rows = {
      {"drop path msgs/s", Fmt("%.0f", Median(drop_rates)), Fmt("%.0f", Median(relay_rates)),
       Fmt("%.2f", drop_ratio), ">= 0.8x relay", drop_ratio >= 0.8},
      {"notification reports/s", Fmt("%.0f", Median(notify_rates)),
       Fmt("%.0f", Median(notify_relay)), Fmt("%.2f", notify_ratio), ">= 0.8x relay",
       notify_ratio >= 0.8},
      {"timeline points stored/s vs reports/s", Fmt("%.0f", Median(stored_rates)),
       Fmt("%.0f", Median(notify_rates)), Fmt("%.2f", stored_ratio), ">= 0.95x, none lost",
       stored_ratio >= 0.95 && notify_lost == 0},
      {"buffer drained points/s vs raw", Fmt("%.0f", bl.drain_per_s), Fmt("%.0f", raw),
       Fmt("%.1f", drain_ratio), ">= 10x raw keep-alive", drain_ratio >= 10},
      {"open loop: alarms lost, reports / points",
       std::to_string(ol.expected - ol.reports) + " / " + std::to_string(ol.expected - ol.stored),
       Fmt("%.0f/s offered", ol.offered_per_s), "-", "0 / 0",
       ol.reports == ol.expected && ol.stored == ol.expected},
      {"outage: events missing", Fmt("%.0f", out.expected - out.stored + 0.0),
       Fmt("%.0f s", s.outage_seconds), "-", "0", out.stored == out.expected},
      {"alarm->report p50 us", Fmt("%.0f", Median(lat_svc50)), Fmt("%.0f", Median(lat_ref50)),
       Fmt("%+.0f", Median(lat_svc50) - Median(lat_ref50)), "-", true},
      {"alarm->report p99 us", Fmt("%.0f", Median(lat_svc99)), Fmt("%.0f", Median(lat_ref99)),
       Fmt("%+.0f", Median(lat_svc99) - Median(lat_ref99)), "<= +1000 us", added_p99_ms <= 1.0},
      {"  same, database frozen p50 us", Fmt("%.0f", Median(lat_frozen50)),
       Fmt("%.0f", Median(lat_ref50)), Fmt("%+.0f", Median(lat_frozen50) - Median(lat_ref50)), "-",
       true},
      {"  same, database frozen p99 us", Fmt("%.0f", Median(lat_frozen99)),
       Fmt("%.0f", Median(lat_ref99)), Fmt("%+.0f", Median(lat_frozen99) - Median(lat_ref99)), "-",
       true},
      {"  influxd CPU us per alarm trip", Fmt("%.0f", Median(db_us_per_trip)), "-", "-", "-", true},
      {"timeline page+total ms", Fmt("%.1f", Median(page_svc)), Fmt("%.1f", Median(page_raw)),
       Fmt("%.2f", page_ratio), "<= 1.2x raw", page_ratio <= 1.2},
      {"CPU us/msg (90% dropped) vs broker", Fmt("%.1f", Median(cpu_svc)),
       Fmt("%.1f", Median(cpu_broker)), Fmt("%.2f", cpu_ratio), "<= 1.0x broker/relayed",
       cpu_ratio > 0 && cpu_ratio <= 1.0},
      {"overload, offered 3x db rate: reports lost", Fmt("%.0f", overload_lost + 0.0),
       Fmt("%.0f/s", ov.offered_per_s), Fmt("%.2f", overload_ratio), "0 lost", overload_lost == 0},
      {"  events neither stored nor counted", Fmt("%.0f", overload_unaccounted + 0.0),
       Fmt("%ld dropped", counters.dropped), "-", "0", overload_unaccounted == 0},
      {"VmRSS after start kB", Fmt("%.0f", start.vm_rss_kb), "-", "-", "<= 10240 kB",
       start.vm_rss_kb <= 10240},
      {"RssAnon after start kB", Fmt("%.0f", start.rss_anon_kb), "-", "-", "<= 4096 kB",
       start.rss_anon_kb <= 4096},
      {"USS after start kB", Fmt("%.0f", start.uss_kb), "-", "-", "<= 2560 kB",
       start.uss_kb <= 2560},
      {"VmRSS after run kB", Fmt("%.0f", end.vm_rss_kb), Fmt("%.0f", start.vm_rss_kb), "-", "-",
       true},
      {"USS after run kB", Fmt("%.0f", end.uss_kb), Fmt("%.0f", start.uss_kb), "-", "-", true},
      {"VmRSS / USS after overload kB", Fmt("%.0f", after_overload.vm_rss_kb),
       Fmt("%.0f", after_overload.uss_kb), "-", "-", true},
      {"burst: lost reports/points", Fmt("%.0f", burst_lost_reports + 0.0),
       Fmt("%.0f", burst_lost_points + 0.0), "-", "0 / 0",
       burst_lost_reports == 0 && burst_lost_points == 0},
      {"hung database: lost / p99 ms", Fmt("%.0f", hung_lost + 0.0), Fmt("%.1f", Median(hung_p99)),
       "-", "0 lost, not held up", hung_lost == 0 && Median(hung_p99) < 100},
      {"threads / fds after start", Fmt("%.0f", start.threads), Fmt("%.0f", start.fds), "-", "-",
       true},
      {"threads / fds after run", Fmt("%.0f", end.threads), Fmt("%.0f", end.fds), "-", "-", true},
  };
  PrintTable(rows);
  if (burst_lost_reports != 0) Fail("reports lost in the burst");
  if (hung_lost != 0) Fail("reports lost while the database was frozen");
  if (overload_lost != 0) Fail("reports lost in the overload");
  if (out.stored != out.expected) Fail("events missing after the outage");
  if (overload_unaccounted != 0) Fail("events of the overload neither stored nor counted");
  if (notify_lost != 0)
    std::printf("note: %ld reports or points short in the paced runs\n", notify_lost);
  std::printf(
      "ratios: drop=%.2f notify_reports=%.2f stored_points=%.2f drain=%.1f added_p99_ms=%.3f "
      "page=%.2f rss_kb=%ld rssanon_kb=%ld burst_lost=%ld/%ld cpu=%.2f uss_kb=%ld "
      "overload_lost=%ld\n",
      drop_ratio, notify_ratio, stored_ratio, drain_ratio, added_p99_ms, page_ratio,
      start.vm_rss_kb, start.rss_anon_kb, burst_lost_reports, burst_lost_points, cpu_ratio,
      start.uss_kb, overload_lost);
  return g_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--relay-plain") == 0) RunPlainRelay(argv[2]);
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      s.smoke = true;
      s.rounds = 1;
      s.trips = 200;
      s.relay_messages = 2000;
      s.step_seconds = 0.3;
      s.notify_seconds = 0.3;
      s.timeline_points = 5000;
      s.pages = 3;
      s.cpu_messages = 2000;
      s.overload_seconds = 2;
      s.backlog = 2000;
      s.outage_seconds = 2;
      s.open_loop_seconds = 1;
    } else if (a == "--soak") {
      s.soak = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') s.soak_messages = std::atol(argv[++i]);
    } else if (a == "--rate" && i + 1 < argc) {
      s.soak_rate = std::atof(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      s.rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: load_bench [--smoke | --rounds N | --soak [MESSAGES] [--rate R]]\n");
      return 2;
    }
  }
  const auto t0 = Clock::now();
  Bench b(s);
  b.StartService();
  b.StartRelayAndClients();
  const int rc = s.soak ? RunSoak(b, s) : RunMeasure(b, s);
  std::printf("load_bench: %s in %.1f s\n", rc == 0 ? "done" : "FAILED",
              std::chrono::duration<double>(Clock::now() - t0).count());
  return rc;
}
