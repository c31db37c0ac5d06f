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

namespace notification_test {
namespace {

using logging::Level;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // no wait below should come anywhere near this

class HysteresisTest : public testing::Test {
 protected:
  explicit HysteresisTest(std::int32_t delay = 60, notification::ConnTimer::Post post = {})
      : engine_(NewEngine(hub_, clock_, delay, {}, std::move(post))) {
    LoadSampleHouse(hub_);
    queue_ = engine_->CollectReports();
  }

  static kora::ExtendedKoraMsg Cloud(bool connected) {
    return BusMsg("clbridge", "evt.cloud.report", connected ? "connected" : "disconnected");
  }
  void Send(bool connected) { engine_->processInboundMsg(Cloud(connected)); }

  // The next report, waiting for the delay thread to deliver it.
  std::string NextReport() {
    auto report = queue_->recv_for(kBound);
    if (!report) return "<none>";
    return std::get<StrMap>(report->Value).at("EventName");
  }
  // Whatever was reported up to now; call only when no delay thread can still be sending.
  bool NothingReported() { return !queue_->try_recv().has_value(); }

  LogCapture log_;
  HubCache hub_;
  testsupport::ManualClock clock_;
  std::unique_ptr<ScriptedNotification> engine_;
  ScriptedNotification::Reports queue_;
};

TEST_F(HysteresisTest, ShortDropIsNotReported) {
  Send(false);
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  clock_.Advance(10s);
  Send(true);  // cancels the delay and waits for its thread
  EXPECT_TRUE(NothingReported());
  ExpectLines(log_, {{Level::kInfo, "HubOffline evt timer=false online=true"},
                     {Level::kInfo, "HubOnline evt timer=true online=true"},
                     {Level::kInfo, "<HubOfflineTimer> Offline timer stopped"}});
  EXPECT_FALSE(engine_->ConnStatus.Started());
  EXPECT_TRUE(engine_->ConnStatus.Online());

  // Long after, the cancelled delay stays silent, and a new drop starts a new delay.
  clock_.Advance(10min);
  EXPECT_TRUE(NothingReported());
  Send(false);
  ASSERT_TRUE(clock_.WaitForSleeps(2));
  clock_.Advance(60s);
  EXPECT_EQ(NextReport(), "hub_offline");
}

TEST_F(HysteresisTest, LongDropIsReportedThenItsEnd) {
  Send(false);
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  clock_.Advance(60s);
  EXPECT_EQ(NextReport(), "hub_offline");
  EXPECT_FALSE(engine_->ConnStatus.Online());
  EXPECT_FALSE(engine_->ConnStatus.Started());

  clock_.Advance(10s);
  log_.Clear();
  Send(true);
  EXPECT_EQ(NextReport(), "hub_online");
  EXPECT_TRUE(engine_->ConnStatus.Online());
  ExpectLines(log_, {{Level::kInfo, "HubOnline evt timer=false online=false"},
                     {Level::kInfo, "<HubOfflineTimer> Send online evt"}});
  EXPECT_TRUE(NothingReported());
}

TEST_F(HysteresisTest, SecondOfflineNeitherRestartsNorRepeats) {
  Send(false);
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  clock_.Advance(30s);
  Send(false);
  clock_.Advance(30s);  // 60 s after the first
  EXPECT_EQ(NextReport(), "hub_offline");
  EXPECT_EQ(clock_.Sleeps(), 1u);

  Send(false);  // already offline
  clock_.Advance(10min);
  engine_->ConnStatus.StopTimer();  // waits for any delay thread
  EXPECT_TRUE(NothingReported());
  EXPECT_EQ(clock_.Sleeps(), 1u);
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

TEST_F(HysteresisTest, StoppingTheEngineCancelsTheDelay) {
  Send(false);
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  engine_->StopOfflineDelay();
  clock_.Advance(10min);
  EXPECT_TRUE(NothingReported());
  ExpectLines(log_, {{Level::kInfo, "HubOffline evt timer=false online=true"},
                     {Level::kInfo, "<HubOfflineTimer> Offline timer stopped"}});
}

TEST_F(HysteresisTest, DestroyingTheEngineCancelsTheDelay) {
  Send(false);
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  engine_.reset();
  clock_.Advance(10min);
  EXPECT_TRUE(NothingReported());
  ExpectLines(log_, {{Level::kInfo, "<HubOfflineTimer> Offline timer stopped"}});
}

// The engine's thread takes the expired delay as posted work, as the router runs it.
class ExpiryOnTheEngineThreadTest : public HysteresisTest {
 protected:
  using Tasks = base::Chan<std::function<void()>>;
  ExpiryOnTheEngineThreadTest() : ExpiryOnTheEngineThreadTest(std::make_shared<Tasks>(4)) {}
  explicit ExpiryOnTheEngineThreadTest(std::shared_ptr<Tasks> tasks)
      : HysteresisTest(60, [tasks](std::function<void()> t) { tasks->try_send(std::move(t)); }),
        tasks_(std::move(tasks)) {}

  // The expiry the delay thread posted once the delay ran out; it has not run yet.
  std::function<void()> ExpiredDelay() {
    EXPECT_TRUE(clock_.WaitForSleeps(1));
    clock_.Advance(60s);
    auto expiry = tasks_->recv_for(kBound);
    return expiry ? *expiry : [] {};
  }

  std::shared_ptr<Tasks> tasks_;
};

// The delay runs out while "hub_online" is already on its way: the online message taken first
// cancels the expiry, so no offline report can follow it.
TEST_F(ExpiryOnTheEngineThreadTest, OnlineTakenBeforeTheExpiryCancelsIt) {
  Send(false);
  auto expiry = ExpiredDelay();
  EXPECT_TRUE(NothingReported());
  Send(true);
  expiry();
  EXPECT_TRUE(NothingReported());
  EXPECT_TRUE(engine_->ConnStatus.Online());
  EXPECT_FALSE(engine_->ConnStatus.Started());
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
  EXPECT_EQ(clock_.Sleeps(), 0u);
  Send(true);
  EXPECT_EQ(NextReport(), "hub_online");
}

}  // namespace
}  // namespace notification_test
