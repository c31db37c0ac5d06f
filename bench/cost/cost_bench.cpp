// Cost benchmark: what the service spends on each kind of message, counted in instructions.
//
// Wall-clock figures on shared machines move by tens of percent between runs; the instructions
// a program executes do not. Each run here starts the real service binary under
// `valgrind --tool=cachegrind --cache-sim=no` (every instruction of every thread in user space)
// against a private stack (Mosquitto, the hub-core simulator serving the load driver's
// generated 200-device hub, influxd), drives one kind of message through it and stops it:
//
//   idle      nothing arrives
//   drop      contact reports, which house mode "home" drops
//   alarm     smoke alarms, each reported on the cloud bridge topic and stored in influxd
//   frame     hub core "edit device" notifications, each followed by the reload of the devices
//   page      an app's timeline page request (50 events and their total), answered on the bus
//   mixed     per 10: nine contact reports dropped and one smoke alarm reported and stored
//   broker    the reference: Mosquitto itself under cachegrind relaying the mixed stream
//             through the plain relay (in, out to the relay, in again, out to a receiver; QoS 1)
//
// and prints (instructions of the run - instructions of the idle run) / messages. Every run
// lasts the same wall time after readiness, so that start, stop and the timers that fire per
// second cancel. Each message goes in alone and the next only once the service has finished
// with it (its report, its point, its answer or its reload came, and then no thread of the
// service runs or is runnable for a few milliseconds), so that nothing is batched by chance:
// the counts repeat within about a percent (what still moves is how often the MQTT libraries'
// loops go round for one message). A run that goes on past the run length on a busy machine
// has its extra idling taken off at the rate two idle runs of different lengths give.
//
// Natively, without valgrind: exec -> READY=1 (systemd's notification protocol on a socket of
// our own) with the 200-device hub, and the wake-ups per second of the idle service.
//
//   cost_bench                       every figure
//   cost_bench --check FILE          and exit 1 when a path costs more than 5 % over FILE
//   cost_bench --write-budget FILE   and write the figures as the new budget
//   cost_bench --keep DIR            keep the cachegrind files (cg_annotate DIR/mixed.out)
//   cost_bench --no-native           only the counts (no start time, no wake-ups)
//   cost_bench --only PATH           one path (or "broker", "idle") and the idle run
//   cost_bench --callgrind --only mixed --keep DIR   the service under callgrind, for callers

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/load_support.hpp"
#include "e2e/service_harness.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/hubcore_sim_fixture.hpp"
#include "support/influxd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace loadbench;
using namespace std::chrono_literals;

const char* const kServiceClient = "amber_kite_cost";
// A rise above this over the budget fails the check; the counts repeat far closer than that.
constexpr double kTolerance = 1.05;

struct Settings {
  int drop = 1000;
  int alarm = 1000;
  int frames = 50;  // each one reloads all 200 devices: hundreds of times the work of a report
  int pages = 200;  // 50 events and their total each, tens of times the work of a report
  int mixed = 1000;
  int relayed = 1000;
  // Every service run, idle or not, lasts this long after READY=1 before its SIGTERM.
  std::chrono::seconds run_length{12};
  std::chrono::seconds broker_run_length{10};
  // The second idle run is this much longer: the difference is the cost of idling.
  std::chrono::seconds idle_extra{15};
  std::chrono::seconds wakeup_window{20};
  bool native = true;
  std::string check;
  std::string write_budget;
  std::string keep;
  std::string only;  // one path alone, for a look at it
  // callgrind counts the same instructions and also knows who called what (callgrind_annotate
  // --inclusive=yes, --tree=caller): for a profile, not for the budget.
  bool callgrind = false;
};

std::atomic<bool> g_failed{false};
void Fail(const std::string& what) {
  std::printf("FAILED: %s\n", what.c_str());
  std::fflush(stdout);
  g_failed = true;
}

std::string Grouped(double v) {
  const long long n = static_cast<long long>(v + (v < 0 ? -0.5 : 0.5));
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return (n < 0 ? "-" : "") + digits;
}

// ---- watching files and processes ---------------------------------------------------------------

/// Counts the occurrences of `needle` in a file that grows (a log), reading only what is new.
class Tail {
 public:
  Tail(std::filesystem::path file, std::string needle)
      : file_(std::move(file)), needle_(std::move(needle)) {}

  long Count() {
    if (!in_.is_open()) {
      in_.open(file_, std::ios::binary);
      if (!in_.is_open()) return 0;
    }
    in_.clear();
    in_.seekg(offset_);
    std::string chunk((std::istreambuf_iterator<char>(in_)), std::istreambuf_iterator<char>());
    offset_ += static_cast<std::streamoff>(chunk.size());
    // The last bytes of the previous read may start an occurrence that ends in this one.
    const std::string text = carry_ + chunk;
    for (auto p = text.find(needle_); p != std::string::npos; p = text.find(needle_, p + 1)) {
      ++count_;
    }
    const std::size_t keep = std::min(text.size(), needle_.size() - 1);
    carry_ = text.substr(text.size() - keep);
    return count_;
  }

  bool WaitFor(long n, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Count() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }

 private:
  std::filesystem::path file_;
  std::string needle_;
  std::ifstream in_;
  std::streamoff offset_ = 0;
  std::string carry_;
  long count_ = 0;
};

/// What the threads of a process are doing: whether every one sleeps, and the CPU time all of
/// them have had (schedstat, nanoseconds: far finer than the clock ticks of /proc/PID/stat).
struct Activity {
  bool all_sleeping = true;
  std::uint64_t run_ns = 0;
};

Activity ReadActivity(pid_t pid) {
  Activity a;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    if (line[close + 2] != 'S') a.all_sleeping = false;
    std::ifstream sched(task.path() / "schedstat");
    std::uint64_t ns = 0;
    sched >> ns;
    a.run_ns += ns;
  }
  return a;
}

/// Waits until no thread of `pid` has run or been runnable for `settle`: the service has
/// finished with what it was given. Under valgrind one thread runs at a time and a thread that
/// waits for its turn is runnable, so this sees the whole process at rest.
bool WaitQuiet(pid_t pid, std::chrono::milliseconds settle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Activity last = ReadActivity(pid);
  auto since = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(500us);
    const Activity now = ReadActivity(pid);
    if (!now.all_sleeping || now.run_ns != last.run_ns) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= settle) {
      return true;
    }
    if (Clock::now() > deadline) return false;
  }
}

/// The voluntary and involuntary context switches of each thread of `pid`, by thread id.
struct Switches {
  std::string name;
  long voluntary = 0;
  long involuntary = 0;
};

std::map<int, Switches> ReadSwitches(pid_t pid) {
  std::map<int, Switches> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base, ec)) {
    Switches s;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) {
        const auto start = line.find_first_not_of(" \t", 5);
        s.name = start == std::string::npos ? "" : line.substr(start);
      } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        s.voluntary = std::atol(line.c_str() + 24);
      } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        s.involuntary = std::atol(line.c_str() + 27);
      }
    }
    out[std::atoi(task.path().filename().c_str())] = s;
  }
  return out;
}

/// systemd's side of the notification protocol: a datagram socket the service is given in
/// NOTIFY_SOCKET, and the time "READY=1" arrived on it.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Fail("cannot bind the notification socket " + path_.string());
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::optional<Clock::time_point> WaitReady(std::chrono::milliseconds limit,
                                             const std::function<bool()>& alive) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf - 1, 0);
        const auto at = Clock::now();
        if (n > 0) {
          buf[n] = '\0';
          if (std::strstr(buf, "READY=1") != nullptr) return at;
        }
      } else if (!alive()) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

/// The total of a cachegrind file (its "summary:" line) or a callgrind file (its "totals:"
/// line), or 0 when there is none.
std::uint64_t CachegrindTotal(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("summary:", 0) == 0) return std::stoull(line.substr(8));
    if (line.rfind("totals:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

const char* g_tool = "--tool=cachegrind --cache-sim=no --cachegrind-out-file=";

// ---- the stack ----------------------------------------------------------------------------------

/// A Mosquitto of our own, natively or under cachegrind. The service's broker logs everything
/// (its PUBACKs show when the service has read a message); the reference broker is configured as
/// the hub's broker is (packaging/mosquitto-amber-kite.conf, without the persistence) and logs
/// what Mosquitto logs by default, so that its count is the relaying and nothing else.
class Broker {
 public:
  Broker(bool verbose, std::string cachegrind_out = "")
      : port_(testsupport::FreeLoopbackPort()), out_(std::move(cachegrind_out)) {
    // The reference logs what Mosquitto logs by default, and the subscriptions, which show
    // when the relay listens.
    std::ofstream conf(dir_.path() / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "set_tcp_nodelay true\n"
         << "max_queued_messages 20000\n"
         << "persistence false\n"
         << "log_dest file " << log_path().string() << "\n"
         << (verbose ? "log_type all\n"
                     : "log_type error\nlog_type warning\nlog_type notice\n"
                       "log_type information\nlog_type subscribe\n")
         << "connection_messages true\n";
    if (::geteuid() == 0) conf << "user root\n";
    conf << "allow_anonymous true\n";
    conf.close();
    testsupport::ChildProcess::Options options;
    if (!out_.empty()) {
      options.argv = {"valgrind", "--tool=cachegrind", "--cache-sim=no",
                      "--cachegrind-out-file=" + out_};
    }
    options.argv.insert(options.argv.end(),
                        {"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()});
    options.stdout_path = options.stderr_path = (dir_.path() / "stderr.log").string();
    child_.Start(options);
    Tail running(log_path(), " running");
    if (!child_.WaitUntil([&] { return running.Count() > 0; }, 60s, 5ms)) {
      Fail("mosquitto did not start");
    }
  }
  ~Broker() { Stop(); }

  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path log_path() const { return dir_.path() / "mosquitto.log"; }
  pid_t pid() const { return child_.pid(); }
  /// SIGTERM and the wait: under valgrind the counts are written at the exit.
  bool Stop() {
    if (!child_.running()) return true;
    const auto st = child_.Stop(60s);
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
  }

 private:
  const int port_;
  std::string out_;
  testsupport::TempDir dir_{"ak-cost-broker"};
  testsupport::ChildProcess child_;
};

/// What all runs share: influxd (its "timeline" database dropped before each service run, so
/// that every start finds the same) and the generated hub the simulator serves.
struct Shared {
  testsupport::TempDir dir{"ak-cost"};
  influx_test::Influxd influx;
  std::filesystem::path hub_file = dir.path() / "hub.json";
  Json hub = GenerateHub();

  Shared() {
    std::ofstream(hub_file) << hub.dump();
    if (!influx.Start()) {
      std::fprintf(stderr, "influxd did not start\n");
      std::exit(1);
    }
  }
};

// ---- the messages -------------------------------------------------------------------------------

/// The stream of one path: what each message is and what shows that the service is done with it.
struct Step {
  enum class Kind { kBus, kFrame };
  Kind kind = Kind::kBus;
  Publication pub;    // kBus
  std::string frame;  // kFrame: a hub core frame for the simulator to send
  bool report = false;
  bool stored = false;
  bool answer = false;
};

Step Drop(int i) { return {Step::Kind::kBus, ContactReport(i % kPerKind, i % 2 == 0, i), {}}; }

/// Smoke alarms that each become a report: each device alternates detected and cleared, so that
/// the repeat filter holds none back (the load driver's alarm cycle).
Step Alarm(int i) {
  static const std::vector<Publication> cycle = AlarmCycle();
  Step s{Step::Kind::kBus, cycle[static_cast<std::size_t>(i) % cycle.size()], {}};
  s.report = s.stored = true;
  return s;
}

Step Page(int i) {
  Step s{
      Step::Kind::kBus,
      {kAppCommandTopic,
       Envelope("slate_kite", "cmd.timeline.get", "object",
                {{"limit", 50}, {"from", "1970-01-10T00:00:00Z"}, {"to", "2100-01-01T00:00:00Z"}},
                Json::object(), 10000 + i)},
      {}};
  s.answer = true;
  return s;
}

/// The hub core's notice that a device was renamed: the service reloads the devices and the
/// timeline looks for the app's request it answers.
Step Frame(const Json& hub, int i) {
  Json device = hub["device"][static_cast<std::size_t>(i % kDevices)];
  device["client"]["name"] = "Renamed " + std::to_string(i % 2);
  const Json frame = {
      {"ver", "quillMarten"},
      {"msg",
       {{"type", "notify"},
        {"src", "tessel"},
        {"dst", "app"},
        {"data",
         {{"cmd", "edit"}, {"component", "device"}, {"id", device["id"]}, {"param", device}}}}}};
  Step s;
  s.kind = Step::Kind::kFrame;
  s.frame = frame.dump();
  return s;
}

Step Mixed(int i) { return i % 10 == 9 ? Alarm(i / 10) : Drop(i); }

// ---- one run of the service ---------------------------------------------------------------------

/// The service on a broker and simulator of its own, under cachegrind (or natively), from its
/// start to the exit that writes its counts.
class ServiceRun {
 public:
  ServiceRun(Shared& shared, const std::string& cachegrind_out)
      : shared_(shared),
        sim_(testsupport::HubcoreSim::Options{shared.hub_file.string(), 0, ""}),
        svc_(Binary(cachegrind_out)),
        acks_(broker_.log_path(), std::string("Received PUBACK from ") + kServiceClient),
        subacks_(broker_.log_path(), std::string("Sending SUBACK to ") + kServiceClient),
        saved_(svc_.log_path(), " saved to DB"),
        valgrind_(!cachegrind_out.empty()) {
    rx_ = std::make_unique<Receiver>(
        broker_.uri(), "cost-rx", std::vector<std::string>{kCloudBridgeTopic, kAppResponseTopic});
    tx_ = std::make_unique<Publisher>(broker_.uri(), "cost-tx");
  }
  ~ServiceRun() {
    if (svc_.pid() > 0) svc_.Signal(SIGKILL);
  }

  /// Starts the service and waits for READY=1, its subscription and rest; false on a failure.
  /// `watch`: note when the start reaches the hub core, the hub data and the broker.
  bool Start(bool watch = false) {
    shared_.influx.Query("DROP DATABASE timeline");
    svc_.WriteConfig(
        ServiceConfig(broker_.uri(), sim_.endpoint(), shared_.influx.addr(), kServiceClient));
    svc_.SetEnv("NOTIFY_SOCKET", notify_.path().string());
    std::atomic<bool> started{false};
    std::thread watcher;
    if (watch) watcher = std::thread([&] { WatchStart(started); });
    exec_ = Clock::now();
    svc_.Start();
    pid_ = svc_.pid();
    const auto ready = notify_.WaitReady(valgrind_ ? 180s : 30s, [&] { return Alive(); });
    started = true;
    if (watcher.joinable()) watcher.join();
    if (!ready) {
      Fail("the service did not report READY=1\n" + TailOf(svc_.log_path()) +
           TailOf(svc_.stderr_path()));
      return false;
    }
    ready_ = *ready;
    if (!subacks_.WaitFor(1, 60s)) {
      Fail("the service did not subscribe");
      return false;
    }
    if (!WaitQuiet(pid_, 50ms, 60s)) {
      Fail("the service does not come to rest after its start");
      return false;
    }
    recv_base_ = static_cast<long>(sim_.Received().size());
    return true;
  }

  /// When the watched start reached each of its steps, in milliseconds from exec.
  std::string Milestones() const {
    std::string out;
    for (const auto& [what, at] : milestones_) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "    %7.1f ms  %s\n",
                    std::chrono::duration<double, std::milli>(at - exec_).count(), what.c_str());
      out += buf;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "    %7.1f ms  READY=1\n",
                  std::chrono::duration<double, std::milli>(ready_ - exec_).count());
    return out + buf;
  }

  /// Gives the service one message and waits until it has finished with it.
  bool Give(const Step& s) {
    if (s.kind == Step::Kind::kBus) {
      tx_->Publish(s.pub, 1);
      tx_->Flush();
      ++given_;
      if (!acks_.WaitFor(given_, 30s)) return Lost("the service did not take a message");
    } else {
      sim_.Send(s.frame);
      ++frames_;
      // The reload's request: the simulator prints each frame it receives.
      if (!sim_.WaitForCount("recv ", recv_base_ + frames_, 30s)) {
        return Lost("no reload for a hub core frame");
      }
    }
    if (s.report) {
      ++reports_;
      if (!rx_->WaitCount(kCloudBridgeTopic, reports_, 30s)) return Lost("an alarm not reported");
    }
    if (s.answer) {
      ++answers_;
      if (!rx_->WaitCount(kAppResponseTopic, answers_, 30s)) return Lost("a page not answered");
    }
    if (s.stored) {
      ++stored_;
      if (!saved_.WaitFor(stored_, 30s)) return Lost("an alarm's point not stored");
    }
    if (!WaitQuiet(pid_, 3ms, 30s)) return Lost("the service does not come to rest");
    return true;
  }

  /// Whether the reports and answers that came are exactly those the messages asked for.
  bool NothingElse() {
    return rx_->Count(kCloudBridgeTopic) == static_cast<std::uint64_t>(reports_) &&
           rx_->Count(kAppResponseTopic) == static_cast<std::uint64_t>(answers_);
  }

  /// Points the timeline holds, read from influxd.
  long StoredPoints() const {
    const auto j = shared_.influx.Query("SELECT COUNT(value) FROM \"timeline-retention\".\"alarm\"",
                                        "timeline");
    try {
      return j.at("results").at(0).at("series").at(0).at("values").at(0).at(1).get<long>();
    } catch (const std::exception&) {
      return 0;
    }
  }

  /// Fills the timeline with `n` points of smoke alarms, written directly (the page path's
  /// database, the same in every run).
  bool FillTimeline(int n) {
    for (int i = 0; i < 200; ++i) {
      const auto rps = shared_.influx.Query("SHOW RETENTION POLICIES ON timeline");
      if (rps.dump().find("timeline-retention") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    // Within the retention policy's 30 days: one a second up to a minute ago.
    const long long now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::string lines;
    for (int i = 0; i < n; ++i) {
      lines += "alarm,device_name=Smoke\\ " + std::to_string(i % 40 + 1) +
               ",event_id=6,event_type=smoke,room_name=Room\\ 1,severity=2 device_id=" +
               std::to_string(i % 40 + 1) + "i,type=\"smoke_sensor\",value=\"Smoke!\" " +
               std::to_string(now_ns - (60LL + n - i) * 1'000'000'000LL) + "\n";
    }
    return shared_.influx.Write(lines, "timeline") == 204 && StoredPoints() == n;
  }

  /// Waits until `length` after READY=1 (at once when that has passed), then stops the
  /// service and waits for its exit.
  bool StopAt(std::chrono::seconds length) {
    std::this_thread::sleep_until(ready_ + length);
    stopped_ = Clock::now();
    svc_.Signal(SIGTERM);
    const auto status = svc_.WaitExit(120s);
    if (!status || *status != 0) {
      Fail("the service did not stop cleanly\n" + TailOf(svc_.stderr_path()));
      return false;
    }
    return true;
  }
  double RunSeconds() const { return std::chrono::duration<double>(stopped_ - ready_).count(); }

  /// Stops the service now (SIGTERM) and waits for its exit.
  bool Stop() {
    svc_.Signal(SIGTERM);
    const auto status = svc_.WaitExit(120s);
    return status && *status == 0;
  }

  bool Alive() { return svc_.pid() > 0 && !svc_.WaitExit(0ms); }
  pid_t pid() const { return pid_; }
  Clock::time_point ready() const { return ready_; }
  double StartSeconds() const { return std::chrono::duration<double>(ready_ - exec_).count(); }
  Clock::time_point exec() const { return exec_; }
  Receiver& rx() { return *rx_; }
  const e2e::Service& service() const { return svc_; }

 private:
  std::string Binary(const std::string& out) {
    if (out.empty()) return AK_BINARY;
    // The wrapper execs valgrind, which keeps the process id the harness knows.
    const auto wrapper = dir_.path() / "amber-kite-cachegrind";
    std::ofstream(wrapper) << "#!/bin/sh\nexec valgrind " << g_tool << "'" << out << "' '"
                           << AK_BINARY << "' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    return wrapper.string();
  }

  // Polls the simulator's and the broker's view of the start while it lasts: the hub core
  // connection, the hub data request, the bus connection and its subscription. In the order the
  // service takes its start steps, so the gaps tell where the time goes.
  void WatchStart(const std::atomic<bool>& done) {
    Tail connected(broker_.log_path(), std::string(" as ") + kServiceClient);
    const char* const steps[] = {"hub core connected", "hub data requested", "bus connected",
                                 "bus subscribed"};
    std::size_t next = 0;
    while (!done.load() && next < 4) {
      bool reached = false;
      const auto lines = sim_.Lines();
      auto has = [&](const char* prefix) {
        for (const auto& l : lines) {
          if (l.rfind(prefix, 0) == 0) return true;
        }
        return false;
      };
      switch (next) {
        case 0:
          reached = has("connected ");
          break;
        case 1:
          reached = has("recv ");
          break;
        case 2:
          reached = connected.Count() > 0;
          break;
        case 3:
          reached = subacks_.Count() > 0;
          break;
      }
      if (reached) {
        milestones_.emplace_back(steps[next++], Clock::now());
        continue;
      }
      std::this_thread::sleep_for(200us);
    }
  }

  static std::string TailOf(const std::filesystem::path& p) {
    const std::string text = e2e::Service::Read(p);
    return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  }

  bool Lost(const std::string& what) {
    Fail(what + (Alive() ? "" : " (the service ended)"));
    return false;
  }

  Shared& shared_;
  testsupport::TempDir dir_{"ak-cost-run"};
  Broker broker_{true};
  testsupport::HubcoreSim sim_;
  e2e::Service svc_;
  NotifySocket notify_{dir_.path() / "notify"};
  Tail acks_;
  Tail subacks_;
  Tail saved_;
  bool valgrind_;
  std::unique_ptr<Receiver> rx_;
  std::unique_ptr<Publisher> tx_;
  pid_t pid_ = -1;
  Clock::time_point exec_, ready_, stopped_;
  long given_ = 0, frames_ = 0, reports_ = 0, answers_ = 0, stored_ = 0, recv_base_ = 0;
  std::vector<std::pair<std::string, Clock::time_point>> milestones_;
};

// ---- the runs -----------------------------------------------------------------------------------

struct Path {
  std::string name;
  std::string what;
  int messages = 0;
  std::function<Step(int)> step;
  int fill = 0;  // timeline points written before the messages
};

std::vector<Path> Paths(const Settings& s, const Json& hub) {
  return {
      {"drop", "contact report dropped by the house-mode gate", s.drop, Drop},
      {"alarm", "smoke alarm reported and stored", s.alarm, Alarm},
      {"frame", "hub core edit frame, devices reloaded", s.frames,
       [&hub](int i) { return Frame(hub, i); }},
      {"page", "app timeline page request answered", s.pages, Page, 100},
      {"mixed", "9 contact reports dropped : 1 smoke alarm reported and stored", s.mixed, Mixed},
  };
}

class Runs {
 public:
  explicit Runs(const Settings& s) : s_(s) {
    if (!s_.keep.empty()) std::filesystem::create_directories(s_.keep);
  }

  std::string OutFile(const std::string& name) const {
    return ((s_.keep.empty() ? tmp_.path() : std::filesystem::path(s_.keep)) / (name + ".out"))
        .string();
  }

  struct Count {
    std::uint64_t total = 0;  // 0 on a failure
    double seconds = 0;       // from READY=1 to the SIGTERM
  };

  /// One run of the service under cachegrind on `shared`'s influxd.
  Count Service(Shared& shared, const std::string& name, const Path* path,
                std::chrono::seconds length) {
    const std::string out = OutFile(name);
    Count c;
    {
      ServiceRun run(shared, out);
      if (!run.Start()) return c;
      if (path != nullptr) {
        if (path->fill > 0 && !run.FillTimeline(path->fill)) {
          Fail("could not fill the timeline for " + name);
          return c;
        }
        const long stored_before = run.StoredPoints();
        long expect_stored = 0;
        for (int i = 0; i < path->messages; ++i) {
          const Step step = path->step(i);
          expect_stored += step.stored;
          if (!run.Give(step)) return c;
        }
        if (run.StoredPoints() - stored_before != expect_stored) {
          Fail(name + ": points missing in influxd");
          return c;
        }
        // A report or an answer nobody asked for would mean the path is not the one named.
        if (!run.NothingElse()) {
          Fail(name + ": the service published more than the path asks for");
          return c;
        }
      }
      const double drive = std::chrono::duration<double>(Clock::now() - run.ready()).count();
      if (!run.StopAt(length)) return c;
      c.seconds = run.RunSeconds();
      c.total = CachegrindTotal(out);
      std::printf("  run %-6s %5d messages, start %.1f s, driven in %.1f s, %s instructions\n",
                  name.c_str(), path ? path->messages : 0, run.StartSeconds(), drive,
                  Grouped(static_cast<double>(c.total)).c_str());
      std::fflush(stdout);
    }
    if (c.total == 0) Fail("no cachegrind total in " + out);
    return c;
  }

  /// Mosquitto under cachegrind, with the plain relay, a publisher and a receiver connected and
  /// one probe relayed; then `n` messages of the mixed stream relayed one at a time.
  std::uint64_t BrokerRun(const std::string& name, int n) {
    const std::string out = OutFile(name);
    std::optional<Broker> broker;
    broker.emplace(false, out);
    double driven = 0;
    {
      testsupport::ChildProcess relay;
      testsupport::ChildProcess::Options options;
      options.program = "/proc/self/exe";
      options.argv = {"cost_bench", "--relay-plain", broker->uri()};
      relay.Start(options);
      Receiver rx(broker->uri(), "cost-rx", {kRelayOutTopic});
      Publisher tx(broker->uri(), "cost-tx");
      const Publication probe = ForRelay({ContactReport(0, true, 0)})[0];
      Clock::time_point ready;
      Tail listening(broker->log_path(), "relay-plain 1 " + kRelayInPrefix + "#");
      if (!listening.WaitFor(1, 60s)) {
        Fail("the plain relay did not subscribe");
        return 0;
      }
      // One probe relayed, in the idle run as well: every client has done what it does.
      tx.Publish(probe, 1);
      tx.Flush();
      if (!rx.WaitCount(kRelayOutTopic, 1, 10s) || !WaitQuiet(broker->pid(), 50ms, 30s)) {
        Fail("the plain relay does not answer");
        return 0;
      }
      ready = Clock::now();
      const std::uint64_t base = rx.Count(kRelayOutTopic);
      for (int i = 0; i < n; ++i) {
        tx.Publish(ForRelay({Mixed(i).pub})[0], 1);
        if (!rx.WaitCount(kRelayOutTopic, base + i + 1, 30s)) {
          Fail("the plain relay lost a message");
          return 0;
        }
        if (!WaitQuiet(broker->pid(), 2ms, 30s)) {
          Fail("the broker does not come to rest");
          return 0;
        }
      }
      tx.Flush();
      driven = std::chrono::duration<double>(Clock::now() - ready).count();
      if (Clock::now() > ready + s_.broker_run_length) {
        Fail("the broker run took longer than its run length; raise it");
        return 0;
      }
      std::this_thread::sleep_until(ready + s_.broker_run_length);
      relay.Kill();
    }
    if (!broker->Stop()) Fail("the broker did not stop cleanly");
    broker.reset();
    const std::uint64_t total = CachegrindTotal(out);
    std::printf("  run %-6s %5d relayed in %.1f s, %s instructions\n", name.c_str(), n, driven,
                Grouped(static_cast<double>(total)).c_str());
    std::fflush(stdout);
    if (total == 0) Fail("no cachegrind total in " + out);
    return total;
  }

  Shared& lane_a() { return lane_a_; }
  Shared& lane_b() { return lane_b_; }

 private:
  const Settings& s_;
  testsupport::TempDir tmp_{"ak-cost-out"};
  // Two lanes of runs at a time, each with an influxd of its own: the paths one after another
  // in the first; the idle runs, the broker's runs and the native wake-ups, which mostly wait,
  // in the second.
  Shared lane_a_;
  Shared lane_b_;
};

// ---- native figures -----------------------------------------------------------------------------

struct Native {
  std::vector<double> start_s;
  double wakeups_per_s = -1;
  double involuntary_per_s = -1;
  std::string per_thread;
  std::string milestones;
};

/// exec -> READY=1, natively, three times; each service is killed once it is ready (its stop is
/// not what is measured). Before the cachegrind runs, which would share the cores with it.
void MeasureStarts(Shared& shared, Native& n) {
  for (int i = 0; i < 3; ++i) {
    ServiceRun run(shared, "");
    if (!run.Start(true)) return;
    n.start_s.push_back(run.StartSeconds());
    n.milestones = run.Milestones();
  }
}

/// The wake-ups of the idle service, natively: the voluntary context switches of all its
/// threads over a window (each one a sleep that ended; involuntary ones are preemptions of a
/// thread that was running anyway, shown beside). Timers do not care how busy the cores are,
/// so this may run beside the cachegrind runs.
void MeasureWakeups(Shared& shared, const Settings& s, Native& n) {
  ServiceRun run(shared, "");
  if (!run.Start()) return;
  // The first seconds after a start carry its last work.
  std::this_thread::sleep_for(3s);
  const auto before = ReadSwitches(run.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(s.wakeup_window);
  const auto after = ReadSwitches(run.pid());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long vol = 0, invol = 0;
  for (const auto& [tid, a] : after) {
    const auto b = before.find(tid);
    const long v = a.voluntary - (b == before.end() ? 0 : b->second.voluntary);
    const long iv = a.involuntary - (b == before.end() ? 0 : b->second.involuntary);
    vol += v;
    invol += iv;
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "    thread %-7d %-16s %5.2f/s (%ld voluntary, %ld involuntary)\n", tid,
                  a.name.c_str(), v / secs, v, iv);
    n.per_thread += buf;
  }
  n.wakeups_per_s = vol / secs;
  n.involuntary_per_s = invol / secs;
  if (!run.Stop()) Fail("the native service did not stop cleanly");
}

// ---- the budget ---------------------------------------------------------------------------------

std::map<std::string, double> ReadBudget(const std::string& file) {
  std::map<std::string, double> out;
  std::ifstream in(file);
  if (!in) {
    Fail("cannot read the budget " + file);
    return out;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    double v = 0;
    if (fields >> name >> v) out[name] = v;
  }
  return out;
}

bool WriteBudget(const std::string& file, const std::vector<std::pair<std::string, double>>& got) {
  std::ofstream out(file);
  out << "# Instructions per message under cachegrind (bench/cost/cost_bench.cpp). A path that\n"
         "# rises more than 5 % above its line fails `cost_bench --check`. Rewritten with\n"
         "# `cost_bench --write-budget` after a change that is meant to move the counts.\n";
  for (const auto& [name, v] : got) out << name << " " << static_cast<long long>(v + 0.5) << "\n";
  return static_cast<bool>(out);
}

int Main(const Settings& s) {
  const auto t_start = Clock::now();
  Runs runs(s);
  const Json& hub = runs.lane_a().hub;
  const auto paths = Paths(s, hub);
  std::printf("cost benchmark: the service under cachegrind, %lld s per run after READY=1\n",
              static_cast<long long>(s.run_length.count()));
  std::fflush(stdout);

  const bool all = s.only.empty();
  Runs::Count idle, idle_long;
  std::uint64_t broker_idle = 0, broker_run = 0;
  Native native;
  if (all && s.native) MeasureStarts(runs.lane_b(), native);
  std::thread lane_b([&] {
    if (all || s.only != "broker") {
      idle = runs.Service(runs.lane_b(), "idle", nullptr, s.run_length);
    }
    if (all || s.only == "idle") {
      idle_long = runs.Service(runs.lane_b(), "idle2", nullptr, s.run_length + s.idle_extra);
    }
    if (all || s.only == "broker") {
      broker_idle = runs.BrokerRun("broker-idle", 0);
      broker_run = runs.BrokerRun("broker", s.relayed);
    }
    if (all && s.native) MeasureWakeups(runs.lane_b(), s, native);
  });
  std::vector<Runs::Count> counts;
  for (const Path& p : paths) {
    if (!all && p.name != s.only) continue;
    counts.push_back(runs.Service(runs.lane_a(), p.name, &p, s.run_length));
    if (counts.back().total == 0) break;
  }
  lane_b.join();
  if (g_failed) return 1;

  // What idling costs a second: the long idle run against the short one.
  double idle_per_s = -1;
  if (idle_long.total > 0 && idle.total > 0) {
    idle_per_s = (static_cast<double>(idle_long.total) - static_cast<double>(idle.total)) /
                 (idle_long.seconds - idle.seconds);
  }
  std::vector<std::pair<std::string, double>> figures;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const Path& p = *std::find_if(paths.begin(), paths.end(), [&](const Path& q) {
      return all ? &q == &paths[i] : q.name == s.only;
    });
    // A run that went on past the run length (a busy machine) idled that much longer: take it
    // off at the measured rate. Otherwise the two lengths agree within milliseconds.
    const double over = counts[i].seconds - idle.seconds;
    double extra = 0;
    if (over > 0.5) {
      if (idle_per_s < 0) {
        Fail(p.name + " ran " + std::to_string(over) + " s over the run length; raise it");
        continue;
      }
      extra = idle_per_s * over;
      std::printf("  %s ran %.1f s past the run length: %s idle instructions taken off\n",
                  p.name.c_str(), over, Grouped(extra).c_str());
    }
    figures.emplace_back(
        p.name, (static_cast<double>(counts[i].total) - static_cast<double>(idle.total) - extra) /
                    p.messages);
  }
  const double idle_per_min = idle_per_s >= 0 ? idle_per_s * 60 : -1;
  const double broker =
      broker_idle > 0 && broker_run > 0
          ? (static_cast<double>(broker_run) - static_cast<double>(broker_idle)) / s.relayed
          : -1;
  if (!all) {
    for (const auto& [name, v] : figures) {
      std::printf("  %s: %s instructions per message\n", name.c_str(), Grouped(v).c_str());
    }
    if (broker > 0) std::printf("  broker: %s per relayed message\n", Grouped(broker).c_str());
    if (idle_per_min >= 0) std::printf("  idle: %s per minute\n", Grouped(idle_per_min).c_str());
    return g_failed ? 1 : 0;
  }

  std::printf(
      "\ninstructions per message (marginal over the idle run, all threads, user space):\n");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::printf("  %-6s %12s   %5d messages: %s\n", figures[i].first.c_str(),
                Grouped(figures[i].second).c_str(), paths[i].messages, paths[i].what.c_str());
  }
  std::printf("  %-6s %12s   %5d relayed: Mosquitto, mixed stream through the plain relay\n",
              "broker", Grouped(broker).c_str(), s.relayed);
  if (broker > 0) {
    std::printf("  mixed / broker: %.2f\n", figures.back().second / broker);
  }
  std::printf("idle: %s instructions per minute (cachegrind: two idle runs %lld s apart)\n",
              Grouped(idle_per_min).c_str(), static_cast<long long>(s.idle_extra.count()));
  if (s.native && !native.start_s.empty()) {
    std::printf(
        "idle: %.2f wake-ups/s (voluntary context switches of all threads over %lld s; "
        "%.2f/s involuntary)\n%s",
        native.wakeups_per_s, static_cast<long long>(s.wakeup_window.count()),
        native.involuntary_per_s, native.per_thread.c_str());
    std::printf("start: exec -> READY=1 with the 200-device hub:");
    for (double v : native.start_s) std::printf(" %.0f ms", v * 1000);
    std::printf(
        " (native, three starts, before the cachegrind runs)\n"
        "  the last start, from exec (the simulator's and the broker's view):\n%s",
        native.milestones.c_str());
  }

  if (!s.write_budget.empty()) {
    if (g_failed) {
      Fail("not writing a budget from a failed run");
    } else if (WriteBudget(s.write_budget, figures)) {
      std::printf("budget written to %s\n", s.write_budget.c_str());
    } else {
      Fail("cannot write " + s.write_budget);
    }
  }
  if (!s.check.empty()) {
    const auto budget = ReadBudget(s.check);
    std::printf("budget check (%s; fails above %.0f %% over):\n", s.check.c_str(),
                (kTolerance - 1) * 100);
    for (const auto& [name, v] : figures) {
      const auto b = budget.find(name);
      if (b == budget.end() || b->second <= 0) {
        Fail("no budget for " + name);
        continue;
      }
      const double ratio = v / b->second;
      std::printf("  %-6s %12s  budget %12s  ratio %.3f  %s\n", name.c_str(), Grouped(v).c_str(),
                  Grouped(b->second).c_str(), ratio, ratio > kTolerance ? "OVER" : "ok");
      if (ratio > kTolerance) Fail(name + " costs more than its budget allows");
    }
  }
  std::printf("cost benchmark: %.0f s\n",
              std::chrono::duration<double>(Clock::now() - t_start).count());
  return g_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--relay-plain") == 0) RunPlainRelay(argv[2]);
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--check" && has_value) {
      s.check = argv[++i];
    } else if (a == "--write-budget" && has_value) {
      s.write_budget = argv[++i];
    } else if (a == "--keep" && has_value) {
      s.keep = argv[++i];
    } else if (a == "--run-length" && has_value) {
      s.run_length = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (a == "--only" && has_value) {
      s.only = argv[++i];
    } else if (a == "--callgrind") {
      s.callgrind = true;
    } else if (a == "--no-native") {
      s.native = false;
    } else {
      std::fprintf(stderr,
                   "usage: cost_bench [--check FILE] [--write-budget FILE] [--keep DIR] "
                   "[--no-native]\n");
      return 2;
    }
  }
  if (s.callgrind) g_tool = "--tool=callgrind --callgrind-out-file=";
  return Main(s);
}
