// Hub connectivity: an offline report waits out the delay (60 s here, in simulated time) and an
// online report follows only a sent offline report.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "unit/notification/analysis_support.hpp"

namespace notification_test::offline_delay_test {
namespace {

using logging::Level;
using namespace std::chrono_literals;

using Queue = base::Chan<korakit::KoraMessage>;

// The offline delay on its own, as the engine drives it: each hub event analysed to its name,
// its report built over the sample house into `queue_`. The test thread is the engine's loop:
// a delay that ran out in simulated time runs when the test runs the loop.
class HysteresisTest : public testing::Test {
 protected:
  explicit HysteresisTest(std::int32_t delay = 60) : delay_(delay, clock_, loop_) {
    LoadSampleHouse(hub_);
  }

  // Runs what is due on the loop.
  void RunLoop() {
    loop_.restart();
    loop_.poll();
  }

  void Send(bool connected) {
    kora::ExtendedKoraMsg msg = Analysed("clbridge", connected ? "hub_online" : "hub_offline");
    // As the engine does: the device is resolved at once, the report built when it is due.
    notification::ResolvedDevice device = notification::ResolveDevice(hub_.client(), msg);
    delay_.onlineOfflineHysteresis(
        msg.AlarmName, [this, msg, device] { return reports_.sendNotification(msg, device); });
  }

  // The next report, once the loop has run what is due.
  std::string NextReport() {
    RunLoop();
    auto report = queue_->try_recv();
    if (!report) return "<none>";
    return std::get<StrMap>(report->Value).at("EventName");
  }
  bool NothingReported() {
    RunLoop();
    return !queue_->try_recv().has_value();
  }

  LogCapture log_;
  HubCache hub_;
  testsupport::ManualClock clock_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>(16);
  notification::ReportBuilder reports_{
      hub_.client(), [queue = queue_](korakit::KoraMessage r) { queue->try_send(std::move(r)); }};
  boost::asio::io_context loop_;
  // Last: its delay reports through the members above.
  notification::OfflineDelay delay_;
};

TEST_F(HysteresisTest, ShortDropIsNotReported) {
  Send(false);
  ASSERT_EQ(clock_.TimersArmed(), 1u);
  clock_.Advance(10s);
  Send(true);  // cancels the delay
  EXPECT_TRUE(NothingReported());
  ExpectLines(log_, {{Level::kInfo, "HubOffline evt timer=false online=true"},
                     {Level::kInfo, "HubOnline evt timer=true online=true"},
                     {Level::kInfo, "<HubOfflineTimer> Offline timer stopped"}});
  EXPECT_FALSE(delay_.Started());
  EXPECT_TRUE(delay_.Online());

  // Long after, the cancelled delay stays silent, and a new drop starts a new delay.
  clock_.Advance(10min);
  EXPECT_TRUE(NothingReported());
  Send(false);
  ASSERT_EQ(clock_.TimersArmed(), 2u);
  clock_.Advance(60s);
  EXPECT_EQ(NextReport(), "hub_offline");
}

TEST_F(HysteresisTest, LongDropIsReportedThenItsEnd) {
  Send(false);
  ASSERT_EQ(clock_.TimersArmed(), 1u);
  clock_.Advance(60s);
  EXPECT_EQ(NextReport(), "hub_offline");
  EXPECT_FALSE(delay_.Online());
  EXPECT_FALSE(delay_.Started());

  clock_.Advance(10s);
  log_.Clear();
  Send(true);
  EXPECT_EQ(NextReport(), "hub_online");
  EXPECT_TRUE(delay_.Online());
  ExpectLines(log_, {{Level::kInfo, "HubOnline evt timer=false online=false"},
                     {Level::kInfo, "<HubOfflineTimer> Send online evt"}});
  EXPECT_TRUE(NothingReported());
}

TEST_F(HysteresisTest, SecondOfflineNeitherRestartsNorRepeats) {
  Send(false);
  ASSERT_EQ(clock_.TimersArmed(), 1u);
  clock_.Advance(30s);
  Send(false);
  clock_.Advance(30s);  // 60 s after the first
  EXPECT_EQ(NextReport(), "hub_offline");
  EXPECT_EQ(clock_.TimersArmed(), 1u);

  Send(false);  // already offline
  clock_.Advance(10min);
  delay_.Stop();
  EXPECT_TRUE(NothingReported());
  EXPECT_EQ(clock_.TimersArmed(), 1u);
  ExpectLines(log_, {{Level::kInfo, "HubOffline evt timer=false online=true"},
                     {Level::kInfo, "HubOffline evt timer=true online=true"},
                     {Level::kInfo, "<HubOfflineTimer> Send offline evt"},
                     {Level::kInfo, "HubOffline evt timer=false online=false"}});
}

TEST_F(HysteresisTest, OnlineAtStartUpIsNotReported) {
  Send(true);
  EXPECT_TRUE(NothingReported());
  ExpectLines(log_, {{Level::kInfo, "HubOnline evt timer=false online=true"},
                     {Level::kInfo, "<HubOfflineTimer> Unexpected online event"}});
}

// The engine hands the hub's connectivity reports to its delay, and takes the delay down with it.
class EngineDelayTest : public testing::Test {
 protected:
  EngineDelayTest() {
    LoadSampleHouse(hub_);
    queue_ = engine_->CollectReports();
  }

  void Send(bool connected) {
    engine_->processInboundMsg(
        BusMsg("clbridge", "evt.cloud.report", connected ? "connected" : "disconnected"));
  }
  bool NothingReported() {
    engine_->RunLoop();
    return !queue_->try_recv().has_value();
  }

  LogCapture log_;
  HubCache hub_;
  testsupport::ManualClock clock_;
  std::unique_ptr<TestEngine> engine_ = NewEngine(hub_, clock_);
  TestEngine::Reports queue_;
};

TEST_F(EngineDelayTest, StoppingTheEngineCancelsTheDelay) {
  Send(false);
  ASSERT_EQ(clock_.TimersArmed(), 1u);
  engine_->StopOfflineDelay();
  clock_.Advance(10min);
  EXPECT_TRUE(NothingReported());
  ExpectLines(log_, {{Level::kInfo, "HubOffline evt timer=false online=true"},
                     {Level::kInfo, "<HubOfflineTimer> Offline timer stopped"}});
}

TEST_F(EngineDelayTest, DestroyingTheEngineCancelsTheDelay) {
  Send(false);
  ASSERT_EQ(clock_.TimersArmed(), 1u);
  engine_.reset();
  clock_.Advance(10min);
  EXPECT_FALSE(queue_->try_recv().has_value());
  ExpectLines(log_, {{Level::kInfo, "<HubOfflineTimer> Offline timer stopped"}});
}

TEST_F(EngineDelayTest, ReportsTheEndOfALongDrop) {
  Send(false);
  ASSERT_EQ(clock_.TimersArmed(), 1u);
  clock_.Advance(60s);
  engine_->RunLoop();
  auto offline = queue_->try_recv();
  ASSERT_TRUE(offline);
  EXPECT_EQ(std::get<StrMap>(offline->Value).at("EventName"), "hub_offline");
  Send(true);
  auto online = queue_->try_recv();
  ASSERT_TRUE(online);
  // The hub speaks for itself: no device in either report.
  EXPECT_EQ(std::get<StrMap>(online->Value).at("EventName"), "hub_online");
  EXPECT_EQ(std::get<StrMap>(online->Value).at("DeviceId"), "");
  EXPECT_EQ(std::get<StrMap>(offline->Value).at("DeviceId"), "");
}

// The delay ran out and its expiry waits on the loop behind other work, as it may in the
// service.
class ExpiryOnTheEngineThreadTest : public HysteresisTest {
 protected:
  // Runs the delay out; its expiry is queued on the loop, not run yet. Calling the result runs
  // the loop.
  std::function<void()> ExpiredDelay() {
    EXPECT_EQ(clock_.TimersArmed(), 1u);
    clock_.Advance(60s);
    return [this] { RunLoop(); };
  }
};

// The delay runs out while "hub_online" is already on its way: the online message taken first
// cancels the expiry, so no offline report can follow it.
TEST_F(ExpiryOnTheEngineThreadTest, OnlineTakenBeforeTheExpiryCancelsIt) {
  Send(false);
  auto expiry = ExpiredDelay();
  EXPECT_FALSE(queue_->try_recv().has_value());
  Send(true);
  expiry();
  EXPECT_TRUE(NothingReported());
  EXPECT_TRUE(delay_.Online());
  EXPECT_FALSE(delay_.Started());
  ExpectLines(log_, {{Level::kInfo, "HubOffline evt timer=false online=true"},
                     {Level::kInfo, "HubOnline evt timer=true online=true"},
                     {Level::kInfo, "<HubOfflineTimer> Offline timer stopped"}});
}

TEST_F(ExpiryOnTheEngineThreadTest, ExpiryTakenBeforeOnlineReportsBothInOrder) {
  Send(false);
  ExpiredDelay()();
  Send(true);
  EXPECT_EQ(NextReport(), "hub_offline");
  EXPECT_EQ(NextReport(), "hub_online");
  EXPECT_TRUE(NothingReported());
}

class NoDelayTest : public HysteresisTest {
 protected:
  NoDelayTest() : HysteresisTest(0) {}
};

TEST_F(NoDelayTest, OfflineIsReportedAtOnce) {
  Send(false);
  EXPECT_EQ(NextReport(), "hub_offline");
  EXPECT_EQ(clock_.TimersArmed(), 0u);
  Send(true);
  EXPECT_EQ(NextReport(), "hub_online");
}

}  // namespace
}  // namespace notification_test::offline_delay_test
