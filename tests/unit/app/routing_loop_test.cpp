#include "app/routing_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/event.hpp"
#include "support/kora_messages.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::BusMessage;
using Calls = std::vector<std::string>;

// A bus message as the bus client hands it to the loop, with nothing else known about it.
kora::ExtendedKoraMsg Delivered(std::string service, std::string type = "evt.x.report") {
  kora::ExtendedKoraMsg ext;
  ext.Message = BusMessage(std::move(service), std::move(type));
  return ext;
}

// The loop's inputs with the capacities the service uses, an engine and a timeline that record
// what they are called with (the engine reports what `reportFor` says), and a publisher that
// records what it publishes together with what the timeline had been given at that moment. The
// test thread runs the loop, as the service's one loop thread does: a test feeds the inputs,
// then runs what is due.
struct Fixture {
  base::Chan<kora::ExtendedKoraMsg> busIn{64};  // stands in for the transport's main queue

  std::vector<korakit::KoraMessage> timelineKora;
  std::vector<tesselkit::model::TesselMsg> timelineTess;
  // Runs in the timeline's bus call before it records: lets a test hold the loop there.
  std::function<void()> inTimeline;

  std::vector<kora::ExtendedKoraMsg> engineBus;
  std::vector<tesselkit::model::TesselMsg> engineTess;
  // The report the engine makes for a bus message of that service, if any.
  std::function<std::optional<korakit::KoraMessage>(const kora::ExtendedKoraMsg&)> reportFor;

  // Every call of the engine, the timeline and the publisher, in the order made.
  Calls calls;
  struct Published {
    std::string service;
    std::string topic;
    std::size_t timelineHeld;
  };
  std::vector<Published> published;
  app::Heartbeat heartbeat;
  std::function<bool(const korakit::KoraMessage&)> timelineWants;

  // The parts the loop calls, each recording into the fixture.
  struct Engine {
    Fixture& f;
    void processInboundMsg(kora::ExtendedKoraMsg m) {
      f.calls.push_back("engine " + m.Message.Service);
      auto report = f.reportFor ? f.reportFor(m) : std::nullopt;
      f.engineBus.push_back(std::move(m));
      if (report) f.routing->Report(std::move(*report));
    }
    void processTessMsg(const tesselkit::model::TesselMsg& t) {
      f.calls.push_back("engine " + t.Msg.Type);
      f.engineTess.push_back(t);
    }
  };
  struct Timeline {
    Fixture& f;
    bool ActsOn(const korakit::KoraMessage& m) const {
      return !f.timelineWants || f.timelineWants(m);
    }
    void processKoraMessage(korakit::KoraMessage m) {
      if (f.inTimeline) f.inTimeline();
      f.calls.push_back("timeline " + m.Service);
      f.timelineKora.push_back(std::move(m));
    }
    void processTessMessage(const tesselkit::model::TesselMsg& t) {
      f.calls.push_back("timeline " + t.Msg.Type);
      f.timelineTess.push_back(t);
    }
  };
  struct Bus {
    Fixture& f;
    std::size_t DeliverPending(std::size_t max) {
      std::size_t taken = 0;
      while (taken < max) {
        auto msg = f.busIn.try_recv();
        if (!msg) break;
        ++taken;
        f.routing->OnBus(std::move(*msg));
      }
      return taken;
    }
    void Publish(const korakit::KoraMessage& m, const korakit::PublishTopic& topic) {
      f.calls.push_back("publish " + topic.text());
      f.published.push_back({m.Service, topic.text(), f.timelineKora.size()});
    }
  };
  Engine engine{*this};
  Timeline timeline{*this};
  Bus bus{*this};

  boost::asio::io_context io;
  base::Event ended;  // raised when routing ends
  std::unique_ptr<app::RoutingLoop<Engine, Timeline, Bus>> routing;

  // Queues a bus message and wakes the loop, as the transport's delivery thread does.
  bool SendBus(kora::ExtendedKoraMsg msg) {
    if (!busIn.try_send(std::move(msg))) return false;
    routing->BusWaiting();
    return true;
  }

  // Runs what is ready on the loop, and what that makes ready, until nothing is.
  void Poll() {
    io.restart();
    io.poll();
  }

  // Runs the loop, timers included, until `done` holds; false when it does not within 5 s.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      io.run_for(10ms);
    }
    return true;
  }

  // The loop, not running yet.
  void Build() {
    app::RoutingOptions options;
    options.cloudBridgeTopic = korakit::PublishTopic("cloud/topic");
    options.appResponseTopic = korakit::PublishTopic("app/topic");
    options.heartbeat = heartbeat;
    options.onEnd = [this] { EXPECT_TRUE(ended.Set()) << "routing ends once"; };
    routing = std::make_unique<app::RoutingLoop<Engine, Timeline, Bus>>(io, engine, timeline, bus,
                                                                        std::move(options));
  }
  // Builds the routing and starts it on the loop, which runs when the test runs it.
  void Start() {
    Build();
    routing->Start();
  }
  ~Fixture() {
    if (routing) routing->Stop();
    Poll();
    EXPECT_TRUE(ended.IsSet());
  }
};

TEST(RoutingLoopTest, BusMessageGoesToTheEngineThenTheTimeline) {
  Fixture f;
  f.Start();
  kora::ExtendedKoraMsg ext = Delivered("alarm_fire");
  ext.Address = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:12_0";
  ASSERT_TRUE(f.SendBus(ext));
  f.Poll();

  ASSERT_EQ(f.timelineKora.size(), 1u);
  EXPECT_EQ(f.timelineKora[0].Service, "alarm_fire");
  ASSERT_EQ(f.engineBus.size(), 1u);
  EXPECT_EQ(f.calls, (Calls{"engine alarm_fire", "timeline alarm_fire"}))
      << "the engine has been called before the timeline got its copy";
  EXPECT_EQ(f.engineBus[0].Address, ext.Address) << "the engine gets the whole record";
}

// A report made while the engine handles a message is published on the cloud topic and handed
// to the timeline before the message itself is.
TEST(RoutingLoopTest, ReportIsPublishedThenGoesToTheTimelineBeforeItsMessage) {
  Fixture f;
  f.reportFor = [](const kora::ExtendedKoraMsg& m) -> std::optional<korakit::KoraMessage> {
    if (m.Message.Service != "alarm_fire") return std::nullopt;
    return BusMessage("amber_kite", "evt.notification.report");
  };
  f.Start();
  ASSERT_TRUE(f.SendBus(Delivered("alarm_fire")));
  f.Poll();
  ASSERT_EQ(f.timelineKora.size(), 2u);
  EXPECT_EQ(f.timelineKora[0].Service, "amber_kite");
  EXPECT_EQ(f.timelineKora[1].Service, "alarm_fire");
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_EQ(f.published[0].topic, "cloud/topic");
  EXPECT_EQ(f.published[0].timelineHeld, 0u) << "published before the timeline got it";
}

TEST(RoutingLoopTest, TimelineGetsOnlyWhatItActsOn) {
  Fixture f;
  f.timelineWants = [](const korakit::KoraMessage& m) { return m.Service == "slate_kite"; };
  f.Start();
  ASSERT_TRUE(f.SendBus(Delivered("zigbee")));
  ASSERT_TRUE(f.SendBus(Delivered("slate_kite", "cmd.timeline.get")));
  f.Poll();
  ASSERT_EQ(f.timelineKora.size(), 1u);
  EXPECT_EQ(f.timelineKora[0].Service, "slate_kite");
  ASSERT_EQ(f.engineBus.size(), 2u);
  EXPECT_EQ(f.engineBus[0].Message.Service, "zigbee") << "the engine gets everything";
  EXPECT_EQ(f.engineBus[1].Message.Service, "slate_kite");
}

TEST(RoutingLoopTest, TimelineAnswerIsOnlyPublishedOnTheAppTopic) {
  Fixture f;
  f.Start();
  f.routing->Answer(BusMessage("slate_kite", "evt.timeline.report"));
  f.Poll();
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_EQ(f.published[0].topic, "app/topic");
  // A later bus message goes its whole way while the answer went nowhere else.
  ASSERT_TRUE(f.SendBus(Delivered("marker")));
  f.Poll();
  ASSERT_EQ(f.timelineKora.size(), 1u);
  EXPECT_EQ(f.timelineKora[0].Service, "marker") << "the answer itself went nowhere else";
  ASSERT_EQ(f.engineBus.size(), 1u);
  EXPECT_EQ(f.engineBus[0].Message.Service, "marker");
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
  f.Poll();
  ASSERT_EQ(f.timelineTess.size(), 1u);
  ASSERT_EQ(f.engineTess.size(), 1u);
  EXPECT_EQ(f.calls, (Calls{"engine notify", "timeline notify"}));
  EXPECT_EQ(f.engineTess[0], t);
  EXPECT_EQ(f.timelineTess[0], t);
}

// A report made on the loop outside any input (the offline delay's expiry) is published, then
// given to the timeline.
TEST(RoutingLoopTest, AReportMadeOnTheLoopIsPublishedThenRecorded) {
  Fixture f;
  f.Start();
  boost::asio::post(
      f.io, [&f] { f.routing->Report(BusMessage("amber_kite", "evt.notification.report")); });
  f.Poll();
  ASSERT_EQ(f.timelineKora.size(), 1u);
  EXPECT_EQ(f.timelineKora[0].Service, "amber_kite");
  EXPECT_EQ(f.calls, (Calls{"publish cloud/topic", "timeline amber_kite"}));
}

TEST(RoutingLoopTest, AfterTheStopNothingMoreIsTakenIn) {
  Fixture f;
  f.Start();
  ASSERT_TRUE(f.SendBus(Delivered("first")));
  f.Poll();
  ASSERT_EQ(f.timelineKora.size(), 1u);
  f.routing->Stop();
  f.Poll();
  ASSERT_TRUE(f.ended.IsSet());
  ASSERT_TRUE(f.SendBus(Delivered("second")));
  boost::asio::post(f.io, [&f] { f.routing->OnTess(tesselkit::model::TesselMsg{}); });
  // A posted task runs after whatever the wake-ups above could have scheduled.
  bool ran = false;
  boost::asio::post(f.io, [&ran] { ran = true; });
  f.Poll();
  ASSERT_TRUE(ran);
  EXPECT_EQ(f.engineBus.size(), 1u) << "the second message never reached the engine";
  EXPECT_EQ(f.engineTess.size(), 0u);
  EXPECT_EQ(f.timelineKora.size(), 1u) << "the timeline got the first message only";
}

// A stop that reaches the loop before the start does (a signal while the bus connects) means
// routing never starts: what waits is not taken in, and what it feeds is stopped all the same.
TEST(RoutingLoopTest, AStopBeforeTheStartHasRunKeepsRoutingFromStarting) {
  Fixture f;
  f.Build();
  f.routing->Start();
  f.routing->Stop();
  ASSERT_TRUE(f.ended.IsSet());
  ASSERT_TRUE(f.SendBus(Delivered("first")));
  f.Poll();
  EXPECT_TRUE(f.engineBus.empty());
  EXPECT_TRUE(f.timelineKora.empty());
}

// A fault in the engine leaves the loop, so that the guard around it can end the process.
TEST(RoutingLoopTest, AnEngineFaultIsRaisedOutOfTheLoop) {
  Fixture f;
  f.reportFor = [](const kora::ExtendedKoraMsg&) -> std::optional<korakit::KoraMessage> {
    throw std::runtime_error("boom");
  };
  f.Start();
  ASSERT_TRUE(f.SendBus(Delivered("alarm_fire")));
  EXPECT_THROW(f.io.run(), std::runtime_error);
  EXPECT_TRUE(f.ended.IsSet()) << "what the loop fed is stopped before the fault goes on";
}

TEST(RoutingLoopTest, HeartbeatGoesOnWhileTheLoopMovesAndStopsWhileAHandlerHangs) {
  Fixture f;
  // Counted from whatever thread beats: the loop's is the only one that may.
  std::atomic<int> beats{0};
  int beatsWhenHeld = -1;
  int beatsWhenReleased = -1;
  f.heartbeat = {10ms, [&beats] { ++beats; }};
  // A handler that does not return for thirty periods holds the loop: the message goes to the
  // engine, then the timeline's call hangs.
  f.inTimeline = [&] {
    beatsWhenHeld = beats;
    std::this_thread::sleep_for(300ms);
    beatsWhenReleased = beats;
  };
  f.Start();
  ASSERT_TRUE(f.RunUntil([&] { return beats >= 3; })) << "an idle loop still beats";

  ASSERT_TRUE(f.SendBus(Delivered("alarm_fire")));
  ASSERT_TRUE(f.RunUntil([&] { return !f.timelineKora.empty(); }));
  EXPECT_EQ(beatsWhenReleased, beatsWhenHeld) << "no beat while the message path is held up";
  EXPECT_EQ(f.timelineKora[0].Service, "alarm_fire");
  const int released = beats;
  EXPECT_TRUE(f.RunUntil([&] { return beats > released; }))
      << "beats come back once the path moves again";
}

}  // namespace
