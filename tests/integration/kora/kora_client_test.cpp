#include "kora/kora_client.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/chan.hpp"
#include "base/event.hpp"
#include "korakit/mqtt/compressor.hpp"
#include "support/bus_owner.hpp"
#include "support/bus_test_support.hpp"
#include "support/child_process.hpp"
#include "support/clocks.hpp"
#include "support/mosquitto_fixture.hpp"

namespace kora {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::StartsWith;
using testsupport::kWait;

// "+" stands for a whole topic level; the broker refuses "rn:+" and drops the connection.
const std::string kDeviceSub = "pt:j1/mt:evt/rt:dev/+/+/+/+";
const std::string kPackedDeviceSub = "pt:j1c1/mt:evt/rt:dev/+/+/+/+";
const std::string kAppSub = "mt:evt/rt:app/rn:x/ad:1";
// Where the service publishes its notification reports.
const std::string kReportTopic = "pt:j1/mt:evt/rt:app/rn:cloud_bridge/ad:1";

korakit::KoraMessage Report(const std::string& service, const std::string& value) {
  return korakit::NewMessage("evt.sensor.report", service, "string", value, std::nullopt,
                             std::nullopt);
}

class KoraClientTest : public testing::Test {
 protected:
  config::AppConfig Config(const std::string& client_id) {
    config::AppConfig cfg;
    cfg.HubMQTT.ServerURI = broker_.uri();
    cfg.HubMQTT.ClientID = client_id;
    cfg.HubMQTT.CleanSession = true;
    cfg.HubMQTT.SubQos = "0";  // not used: the client always speaks QoS 1
    cfg.HubMQTT.PubQos = "0";
    cfg.Subscriptions = {kDeviceSub, kPackedDeviceSub, kAppSub};
    return cfg;
  }

  // A started client that lives until the test ends, handing its messages to `handler`
  // (default: the `received_` queue) on an owner thread of the test's; null when it could not
  // start.
  KoraClient* Start(const std::string& client_id, KoraClientOptions options = {},
                    MessageHandler handler = {}) {
    if (!handler) {
      handler = [this](ExtendedKoraMsg msg) { EXPECT_TRUE(received_.try_send(std::move(msg))); };
    }
    options.transport.on_incoming = owner_.Waker();
    client_ = NewKoraClient(Config(client_id), std::move(handler), std::move(options));
    if (client_) owner_.Run([c = client_.get()](std::size_t n) { return c->DeliverPending(n); });
    return client_.get();
  }

  void TearDown() override {
    release_.Set();
    if (client_) client_->Stop();
    owner_.Stop();
    client_.reset();
  }

  testsupport::LogCapture logs_;
  testsupport::Mosquitto broker_;
  base::Chan<ExtendedKoraMsg> received_{256};
  base::Event release_;  // lets a handler that waits go on; raised at the latest on tear-down
  testsupport::BusOwner owner_;
  std::unique_ptr<KoraClient> client_;
};

TEST_F(KoraClientTest, DeliversEveryMessageWithItsTopicParts) {
  auto* c = Start("ak-deliver");
  ASSERT_TRUE(c);
  EXPECT_THAT(broker_.Log(), testing::HasSubstr(kDeviceSub + " (QoS 1)"));

  const std::string device_topic = "pt:j1/mt:evt/rt:dev/rn:a1/ad:1/sv:sensor_temp/ad:2_1";
  const std::string json = Report("sensor_temp", "21.5").SerializeToJson().value();
  // The real command-line client, as an adapter on the hub would publish.
  ASSERT_EQ(testsupport::RunProgram({"mosquitto_pub", "-p", std::to_string(broker_.port()), "-q",
                                     "1", "-t", device_topic, "-m", json}),
            0);
  ASSERT_EQ(testsupport::RunProgram({"mosquitto_pub", "-p", std::to_string(broker_.port()), "-q",
                                     "1", "-t", kAppSub, "-m", json}),
            0);

  {
    auto* queue = &received_;
    auto dev = queue->recv_for(kWait);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->ResourceAddress, "2_1");
    EXPECT_EQ(dev->ResourceName, "a1");
    EXPECT_EQ(dev->Address, device_topic);
    EXPECT_EQ(dev->Message.SerializeToJson().value(), json);
    EXPECT_EQ(dev->AlarmName, "");
    EXPECT_EQ(dev->DeviceID, 0);
    EXPECT_EQ(dev->LegacyDeviceID, 0);
    EXPECT_EQ(dev->Value, "");

    auto app = queue->recv_for(kWait);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Address, "pt:j1/mt:evt/rt:app/rn:x/ad:1");
    EXPECT_EQ(app->ResourceAddress, "");
    EXPECT_EQ(app->ResourceName, "x");
  }
}

TEST_F(KoraClientTest, CompressedPublicationArrivesLikeItsPlainTwin) {
  auto* c = Start("ak-twin");
  ASSERT_TRUE(c);
  auto* queue = &received_;
  testsupport::PlainClient pub(broker_.uri(), "pub-twin");
  korakit::MsgCompressor compressor;
  const korakit::KoraMessage msg = korakit::NewMessage(
      "evt.alarm.report", "alarm_fire", "str_map",
      std::map<std::string, std::string>{{"event", "smoke"}, {"status", "activ"}},
      korakit::Props{{"p", "1"}}, korakit::Tags{"t"});

  pub.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:7_0", msg.SerializeToJson().value());
  pub.Publish("pt:j1c1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:7_0",
              compressor.CompressKoraMsg(msg).value());

  auto plain = queue->recv_for(kWait);
  auto packed = queue->recv_for(kWait);
  ASSERT_TRUE(plain && packed);
  EXPECT_EQ(packed->Message.SerializeToJson().value(), plain->Message.SerializeToJson().value());
  EXPECT_EQ(packed->Message.GetStrMapValue().value(), plain->Message.GetStrMapValue().value());
  EXPECT_EQ(packed->ResourceAddress, plain->ResourceAddress);
  EXPECT_EQ(packed->ResourceName, plain->ResourceName);
  EXPECT_EQ(packed->Address, "pt:j1c1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:7_0");
  EXPECT_EQ(logs_.CountPrefix("new kora msg from bytes err"), 0);
}

// A handler that is behind holds the transport's consumer; the transport's own queue takes
// what arrives meanwhile, and nothing is lost.
TEST_F(KoraClientTest, AHandlerThatIsBehindLosesNothing) {
  auto* c = Start("ak-slow", {}, [this](ExtendedKoraMsg msg) {
    EXPECT_TRUE(release_.WaitFor(kWait));
    EXPECT_TRUE(received_.try_send(std::move(msg)));
  });
  ASSERT_TRUE(c);
  testsupport::PlainClient pub(broker_.uri(), "pub-slow");

  for (int i = 0; i < 40; ++i) {
    pub.Publish(kAppSub, Report("svc_" + std::to_string(i), "v").SerializeToJson().value());
  }
  release_.Set();
  for (int i = 0; i < 40; ++i) {
    auto m = received_.recv_for(kWait);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->Message.Service, "svc_" + std::to_string(i));
  }
  EXPECT_EQ(logs_.CountPrefix("[korakit] Main msg queue overflow"), 0);
}

TEST_F(KoraClientTest, PublishesOnTopicTextAndLogsAShortenedValue) {
  auto* c = Start("ak-publish");
  ASSERT_TRUE(c);
  testsupport::PlainClient sub(broker_.uri(), "sub-publish");
  sub.Subscribe(kReportTopic);
  const korakit::KoraMessage msg = Report("amber_kite", std::string(40, 'v'));

  c->Publish(msg, korakit::PublishTopic("pt:j1/ad:1:2"));
  c->Publish(msg, korakit::PublishTopic(kReportTopic));

  auto got = sub.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, kReportTopic);
  EXPECT_EQ(got->payload, msg.SerializeToJson().value());
  EXPECT_THAT(logs_.Starting("<KoraCli> "),
              ElementsAre("<KoraCli> Unable to create address err: invalid address format "
                          "key=[ad 1 2]"));
  EXPECT_THAT(logs_.Starting(" <- "),
              ElementsAre(" <- amber_kite evt.sensor.report " + std::string(32, 'v') + "..."));
}

TEST_F(KoraClientTest, StopTwiceStopsOnceAndDisconnects) {
  auto* c = Start("ak-stop");
  ASSERT_TRUE(c);
  c->Stop();
  c->Stop();
  EXPECT_EQ(logs_.CountPrefix("<KoraCli> Stop KORA client receiver"), 1);
  EXPECT_TRUE(broker_.WaitForLog("Client ak-stop disconnected"));
}

// A handler that never returns holds the consumer, the main queue fills (100) and the client
// waits for room, leaving the rest with the broker. The service's consumer is the event loop,
// which may be off the CPU for a while on a busy hub: the wait alone does not end the service; a
// consumer that has taken nothing for `kBusStuckAfter` meanwhile reaches the unrecoverable-error
// hook.
TEST_F(KoraClientTest, AStalledHandlerEndsInAnUnrecoverableErrorOnceItHasTakenNothingForAWhile) {
  testsupport::ManualClock clock;
  KoraClientOptions options;
  options.transport.clock = &clock;
  // The transport's own 100 places rather than the service's room for a burst: same chain,
  // a shorter flood.
  options.transport.main_queue_capacity = 100;
  base::Event stuck;
  std::string cause;
  options.onUnrecoverable = [&](const base::Error& e) {
    cause = e.text();
    stuck.Set();
  };
  auto* c = Start("ak-stall", options, [this](ExtendedKoraMsg) { release_.Wait(); });
  ASSERT_TRUE(c);
  testsupport::PlainClient pub(broker_.uri(), "pub-stall");
  const std::string json = Report("s", "v").SerializeToJson().value();
  // Nobody receives: 1 in the handler, 100 in the main queue, 1 waiting for room; the client
  // reads no further, so the broker keeps the other 98.
  for (int i = 0; i < 200; ++i) pub.Publish(kAppSub, json);
  // The overflow line is the wait; the broker's count of acknowledgements is no lower bound,
  // since the network thread writes those of its last read only once that read has ended.
  ASSERT_TRUE(logs_.WaitForPrefix("[korakit] Main msg queue overflow"));
  EXPECT_FALSE(stuck.IsSet()) << "waiting, but the consumer took one moments ago";

  clock.Advance(kBusStuckAfter);
  ASSERT_TRUE(stuck.WaitFor(kWait));
  EXPECT_EQ(cause, "main msg queue stuck");
  EXPECT_EQ(logs_.CountPrefix("[korakit] Main msg queue overflow"), 1);
  EXPECT_LE(broker_.CountLog("Received PUBACK from ak-stall"), 102) << "the rest stayed queued";
}

TEST_F(KoraClientTest, NoClientWhenTheBrokerNeverAnswers) {
  broker_.Stop();
  testsupport::ManualClock clock;
  clock.PassSleeps();
  KoraClientOptions options;
  options.transport.clock = &clock;
  EXPECT_FALSE(Start("ak-none", options));
  EXPECT_EQ(clock.Pauses().size(), 9u);
  EXPECT_EQ(logs_.CountPrefix("MQTT client start err: "), 1);
}

}  // namespace
}  // namespace kora
