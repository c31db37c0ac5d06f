#include "app/routing_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

korakit::KoraMessage Msg(std::string service, std::string type = "evt.x.report") {
  korakit::KoraMessage m;
  m.Service = std::move(service);
  m.Interface = std::move(type);
  return m;
}

kora::ExtendedKoraMsg Bus(std::string service, std::string type = "evt.x.report") {
  kora::ExtendedKoraMsg ext;
  ext.Message = Msg(std::move(service), std::move(type));
  return ext;
}

// The router's queues with the capacities the service uses, an engine and a timeline that
// record what they are called with (the engine reports what `reportFor` says), and a publisher
// that records what it publishes together with what the timeline had been given at that moment.
struct Fixture {
  base::Chan<kora::ExtendedKoraMsg> busIn{64};  // stands in for the transport's main queue
  base::Chan<bool> busWake{1};
  base::Chan<korakit::KoraMessage> timelineOut{16};
  base::Event shutdown;

  base::Chan<korakit::KoraMessage> timelineKora{64};
  base::Chan<tesselkit::model::TesselMsg> timelineTess{64};
  // Runs in the timeline's bus call before it records: lets a test hold the loop there.
  std::function<void()> inTimeline;

  base::Chan<kora::ExtendedKoraMsg> engineBus{64};
  base::Chan<tesselkit::model::TesselMsg> engineTess{64};
  // The report the engine makes for a bus message of that service, if any.
  std::function<std::optional<korakit::KoraMessage>(const kora::ExtendedKoraMsg&)> reportFor;

  struct Published {
    std::string service;
    std::string topic;
    std::size_t timelineHeld;
  };
  std::mutex mu;
  std::vector<Published> published;
  base::Chan<std::string> publishedTopics{16};  // lets a test wait for a publication
  app::Heartbeat heartbeat;
  std::function<bool(const korakit::KoraMessage&)> timelineWants;

  boost::asio::io_context io;
  base::Event ended;  // raised when routing ends
  std::unique_ptr<app::RoutingLoop> routing;
  std::thread loop;

  // Queues a bus message and wakes the loop, as the transport's delivery thread does.
  bool SendBus(kora::ExtendedKoraMsg msg) {
    if (!busIn.try_send(std::move(msg))) return false;
    busWake.try_send(true);
    return true;
  }

  // The loop, not running yet.
  void Build() {
    app::RoutingOptions options;
    options.deliverBus = [this](std::size_t max) {
      std::size_t taken = 0;
      while (taken < max) {
        auto msg = busIn.try_recv();
        if (!msg) break;
        ++taken;
        routing->OnBus(std::move(*msg));
      }
      return taken;
    };
    options.publish = [this](const korakit::KoraMessage& m, std::string_view topic) {
      std::lock_guard lock(mu);
      published.push_back({m.Service, std::string(topic), timelineKora.size()});
      publishedTopics.try_send(std::string(topic));
    };
    options.cloudBridgeTopic = "cloud/topic";
    options.appResponseTopic = "app/topic";
    options.timelineWants = timelineWants;
    options.heartbeat = heartbeat;
    options.onEnd = [this] { EXPECT_TRUE(ended.Set()) << "routing ends once"; };
    routing = std::make_unique<app::RoutingLoop>(
        io, app::RouterQueues{busWake, timelineOut},
        app::EngineCalls{
            [this](kora::ExtendedKoraMsg m) {
              auto report = reportFor ? reportFor(m) : std::nullopt;
              EXPECT_TRUE(engineBus.try_send(std::move(m)));
              if (report) routing->Report(std::move(*report));
            },
            [this](const tesselkit::model::TesselMsg& t) { EXPECT_TRUE(engineTess.try_send(t)); }},
        app::TimelineCalls{[this](korakit::KoraMessage m) {
                             if (inTimeline) inTimeline();
                             EXPECT_TRUE(timelineKora.try_send(std::move(m)));
                           },
                           [this](const tesselkit::model::TesselMsg& t) {
                             EXPECT_TRUE(timelineTess.try_send(t));
                           }},
        std::move(options), shutdown);
  }
  // Builds the routing and runs the loop on a thread of its own until the fixture ends.
  void Start() {
    Build();
    routing->Start();
    loop = std::thread([this] {
      auto idle = boost::asio::make_work_guard(io);
      io.run();
    });
  }
  ~Fixture() {
    shutdown.Set();
    EXPECT_TRUE(ended.WaitFor(5s));
    io.stop();
    if (loop.joinable()) loop.join();
  }
};

TEST(RoutingLoopTest, BusMessageGoesToTheEngineThenTheTimeline) {
  Fixture f;
  f.Start();
  kora::ExtendedKoraMsg ext = Bus("alarm_fire");
  ext.Address = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:12_0";
  ASSERT_TRUE(f.SendBus(ext));

  auto toTimeline = f.timelineKora.recv_for(5s);
  ASSERT_TRUE(toTimeline);
  EXPECT_EQ(toTimeline->Service, "alarm_fire");
  auto toEngine = f.engineBus.try_recv();
  ASSERT_TRUE(toEngine) << "the engine has been called before the timeline got its copy";
  EXPECT_EQ(toEngine->Address, ext.Address) << "the engine gets the whole record";
}

// A report made while the engine handles a message is published on the cloud topic and handed
// to the timeline before the message itself is.
TEST(RoutingLoopTest, ReportIsPublishedThenGoesToTheTimelineBeforeItsMessage) {
  Fixture f;
  f.reportFor = [](const kora::ExtendedKoraMsg& m) -> std::optional<korakit::KoraMessage> {
    if (m.Message.Service != "alarm_fire") return std::nullopt;
    return Msg("amber_kite", "evt.notification.report");
  };
  f.Start();
  ASSERT_TRUE(f.SendBus(Bus("alarm_fire")));
  auto first = f.timelineKora.recv_for(5s);
  auto second = f.timelineKora.recv_for(5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Service, "amber_kite");
  EXPECT_EQ(second->Service, "alarm_fire");
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_EQ(f.published[0].topic, "cloud/topic");
  EXPECT_EQ(f.published[0].timelineHeld, 0u) << "published before the timeline got it";
}

TEST(RoutingLoopTest, TimelineGetsOnlyWhatItActsOn) {
  Fixture f;
  f.timelineWants = [](const korakit::KoraMessage& m) { return m.Service == "slate_kite"; };
  f.Start();
  ASSERT_TRUE(f.SendBus(Bus("zigbee")));
  ASSERT_TRUE(f.SendBus(Bus("slate_kite", "cmd.timeline.get")));
  auto toTimeline = f.timelineKora.recv_for(5s);
  ASSERT_TRUE(toTimeline);
  EXPECT_EQ(toTimeline->Service, "slate_kite");
  EXPECT_EQ(f.engineBus.try_recv()->Message.Service, "zigbee") << "the engine gets everything";
  EXPECT_EQ(f.engineBus.try_recv()->Message.Service, "slate_kite");
}

TEST(RoutingLoopTest, TimelineAnswerIsOnlyPublishedOnTheAppTopic) {
  Fixture f;
  f.Start();
  ASSERT_TRUE(f.timelineOut.try_send(Msg("slate_kite", "evt.timeline.report")));
  auto topic = f.publishedTopics.recv_for(5s);
  ASSERT_TRUE(topic);
  EXPECT_EQ(*topic, "app/topic");
  // A later bus message proves the answer has been fully handled: items are taken one at a time.
  ASSERT_TRUE(f.SendBus(Bus("marker")));
  auto toTimeline = f.timelineKora.recv_for(5s);
  ASSERT_TRUE(toTimeline);
  EXPECT_EQ(toTimeline->Service, "marker") << "the answer itself went nowhere else";
  EXPECT_EQ(f.engineBus.try_recv()->Message.Service, "marker");
  EXPECT_FALSE(f.engineBus.try_recv());
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_EQ(f.published[0].service, "slate_kite");
  EXPECT_EQ(f.published[0].topic, "app/topic");
}

TEST(RoutingLoopTest, HubCoreMessageGoesToTheEngineThenTheTimeline) {
  Fixture f;
  f.Start();
  tesselkit::model::TesselMsg t;
  t.Msg.Type = "notify";
  t.Msg.Data.Component = "device";
  // The hub core client's handler, on the loop.
  boost::asio::post(f.io, [&f, t] { f.routing->OnTess(t); });
  auto toTimeline = f.timelineTess.recv_for(5s);
  ASSERT_TRUE(toTimeline);
  auto toEngine = f.engineTess.try_recv();
  ASSERT_TRUE(toEngine);
  EXPECT_EQ(*toEngine, t);
  EXPECT_EQ(*toTimeline, t);
}

// A report made on the loop outside any input (the offline delay's expiry) is published, then
// given to the timeline.
TEST(RoutingLoopTest, AReportMadeOnTheLoopIsPublishedThenRecorded) {
  Fixture f;
  f.Start();
  boost::asio::post(f.io,
                    [&f] { f.routing->Report(Msg("amber_kite", "evt.notification.report")); });
  auto report = f.timelineKora.recv_for(5s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Service, "amber_kite");
  EXPECT_EQ(f.publishedTopics.recv_for(5s), "cloud/topic");
}

TEST(RoutingLoopTest, AfterTheShutdownSignalNothingMoreIsTakenIn) {
  Fixture f;
  f.Start();
  ASSERT_TRUE(f.SendBus(Bus("first")));
  ASSERT_TRUE(f.timelineKora.recv_for(5s));
  f.shutdown.Set();
  ASSERT_TRUE(f.ended.WaitFor(5s));
  ASSERT_TRUE(f.SendBus(Bus("second")));
  boost::asio::post(f.io, [&f] { f.routing->OnTess(tesselkit::model::TesselMsg{}); });
  // A posted task runs after whatever the wake-ups above could have scheduled.
  base::Event ran;
  boost::asio::post(f.io, [&ran] { ran.Set(); });
  ASSERT_TRUE(ran.WaitFor(5s));
  EXPECT_EQ(f.engineBus.size(), 1u) << "the second message never reached the engine";
  EXPECT_EQ(f.engineTess.size(), 0u);
  EXPECT_EQ(f.timelineKora.size(), 0u);
}

// A fault in the engine leaves the loop, so that the guard around it can end the process.
TEST(RoutingLoopTest, AnEngineFaultIsRaisedOutOfTheLoop) {
  Fixture f;
  f.reportFor = [](const kora::ExtendedKoraMsg&) -> std::optional<korakit::KoraMessage> {
    throw std::runtime_error("boom");
  };
  f.Build();
  f.routing->Start();
  ASSERT_TRUE(f.SendBus(Bus("alarm_fire")));
  EXPECT_THROW(f.io.run(), std::runtime_error);
  EXPECT_TRUE(f.ended.IsSet()) << "what the loop fed is stopped before the fault goes on";
}

}  // namespace

TEST(RoutingLoopTest, HeartbeatGoesOnWhileTheLoopMovesAndStopsWhileAHandlerHangs) {
  Fixture f;
  base::Chan<int> beats{100000};
  base::Event release;
  base::Event held;
  f.heartbeat = {10ms, [&beats] { beats.try_send(1); }};
  f.inTimeline = [&] {
    held.Set();
    release.WaitFor(10s);
  };
  f.Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(beats.recv_for(5s)) << "an idle loop still beats";

  // A handler that does not return holds the loop: the message goes to the engine, then the
  // timeline's call hangs.
  ASSERT_TRUE(f.SendBus(Bus("alarm_fire")));
  ASSERT_TRUE(held.WaitFor(5s));
  while (beats.try_recv()) {
  }
  EXPECT_FALSE(beats.recv_for(300ms)) << "no beat while the message path is held up";

  release.Set();
  EXPECT_EQ(f.timelineKora.recv_for(5s)->Service, "alarm_fire");
  EXPECT_TRUE(beats.recv_for(5s)) << "beats come back once the path moves again";
}
