#include "app/routing_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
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

// The router's queues with the capacities the service uses, and a publisher that records what
// it publishes together with what the timeline had been handed at that moment.
struct Fixture {
  base::Chan<kora::ExtendedKoraMsg> busIn{16};
  base::Chan<tesselkit::model::TesselMsg> tessIn{10};
  base::Chan<korakit::KoraMessage> notificationOut{16};
  base::Chan<korakit::KoraMessage> timelineOut{16};
  base::Chan<kora::ExtendedKoraMsg> notificationBus{1};
  base::Chan<tesselkit::model::TesselMsg> notificationTess{16};
  base::Chan<korakit::KoraMessage> timelineKora{1};
  base::Chan<tesselkit::model::TesselMsg> timelineTess{16};
  base::Event shutdown;

  struct Published {
    std::string service;
    std::string topic;
    std::size_t timelineHeld;
  };
  std::mutex mu;
  std::vector<Published> published;
  base::Chan<std::string> publishedTopics{16};  // lets a test wait for a publication
  app::Heartbeat heartbeat;

  std::thread loop;

  void Start() {
    loop = std::thread([this] {
      app::RouterQueues q{busIn,           tessIn,           notificationOut, timelineOut,
                          notificationBus, notificationTess, timelineKora,    timelineTess};
      app::RouteMessages(
          q,
          [this](const korakit::KoraMessage& m, std::string_view topic) {
            std::lock_guard lock(mu);
            published.push_back({m.Service, std::string(topic), timelineKora.size()});
            publishedTopics.try_send(std::string(topic));
          },
          "cloud/topic", "app/topic", shutdown, heartbeat);
    });
  }
  ~Fixture() {
    shutdown.Set();
    if (loop.joinable()) loop.join();
  }
};

TEST(RoutingLoopTest, BusMessageGoesToTheEngineBeforeTheTimeline) {
  Fixture f;
  kora::ExtendedKoraMsg busy;
  busy.Message = Msg("busy");
  ASSERT_TRUE(f.notificationBus.try_send(busy));  // the engine's input is full
  f.Start();

  kora::ExtendedKoraMsg ext;
  ext.Message = Msg("alarm_fire");
  ext.Address = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:12_0";
  ASSERT_TRUE(f.busIn.try_send(ext));

  EXPECT_EQ(f.timelineKora.recv_for(200ms), std::nullopt)
      << "the timeline waits until the engine has taken the message";
  EXPECT_EQ(f.notificationBus.recv_for(1s)->Message.Service, "busy");
  auto toEngine = f.notificationBus.recv_for(5s);
  ASSERT_TRUE(toEngine);
  EXPECT_EQ(toEngine->Address, ext.Address) << "the engine gets the whole record";
  auto toTimeline = f.timelineKora.recv_for(5s);
  ASSERT_TRUE(toTimeline);
  EXPECT_EQ(toTimeline->Service, "alarm_fire");
}

TEST(RoutingLoopTest, ReportIsPublishedOnTheCloudTopicBeforeTheTimelineGetsIt) {
  Fixture f;
  f.Start();
  ASSERT_TRUE(f.notificationOut.try_send(Msg("amber_kite", "evt.notification.report")));
  auto toTimeline = f.timelineKora.recv_for(5s);
  ASSERT_TRUE(toTimeline);
  EXPECT_EQ(toTimeline->Service, "amber_kite");
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_EQ(f.published[0].topic, "cloud/topic");
  EXPECT_EQ(f.published[0].timelineHeld, 0u) << "published before the timeline hand-over";
}

TEST(RoutingLoopTest, TimelineAnswerIsOnlyPublishedOnTheAppTopic) {
  Fixture f;
  f.Start();
  ASSERT_TRUE(f.timelineOut.try_send(Msg("slate_kite", "evt.timeline.report")));
  auto topic = f.publishedTopics.recv_for(5s);
  ASSERT_TRUE(topic);
  EXPECT_EQ(*topic, "app/topic");
  // A later bus message proves the answer has been fully handled: items are taken one at a time.
  kora::ExtendedKoraMsg ext;
  ext.Message = Msg("marker");
  ASSERT_TRUE(f.busIn.try_send(ext));
  ASSERT_TRUE(f.notificationBus.recv_for(5s));
  auto toTimeline = f.timelineKora.recv_for(5s);
  ASSERT_TRUE(toTimeline);
  EXPECT_EQ(toTimeline->Service, "marker") << "the answer itself went nowhere else";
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
  ASSERT_TRUE(f.tessIn.try_send(t));
  auto toEngine = f.notificationTess.recv_for(5s);
  auto toTimeline = f.timelineTess.recv_for(5s);
  ASSERT_TRUE(toEngine && toTimeline);
  EXPECT_EQ(*toEngine, t);
  EXPECT_EQ(*toTimeline, t);
}

TEST(RoutingLoopTest, ShutdownWhileWaitingOnAFullInputEndsTheLoopAtOnce) {
  Fixture f;
  ASSERT_TRUE(f.timelineKora.try_send(Msg("full")));
  f.Start();
  ASSERT_TRUE(f.notificationOut.try_send(Msg("amber_kite", "evt.notification.report")));
  ASSERT_TRUE(f.notificationOut.try_send(Msg("amber_kite", "second")));
  // The first report is published, then its timeline hand-over waits on the full input.
  ASSERT_TRUE(f.publishedTopics.recv_for(5s));
  f.shutdown.Set();
  f.loop.join();
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.published.size(), 1u) << "nothing more is published after the signal";
  EXPECT_EQ(f.timelineKora.size(), 1u);
}

// A report the engine hands over while its own input is full is published at once: the loop
// does not wait on the engine while the engine waits on the loop.
TEST(RoutingLoopTest, ReportsFlowWhileTheEngineInputIsFull) {
  Fixture f;
  kora::ExtendedKoraMsg waiting;
  waiting.Message = Msg("zwave", "queued");
  ASSERT_TRUE(f.notificationBus.try_send(waiting));
  f.Start();
  kora::ExtendedKoraMsg next;
  next.Message = Msg("zwave", "next");
  ASSERT_TRUE(f.busIn.try_send(next));
  ASSERT_TRUE(f.notificationOut.try_send(Msg("amber_kite", "evt.notification.report")));
  auto timelineGot = f.timelineKora.recv_for(10s);
  ASSERT_TRUE(timelineGot.has_value()) << "the report never reached the timeline";
  EXPECT_EQ(timelineGot->Service, "amber_kite");
  {
    std::lock_guard lock(f.mu);
    ASSERT_EQ(f.published.size(), 1u);
    EXPECT_EQ(f.published[0].topic, "cloud/topic");
  }
  EXPECT_EQ(f.notificationBus.size(), 1u) << "the engine's input is still full";
  // Once the engine takes its message, the waiting one follows, then its copy to the timeline.
  EXPECT_EQ(f.notificationBus.try_recv()->Message.Interface, "queued");
  auto handed = f.notificationBus.recv_for(10s);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->Message.Interface, "next");
  auto copy = f.timelineKora.recv_for(10s);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->Interface, "next");
}

}  // namespace

TEST(RoutingLoopTest, HeartbeatGoesOnWhileTheLoopMovesAndStopsWhileAConsumerHangs) {
  Fixture f;
  base::Chan<int> beats{100000};
  f.heartbeat = {10ms, [&beats] { beats.try_send(1); }};
  f.Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(beats.recv_for(5s)) << "an idle loop still beats";

  // The timeline stops taking: its input is full and nobody reads it. The report is published,
  // then the loop waits on the timeline's hand-over.
  ASSERT_TRUE(f.timelineKora.try_send(Msg("stuck")));
  ASSERT_TRUE(f.notificationOut.try_send(Msg("amber_kite", "evt.notification.report")));
  ASSERT_EQ(f.publishedTopics.recv_for(5s), "cloud/topic");
  while (beats.try_recv()) {
  }
  EXPECT_FALSE(beats.recv_for(300ms)) << "no beat while the message path is held up";

  EXPECT_EQ(f.timelineKora.recv_for(1s)->Service, "stuck");
  EXPECT_EQ(f.timelineKora.recv_for(5s)->Service, "amber_kite");
  EXPECT_TRUE(beats.recv_for(5s)) << "beats come back once the path moves again";
}
