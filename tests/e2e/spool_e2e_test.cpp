// The timeline's spool with the real stack and the real binary: what the database did not take
// outlives a kill -9 and a stop with the database hung, a spool torn by a power cut is read up
// to the tear, a spool that cannot be written leaves the service running on its memory buffer,
// and a healthy database leaves the spool untouched.

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bus_messages.hpp"
#include "e2e/service_harness.hpp"
#include "e2e/stack.hpp"
#include "support/child_process.hpp"
#include "support/ws_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using e2e::Service;
namespace fs = std::filesystem;

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The log holds every run of the service: waits for the `n`th `text`.
testing::AssertionResult WaitForCount(const fs::path& log, const std::string& text, int n,
                                      std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (CountOf(Service::Read(log), text) >= n) return testing::AssertionSuccess();
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return testing::AssertionFailure() << n << " x '" << text << "' not in the log:\n"
                                     << Service::Read(log);
}

// Asks for the counters (SIGUSR1) until the timeline's part of the line shows `what`.
testing::AssertionResult WaitForStats(Service& svc, const std::string& what,
                                      std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    svc.Signal(SIGUSR1);
    if (Service::WaitForText(svc.log_path(), what, 300ms)) return testing::AssertionSuccess();
  } while (std::chrono::steady_clock::now() < deadline);
  return testing::AssertionFailure() << "no [stats] line with '" << what << "':\n"
                                     << Service::Read(svc.log_path());
}

// The living room thermometer read across the high limit and back: every reading after the
// first is a report, and so an event for the timeline.
class Thermometer {
 public:
  Thermometer(e2e::Stack& stack, testsupport::PlainClient& app) : stack_(stack), app_(app) {}

  // Publishes readings until `reports` more reports came out, and waits for them.
  void Alarms(int reports) {
    const std::string lines = dir_.File("readings.txt");
    {
      std::ofstream out(lines);
      if (first_) out << e2e::Temperature(21.0) << "\n";
      for (int i = 0; i < reports; ++i) {
        high_ = !high_;
        out << e2e::Temperature(high_ ? 31.0 : 21.0) << "\n";
      }
    }
    first_ = false;
    // mosquitto_pub -l publishes one message per input line.
    ASSERT_EQ(testsupport::RunProgram({"sh", "-c",
                                       "mosquitto_pub -h 127.0.0.1 -p " +
                                           std::to_string(stack_.broker.port()) + " -q 1 -t '" +
                                           e2e::kLivingRoomThermometer + "' -l < '" + lines + "'"}),
              0);
    for (int i = 0; i < reports; ++i) {
      ASSERT_TRUE(app_.Next(20s).has_value()) << "report " << i + 1 << " of " << reports;
    }
  }

 private:
  e2e::Stack& stack_;
  testsupport::PlainClient& app_;
  testsupport::TempDir dir_{"ak-e2e-readings"};
  bool first_ = true;
  bool high_ = false;
};

// An RFC 3339 time in UTC as the server writes it, to the nanosecond.
std::chrono::system_clock::time_point ParseTime(const std::string& text) {
  std::tm tm{};
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::chrono::nanoseconds frac{0};
  if (rest != nullptr && *rest == '.') {
    std::string digits;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest) digits += *rest;
    digits.resize(9, '0');
    frac = std::chrono::nanoseconds(std::stoll(digits));
  }
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
}

// The times of the stored events, oldest first, once there are `n` of them (bounded).
std::vector<std::chrono::system_clock::time_point> StoredTimes(e2e::Stack& stack, std::size_t n) {
  std::vector<std::chrono::system_clock::time_point> times;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  do {
    times.clear();
    const Json j = stack.influx.Query(R"(SELECT "value" FROM "alarm")", "timeline");
    if (j.is_object() && j["results"].is_array() && j["results"][0].contains("series")) {
      for (const Json& row : j["results"][0]["series"][0]["values"]) {
        times.push_back(ParseTime(row[0].get<std::string>()));
      }
    }
    if (times.size() >= n) break;
    std::this_thread::sleep_for(100ms);  // the service's own writes, not a guess at them
  } while (std::chrono::steady_clock::now() < deadline);
  return times;
}

struct Running {
  e2e::Stack stack;
  Service svc;
  testsupport::PlainClient app{stack.broker.uri(), "e2e-app"};

  explicit Running(Service::SpoolMount mount = Service::SpoolMount::kPlain) {
    svc.MountSpool(mount);
    svc.WriteConfig(stack.Config());
    Start();
    app.Subscribe(e2e::kCloudBridgeTopic);
  }
  // Each start of the service in this test.
  void Start() {
    svc.Start();
    ASSERT_TRUE(WaitForCount(svc.log_path(), "Amber-Kite started!", ++starts));
  }
  void Kill() {
    svc.Signal(SIGKILL);
    ASSERT_TRUE(svc.WaitExit(10s).has_value());
  }
  void Stop() {
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.WaitExit(15s), 0);
  }
  fs::path spool_file() const { return svc.spool_path() / "timeline.spool"; }

  int starts = 0;
};

// A database outage, then a kill -9 once the spool has the events: the next start stores every
// one of them, once, at the time it happened.
TEST(SpoolE2E, EventsOfAnOutageOutliveAKillAndAreStoredOnceWithTheirTimes) {
  Running r;
  r.stack.influx.Stop();
  Thermometer thermometer(r.stack, r.app);
  const auto from = std::chrono::system_clock::now();
  thermometer.Alarms(200);
  ASSERT_TRUE(WaitForStats(r.svc, " spooled=200 replayed=0 torn=0"));
  const auto to = std::chrono::system_clock::now();  // every event was stamped by now
  r.Kill();
  // One record per append: what an outage costs on flash, per event.
  std::cout << "[ figures  ] spool after 200 alarms: " << fs::file_size(r.spool_file())
            << " bytes\n";

  ASSERT_TRUE(r.stack.influx.Start());
  r.Start();
  const auto times = StoredTimes(r.stack, 200);
  ASSERT_EQ(times.size(), 200u) << Service::Read(r.svc.log_path());
  for (const auto& t : times) {
    EXPECT_TRUE(t >= from && t <= to) << "stored with the time it happened, not the replay's";
  }
  EXPECT_TRUE(Service::WaitForText(
      r.svc.log_path(), "[timeline] 200 events from the spool go to the database first", 1s));
  EXPECT_TRUE(WaitForStats(r.svc, " spooled=0 replayed=200 torn=0"));
  // The spool thread removes the file once the database has the last of them.
  EXPECT_TRUE(ws_test::WaitUntil([&] { return fs::is_empty(r.svc.spool_path()); }, 5s))
      << "the file goes once its events are stored";
  r.Stop();
}

// Stopped while the database hangs: the events the stop could not store, the one held by the
// hung server among them, go to the spool before the process ends, and the next start stores
// them.
TEST(SpoolE2E, EventsHeldByAHungDatabaseAtStopAreStoredAfterTheNextStart) {
  Running r;
  Thermometer thermometer(r.stack, r.app);
  r.stack.influx.Pause();
  thermometer.Alarms(20);
  const auto sent = std::chrono::steady_clock::now();
  r.svc.Signal(SIGTERM);
  ASSERT_EQ(r.svc.WaitExit(10s), 0);
  // The stop pause is 2 s; a write held by the hung server would hold it for 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  const std::string log = Service::Read(r.svc.log_path());
  EXPECT_EQ(CountOf(log, "[timeline] 20 events not stored at stop: the database did not take them"),
            1)
      << log;
  EXPECT_EQ(CountOf(log, "[timeline] 20 events kept in the spool for the next start"), 1) << log;
  // The write it held may now be stored too: the next start sends it again, stored once.
  r.stack.influx.Resume();

  r.Start();
  EXPECT_EQ(StoredTimes(r.stack, 20).size(), 20u) << Service::Read(r.svc.log_path());
  r.Stop();
}

// A power cut in the middle of an append: the next start stores the whole records, counts the
// torn one in a line and runs on.
TEST(SpoolE2E, ASpoolTornByAPowerCutIsStoredUpToTheTear) {
  Running r;
  r.stack.influx.Stop();
  Thermometer thermometer(r.stack, r.app);
  thermometer.Alarms(2);
  ASSERT_TRUE(WaitForStats(r.svc, " spooled=2 "));
  thermometer.Alarms(3);
  ASSERT_TRUE(WaitForStats(r.svc, " spooled=5 "));
  thermometer.Alarms(1);  // appended alone: the last record
  ASSERT_TRUE(WaitForStats(r.svc, " spooled=6 "));
  r.Kill();
  fs::resize_file(r.spool_file(), fs::file_size(r.spool_file()) - 10);

  ASSERT_TRUE(r.stack.influx.Start());
  r.Start();
  EXPECT_EQ(StoredTimes(r.stack, 5).size(), 5u);
  const std::string log = Service::Read(r.svc.log_path());
  const std::string torn = std::string("[timeline] Spool file ") + Service::kSpoolDir +
                           "/timeline.spool torn or corrupt at byte ";
  ASSERT_EQ(CountOf(log, torn), 1) << log;
  EXPECT_NE(log.find(": 1 events dropped\n", log.find(torn)), std::string::npos) << log;
  EXPECT_TRUE(WaitForStats(r.svc, " replayed=5 torn=1"));
  // And it runs on: an alarm is reported.
  r.app.Publish(e2e::SmokeTopic("12_0"), e2e::Smoke());
  EXPECT_EQ(e2e::NextOn(r.app, e2e::kCloudBridgeTopic)["val"]["EventName"], "smoke_detected");
  r.Stop();
  EXPECT_EQ(StoredTimes(r.stack, 6).size(), 6u) << "the new alarm stored after the others";
}

// A spool on a read-only or full file system: one line says so, reports go out, and the events
// wait in memory until the database is back.
TEST(SpoolE2E, ASpoolThatCannotBeWrittenIsSaidOnceAndTheServiceRunsOn) {
  struct Case {
    const char* name;
    Service::SpoolMount mount;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"read-only", Service::SpoolMount::kReadOnly,
       std::string(Service::kSpoolDir) + ": read-only file system"},
      {"full", Service::SpoolMount::kFull,
       std::string("write ") + Service::kSpoolDir + "/timeline.spool: no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r(c.mount);
    r.stack.influx.Stop();
    for (const char* smoke : {"12_0", "13_0"}) {
      r.app.Publish(e2e::SmokeTopic(smoke), e2e::Smoke());
      EXPECT_EQ(e2e::NextOn(r.app, e2e::kCloudBridgeTopic, 5s)["val"]["EventName"],
                "smoke_detected");
    }
    const std::string off = "[timeline] Spool off (" + c.why +
                            "): events the database does not take wait in memory only";
    EXPECT_TRUE(Service::WaitForText(r.svc.log_path(), off, 20s));
    EXPECT_TRUE(
        Service::WaitForText(r.svc.log_path(), "[timeline] Database not taking writes", 20s));
    ASSERT_TRUE(r.stack.influx.Start());
    EXPECT_EQ(StoredTimes(r.stack, 2).size(), 2u) << Service::Read(r.svc.log_path());
    r.Stop();
    EXPECT_EQ(CountOf(Service::Read(r.svc.log_path()), "[timeline] Spool off"), 1);
  }
}

// No flash wear while the database is healthy: through alarms and a stop the spool directory
// is not written at all, not even by a file made and removed.
TEST(SpoolE2E, WithAHealthyDatabaseTheSpoolIsNeverWritten) {
  Running r;
  ASSERT_TRUE(fs::is_directory(r.svc.spool_path())) << "made by the service at start";
  const auto changed = fs::last_write_time(r.svc.spool_path());
  Thermometer thermometer(r.stack, r.app);
  thermometer.Alarms(50);
  EXPECT_EQ(StoredTimes(r.stack, 50).size(), 50u);
  r.Stop();
  EXPECT_TRUE(fs::is_empty(r.svc.spool_path()));
  EXPECT_EQ(fs::last_write_time(r.svc.spool_path()), changed);
  EXPECT_EQ(CountOf(Service::Read(r.svc.log_path()), " spooled=0 replayed=0 torn=0"),
            CountOf(Service::Read(r.svc.log_path()), "[stats] Messages:"));
}

}  // namespace
