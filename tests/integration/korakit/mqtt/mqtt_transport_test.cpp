/*
 * Runs the MQTT transport against a real Mosquitto broker and checks connecting, subscribing,
 * delivery, publishing and stopping. A plain client publishes through the broker, the transport
 * queues what arrives and wakes its owner, and the owner's DeliverPending calls run the message
 * handler, which by default puts a copy into a channel the test reads. Results are also read from
 * the captured log lines and from the broker's own log. A manual clock stands in where a test
 * would otherwise sit through long retry pauses or the stuck-consumer limit. A transport has to be
 * started before it subscribes, and its owner thread must end before the transport is destroyed.
 */
#include "korakit/mqtt/mqtt_transport.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korakit/mqtt/compressor.hpp"
#include "support/bus_owner.hpp"
#include "support/bus_test_support.hpp"
#include "support/clocks.hpp"
#include "support/mosquitto_fixture.hpp"
#include "support/ws_test_support.hpp"

namespace korakit {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::kWait;

// The tests compare this text with what the handler serialises again, so they also rely on a
// message surviving the round trip unchanged.
std::string Envelope(const std::string& service, const std::string& value) {
  return NewMessage("evt.sensor.report", service, "string", value, std::nullopt, std::nullopt)
      .SerializeToJson()
      .value();
}

// The options hold a pointer to the clock, so the clock must outlive the transport. The tests
// declare it first, which makes it go last.
TransportOptions WithClock(base::Clock& clock) {
  TransportOptions options;
  options.clock = &clock;
  return options;
}

// TCP_NODELAY of every socket of this process connected to 127.0.0.1:`port`.
std::vector<int> NoDelayOfSocketsTo(int port) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    // The entries "." and ".." turn into 0 here, and the check below drops them together with the
    // standard streams.
    const int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for files and for sockets without a peer, which leaves the connected ones.
    // The port comes in network byte order, hence ntohs.
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    // Stays -1 if the option cannot be read, so a failed call cannot pass for a setting of 0 or 1.
    int v = -1;
    socklen_t vlen = sizeof v;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &vlen);
    out.push_back(v);
  }
  ::closedir(dir);
  return out;
}

class TransportTest : public testing::Test {
 protected:
  // Owns copies, because the handler gets references and the test reads the values later on
  // another thread. `json` is the decoded message serialised again, `payload` the bytes as they
  // were published, possibly compressed.
  struct Got {
    std::string topic;
    Address address;
    std::string json;
    std::string payload;
  };

  // A transport and, unless the test takes itself (`on_incoming` given), an owner thread that
  // takes what arrives, as the service's loop does; the owner ends before the transport.
  struct Owned {
    // Kept on the heap so that the waker given to the transport stays valid when the Owned is
    // moved. Being declared before the transport, it is also destroyed after it.
    std::unique_ptr<testsupport::BusOwner> owner = std::make_unique<testsupport::BusOwner>();
    std::unique_ptr<MqttTransport> transport;

    Owned() = default;
    // The destructor below suppresses the implicit move constructor, and the Make functions return
    // this type by value.
    Owned(Owned&&) = default;
    // Ends the thread that calls DeliverPending before the members go, so that it cannot run on a
    // destroyed transport. The pointer is null in a moved-from object.
    ~Owned() {
      if (owner) owner->Stop();
    }
    MqttTransport* operator->() const { return transport.get(); }
  };

  Owned Make(const std::string& id, MqttTransport::ErrorHandler on_error = {},
             TransportOptions options = {}) {
    return MakeFor(broker_, id, "", "", std::move(on_error), options);
  }

  Owned MakeFor(const testsupport::Mosquitto& broker, const std::string& id,
                const std::string& user, const std::string& password,
                MqttTransport::ErrorHandler on_error = {}, TransportOptions options = {}) {
    Owned o;
    // Must be worked out before the next line, which fills in on_incoming and would hide that the
    // test had left it empty.
    const bool owned = !options.on_incoming;
    if (owned) options.on_incoming = o.owner->Waker();
    o.transport = NewMqttTransport(
        {.server_uri = broker.uri(), .client_id = id, .username = user, .password = password},
        std::move(on_error), options);
    // The default handler. A test that needs its own replaces it through the same call before its
    // messages are delivered.
    o->SetMessageHandler([this](const std::string& topic, const Address& address,
                                const KoraMessage& msg, const std::string& payload) {
      got_.try_send(Got{topic, address, msg.SerializeToJson().value(), payload});
    });
    if (owned) {
      // Started last, once the transport and its handler exist. The thread captures the plain
      // transport pointer, which stays the same when the Owned is moved to the caller.
      o.owner->Run([t = o.transport.get()](std::size_t n) { return t->DeliverPending(n); });
    }
    return o;
  }

  testsupport::LogCapture logs_;
  testsupport::Mosquitto broker_;
  // try_send does not wait for room, so the capacity is set far above what the tests pass through
  // this channel.
  base::Chan<Got> got_{1000};
};

TEST_F(TransportTest, ConnectsWhenTheBrokerComesUpAtTheThirdAttempt) {
  broker_.Stop();
  testsupport::ManualClock clock;
  // The callback gets the number of the pause. Attempt 1 fails, then comes the 4 s pause; attempt
  // 2 fails, and the broker starts during the 9 s pause; attempt 3 connects.
  clock.PassSleeps([&](int n) {
    if (n == 2) broker_.Start();
  });
  auto t = Make("ak-third", {}, WithClock(clock));

  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(t->Start(5s));

  // The pause before attempt n is n squared seconds, so attempts 2 and 3 give 4 and 9.
  EXPECT_THAT(clock.Pauses(), ElementsAre(4s, 9s));
  const auto warnings = logs_.Starting("[korakit] MQTT connect failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], StartsWith("[korakit] MQTT connect failed 2/10 err: "));
  EXPECT_THAT(warnings[1], StartsWith("[korakit] MQTT connect failed 3/10 err: "));
  EXPECT_TRUE(broker_.WaitForLog("as ak-third"));
  EXPECT_TRUE(logs_.WaitForPrefix("[korakit] 'ak-third' connected to the broker"));
}

TEST_F(TransportTest, GivesUpAfterTenAttemptsWithTheLastError) {
  broker_.Stop();
  testsupport::ManualClock clock;
  clock.PassSleeps();
  auto t = Make("ak-never", {}, WithClock(clock));

  const base::Error err = t->Start(5s);

  ASSERT_TRUE(err);
  std::vector<base::Clock::Duration> expected;
  // Ten attempts have nine pauses between them, numbered after the attempt that follows: 4 s
  // before the second, up to 100 s before the tenth.
  for (int i = 2; i <= 10; ++i) expected.push_back(std::chrono::seconds(i * i));
  EXPECT_EQ(clock.Pauses(), expected);  // 384 s in all
  const auto warnings = logs_.Starting("[korakit] MQTT connect failed");
  ASSERT_EQ(warnings.size(), 9u);
  for (int i = 2; i <= 10; ++i) {
    // The first warning belongs to attempt 2, hence the offset. The text of the returned error can
    // be compared with each line because the attempts all fail for the same reason.
    EXPECT_EQ(warnings[i - 2],
              "[korakit] MQTT connect failed " + std::to_string(i) + "/10 err: " + err.text());
  }
}

// The hub's broker is spoken to in plain TCP; an address the client cannot speak fails every
// attempt with a clear error instead of a plain connection to the TLS or WebSocket port.
TEST_F(TransportTest, RefusesBrokerAddressesItCannotSpeak) {
  for (const std::string scheme : {"ssl", "mqtts", "ws", "wss"}) {
    testsupport::ManualClock clock;
    clock.PassSleeps();
    TransportSettings settings;
    // The port is that of the running plain broker, so a client that ignored the scheme would get
    // through and show up in its log.
    settings.server_uri = scheme + "://127.0.0.1:" + std::to_string(broker_.port());
    settings.client_id = "ak-" + scheme;
    auto t = NewMqttTransport(std::move(settings), {}, WithClock(clock));
    EXPECT_EQ(t->Start(1s).text(), "unsupported broker address scheme " + scheme);
  }
  // Shows that the scheme is refused before a connection is opened, not after a failed exchange
  // with the broker.
  EXPECT_EQ(broker_.CountLog("New client connected"), 0);
}

TEST_F(TransportTest, RenewsEverySubscriptionInOneRequestAfterABrokerRestart) {
  const std::string a = "pt:j1/mt:evt/rt:app/rn:a/ad:1";
  const std::string b = "pt:j1/mt:cmd/rt:app/rn:b/ad:1";
  auto t = Make("ak-renew");
  ASSERT_FALSE(t->Start(5s));
  ASSERT_FALSE(t->Subscribe(a));
  ASSERT_FALSE(t->Subscribe(b));

  broker_.Stop();
  ASSERT_TRUE(
      logs_.WaitForPrefix("[korakit] Client=ak-renew lost connection with the broker err: "));
  broker_.Start();
  // The first such line came from Start, so the second one marks the reconnection.
  ASSERT_TRUE(logs_.WaitForPrefix("[korakit] 'ak-renew' connected to the broker", 2));
  // Two requests were sent before the restart, one for each Subscribe call, so the third is the
  // renewal.
  ASSERT_TRUE(broker_.WaitForLog("Received SUBSCRIBE from ak-renew", 3));

  // The restarted broker saw a single SUBSCRIBE carrying both topics.
  const std::string log = broker_.Log();
  // Cuts the log at the last start of the broker, so that the two earlier requests do not count in
  // the checks below.
  const std::string since_restart = log.substr(log.rfind("running"));
  const auto sub = since_restart.find("Received SUBSCRIBE from ak-renew");
  // Searches from one character past the first match; finding nothing more proves that the renewal
  // was a single request.
  EXPECT_EQ(since_restart.find("Received SUBSCRIBE", sub + 1), std::string::npos);
  EXPECT_THAT(since_restart.substr(sub), HasSubstr(a + " (QoS 1)"));
  EXPECT_THAT(since_restart.substr(sub), HasSubstr(b + " (QoS 1)"));

  testsupport::PlainClient pub(broker_.uri(), "pub-renew");
  pub.Publish(a, Envelope("sa", "1"));
  pub.Publish(b, Envelope("sb", "2"));
  auto first = got_.recv_for(kWait);
  auto second = got_.recv_for(kWait);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->topic, a);
  EXPECT_EQ(second->topic, b);
}

// A full main queue holds the client back instead of losing a publication: the broker keeps
// what follows until the consumer makes room, and the transport's own publications still go
// out meanwhile. Only a consumer that takes nothing at all for `stuck_after` is reported as
// stuck.
TEST_F(TransportTest, AFullMainQueueHoldsTheClientBackLosingNothingThenReportsAStuckConsumer) {
  const std::string topic = "pt:j1/mt:evt/rt:app/rn:flood/ad:1";
  base::Chan<std::string> entered(1000);
  base::Chan<int> permits(1000);
  std::atomic<int> stuck_calls{0};
  // The error handler stores the text before it sets this event, so the test can read the text
  // once the wait has returned.
  base::Event stuck;
  std::string stuck_text;
  testsupport::ManualClock clock;
  TransportOptions options = WithClock(clock);
  options.stuck_after = 5s;
  auto t = Make(
      "ak-flood",
      [&](const base::Error& e) {
        stuck_text = e.text();
        ++stuck_calls;
        stuck.Set();
      },
      options);
  // The handler holds on to every publication until it gets a permit.
  std::atomic<int> taken{0};
  t->SetMessageHandler(
      [&](const std::string&, const Address&, const KoraMessage& m, const std::string&) {
        ++taken;
        entered.try_send(std::get<std::string>(m.Value));
        // Blocks the owner's thread, and with it the whole consumer, until the test sends a permit
        // or closes the channel. The value went into `entered` beforehand, so the test can see
        // which publication is being held.
        permits.recv_for(30s);
      });
  ASSERT_FALSE(t->Start(5s));
  ASSERT_FALSE(t->Subscribe(topic));
  testsupport::PlainClient pub(broker_.uri(), "pub-flood");
  testsupport::PlainClient out(broker_.uri(), "out-flood");
  out.Subscribe("pt:j1/mt:evt/rt:app/rn:out/ad:1");

  // 1 in the handler, 100 queued, the 102nd waits for room; the rest stay with the broker.
  // The first is in the handler before the rest come, so that the queue fills behind it: an
  // owner woken late would otherwise take it from a full queue and leave room for one more.
  constexpr int kBurst = 150;
  pub.Publish(topic, Envelope("flood", "0"));
  // Without this wait the rest of the burst could arrive before the consumer has taken the first
  // publication, and the counts below would be off by one.
  ASSERT_TRUE(ws_test::WaitUntil([&] { return taken.load() == 1; }));
  for (int i = 1; i < kBurst; ++i) pub.Publish(topic, Envelope("flood", std::to_string(i)));
  // The broker's count of acknowledgements cannot show the wait: the network thread writes
  // the acknowledgements of what it read in one go only after that read, which the wait holds.
  ASSERT_TRUE(logs_.WaitForPrefix("[korakit] Main msg queue overflow"));
  // The payload type stays empty, which is sent as plain JSON under pt:j1, the topic the second
  // client has subscribed to.
  Address to;
  to.MsgType = "evt";
  to.ResourceType = "app";
  to.ResourceName = "out";
  to.ResourceAddress = "1";
  // No error here means only that the transport accepted the publication. That it really went out
  // is checked further down through the other client.
  EXPECT_FALSE(t->Publish(
      PublishTopic(to),
      NewMessage("evt.x.report", "s", "string", std::string("sent"), std::nullopt, std::nullopt)));
  // Just short of the 5 s limit, so waiting for room must not yet count as being stuck.
  clock.Advance(4s);
  EXPECT_EQ(stuck_calls.load(), 0) << "the consumer took one 4 s ago";

  // The consumer goes on: every publication arrives, in order. It takes the next one only once
  // the client waits again, so the 49 waits form one unbroken run of full pushes, of which only
  // the first 20 are logged.
  constexpr std::uint64_t kWaits = kBurst - 101;
  for (int i = 0; i < kBurst; ++i) {
    // Of 150 publications, 101 fit in the handler and the queue, so 49 have to wait. Round 0
    // expects at least 1 wait and round 48 expects 49; from then on the number stays there,
    // because nothing is left to wait for room.
    const std::uint64_t waits = std::min<std::uint64_t>(i + 1, kWaits);
    ASSERT_TRUE(ws_test::WaitUntil([&] { return t->Overflows() >= waits; })) << i;
    // One permit lets the handler finish one publication and take the next, which frees exactly
    // one place in the queue.
    permits.try_send(1);
    // The handler announced publication i before asking for its permit, so the values come out in
    // the order of publishing.
    auto got = entered.recv_for(kWait);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, std::to_string(i));
  }
  EXPECT_EQ(stuck_calls.load(), 0);
  EXPECT_EQ(t->Overflows(), kWaits);
  EXPECT_EQ(logs_.CountPrefix("[korakit] Main msg queue overflow"), 20)
      << "one line per wait, the first 20 of a run";
  ASSERT_TRUE(out.Next()) << "the publication made while the client waited went out";

  // Now it takes nothing: once the client has waited while the consumer took nothing for 5 s,
  // the consumer is stuck and the transport stops: it hands over nothing more, and its owner's
  // stop closes the connection.
  for (int i = 0; i < 102; ++i) pub.Publish(topic, Envelope("flood", "x"));
  // The count goes on from 49, so a higher one proves that the second flood has filled the queue
  // again. The clock may only move once that wait has begun.
  ASSERT_TRUE(ws_test::WaitUntil([&] { return t->Overflows() > kWaits; })) << "waits again";
  // Exactly the limit: reaching stuck_after is enough.
  clock.Advance(5s);
  ASSERT_TRUE(stuck.WaitFor(kWait));
  EXPECT_EQ(stuck_text, "main msg queue stuck");

  // Wakes a handler that still waits for a permit, so that stopping the owner does not take up to
  // 30 s.
  permits.close();
  // With the owner's thread ended, `entered` can no longer grow and the count below is final.
  t.owner->Stop();
  int handed = 0;
  while (entered.try_recv()) ++handed;
  EXPECT_LE(handed, 1) << "at most the one in hand when it stuck";
  t->Stop();
  EXPECT_TRUE(broker_.WaitForLog("Client ak-flood disconnected"));
  // Checked after Stop as well: neither the stop nor the unread queue leads to a second report.
  EXPECT_EQ(stuck_calls.load(), 1);
}

// The service's routing loop is the consumer: the delivery thread only queues and wakes it,
// and publications reach the handler on the owner's thread, in order, as many as it asks for.
TEST_F(TransportTest, AnOwnerThatConsumesItselfIsWokenAndTakesPublicationsInOrder) {
  base::Chan<int> wakes(1000);
  TransportOptions options;
  // Supplying this callback keeps the fixture from running an owner thread, so the test's own
  // thread becomes the consumer.
  options.on_incoming = [&wakes] { wakes.try_send(1); };
  auto t = Make("ak-owner", {}, options);
  ASSERT_FALSE(t->Start(5s));
  const std::string topic = "pt:j1/mt:evt/rt:app/rn:owner/ad:1";
  ASSERT_FALSE(t->Subscribe(topic));
  testsupport::PlainClient pub(broker_.uri(), "pub-owner");
  for (const char* v : {"1", "2", "3"}) pub.Publish(topic, Envelope("s", v));
  // One wake comes for each publication, and after the third all of them are queued.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wakes.recv_for(kWait)) << i;
  EXPECT_FALSE(got_.try_recv()) << "nothing is delivered until the owner asks";

  const std::thread::id owner = std::this_thread::get_id();
  std::vector<std::string> values;
  t->SetMessageHandler(
      [&](const std::string&, const Address&, const KoraMessage& m, const std::string&) {
        EXPECT_EQ(std::this_thread::get_id(), owner);
        values.push_back(std::get<std::string>(m.Value));
      });
  // The argument is an upper limit and the result the number handed over: 2 of the 3 first, then
  // the remaining 1 although 10 were allowed.
  EXPECT_EQ(t->DeliverPending(2), 2u);
  EXPECT_EQ(t->DeliverPending(10), 1u);
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));

  pub.Publish(topic, Envelope("s", "4"));
  // Makes sure the fourth publication is in the queue before the stop. The 0 below therefore means
  // that it was withheld, not that it had yet to arrive.
  ASSERT_TRUE(wakes.recv_for(kWait));
  t->Stop();
  EXPECT_EQ(t->DeliverPending(10), 0u) << "nothing once stopped";
  EXPECT_TRUE(broker_.WaitForLog("Client ak-owner disconnected"));
}

TEST_F(TransportTest, DecodesTopicsAndPayloadsAndDropsWhatItCannotRead) {
  auto t = Make("ak-decode");
  ASSERT_FALSE(t->Start(5s));
  // The wildcard matches every topic used here, so the unreadable ones reach the transport too.
  ASSERT_FALSE(t->Subscribe("#"));
  testsupport::PlainClient pub(broker_.uri(), "pub-decode");
  MsgCompressor compressor;
  const std::string env = Envelope("sensor_temp", "21.5");
  const std::string good = "pt:j1/mt:evt/rt:app/rn:x/ad:1";

  // The three unreadable publications go first: an unknown payload type, an address with one part
  // too many, and a payload that is not JSON. Once the three good ones behind them have arrived,
  // the bad ones have been dealt with.
  pub.Publish("pt:j2/mt:evt/rt:app/rn:x/ad:1", env);
  pub.Publish("pt:j1/ad:1:2", env);
  pub.Publish(good, "not json{");
  pub.Publish(good, env);
  pub.Publish("pt:j1c1/mt:evt/rt:app/rn:x/ad:1", compressor.CompressBinMsg(env).value());
  // A topic without a payload type is read as plain JSON.
  pub.Publish("mt:evt/rt:app/rn:x/ad:1", env);

  auto plain = got_.recv_for(kWait);
  auto compressed = got_.recv_for(kWait);
  auto no_pt = got_.recv_for(kWait);
  ASSERT_TRUE(plain && compressed && no_pt);
  EXPECT_EQ(plain->topic, good);
  EXPECT_EQ(plain->json, env);
  EXPECT_EQ(compressed->address.PayloadType, "j1c1");
  EXPECT_EQ(compressed->json, env);
  EXPECT_EQ(no_pt->address.ResourceName, "x");
  EXPECT_EQ(no_pt->json, env);
  // No further wait is needed, because publications are handled in order and the last one sent has
  // already been received.
  EXPECT_FALSE(got_.try_recv()) << "nothing else was delivered";

  EXPECT_THAT(logs_.Starting("[korakit] Unknown payload type"),
              ElementsAre("[korakit] Unknown payload type=j2 topic=pt:j2/mt:evt/rt:app/rn:x/ad:1"));
  EXPECT_THAT(logs_.Starting("[korakit] Processing topic"),
              ElementsAre("[korakit] Processing topic=pt:j1/ad:1:2 err:invalid address format "
                          "key=[ad 1 2]"));
  const auto payload_errors = logs_.Starting("[korakit] Processing payload from topic=");
  ASSERT_EQ(payload_errors.size(), 1u);
  EXPECT_THAT(payload_errors[0],
              StartsWith("[korakit] Processing payload from topic=" + good + " err: "));
  EXPECT_THAT(logs_.Starting("[korakit] Payload preview"),
              ElementsAre("[korakit] Payload preview len=9: not json{"));
}

TEST_F(TransportTest, AFaultInTheHandlerCostsOnlyThatPublication) {
  auto t = Make("ak-crash");
  int calls = 0;
  t->SetMessageHandler(
      [&](const std::string& topic, const Address&, const KoraMessage&, const std::string&) {
        // Fails on the first publication only, so the second shows whether delivery goes on after
        // an exception.
        if (++calls == 1) throw std::runtime_error("boom");
        got_.try_send(Got{topic, {}, "", ""});
      });
  ASSERT_FALSE(t->Start(5s));
  ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/rt:app/rn:c/ad:1"));
  testsupport::PlainClient pub(broker_.uri(), "pub-crash");
  pub.Publish("pt:j1/mt:evt/rt:app/rn:c/ad:1", Envelope("c", "1"));
  pub.Publish("pt:j1/mt:evt/rt:app/rn:c/ad:1", Envelope("c", "2"));

  EXPECT_TRUE(got_.recv_for(kWait));
  // The second publication is handled after the first, so the lines about the exception are
  // already in the log.
  const auto lines = logs_.All();
  auto crash = std::find_if(lines.begin(), lines.end(), [](const testsupport::LogLine& l) {
    return l.message == "[korakit] handleIncomingMessage crash boom";
  });
  ASSERT_NE(crash, lines.end());
  // Guards the access to the following line, which would otherwise read past the end if the crash
  // line were the last.
  ASSERT_NE(crash + 1, lines.end());
  EXPECT_EQ((crash + 1)->level, logging::Level::kError) << "the stack follows";
}

TEST_F(TransportTest, PublishesByPayloadType) {
  auto t = Make("ak-pub");
  ASSERT_FALSE(t->Start(5s));
  testsupport::PlainClient sub(broker_.uri(), "sub-pub");
  // The wildcard in the first level catches both payload types, so one subscriber sees the plain
  // and the compressed publication.
  sub.Subscribe("+/mt:evt/rt:app/rn:pub/ad:1");
  const KoraMessage msg =
      NewMessage("evt.sensor.report", "s", "string", std::string("v"), std::nullopt, std::nullopt);
  const std::string json = msg.SerializeToJson().value();
  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "app";
  addr.ResourceName = "pub";
  addr.ResourceAddress = "1";

  ASSERT_FALSE(t->Publish(PublishTopic(addr), msg));  // empty payload type
  auto plain = sub.Next();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->topic, "pt:j1/mt:evt/rt:app/rn:pub/ad:1");
  EXPECT_EQ(plain->payload, json);

  addr.PayloadType = "x";
  // An unknown payload type is an error for the caller, and so is the malformed topic text below.
  EXPECT_EQ(t->Publish(PublishTopic(addr), msg).text(), "unknown payload type=x");
  EXPECT_EQ(t->Publish(PublishTopic("pt:j1/ad:1:2"), msg).text(),
            "invalid address format key=[ad 1 2]");

  addr.PayloadType = "j1c1";
  ASSERT_FALSE(t->Publish(PublishTopic(addr), msg));
  // Had one of the refused publications gone out, it would have arrived here ahead of the
  // compressed one.
  auto packed = sub.Next();
  ASSERT_TRUE(packed) << "the refused publication sent nothing, the next one arrives";
  EXPECT_EQ(packed->topic, "pt:j1c1/mt:evt/rt:app/rn:pub/ad:1");
  // Compression changes only the form: unpacked, the payload is the same text as the plain
  // publication.
  EXPECT_EQ(MsgCompressor().DecompressBinMsg(packed->payload).value(), json);
  // Two lines for four calls: a refused publication is turned down before it is logged as being
  // published.
  EXPECT_THAT(logs_.Starting("[korakit] Publishing msg to topic:"),
              ElementsAre("[korakit] Publishing msg to topic:pt:j1/mt:evt/rt:app/rn:pub/ad:1",
                          "[korakit] Publishing msg to topic:pt:j1c1/mt:evt/rt:app/rn:pub/ad:1"));
}

TEST_F(TransportTest, PublicationsDuringAReconnectionAreSentAfterIt) {
  auto t = Make("ak-buffer");
  ASSERT_FALSE(t->Start(5s));
  testsupport::PlainClient sub(broker_.uri(), "sub-buffer");
  sub.Subscribe("pt:j1/mt:evt/rt:app/rn:buf/ad:1");
  {
    // A second client with the same identifier makes the broker drop the transport's connection.
    testsupport::PlainClient impostor(broker_.uri(), "ak-buffer");
  }
  // The loss must have been noticed before the test publishes; otherwise the publication could
  // still go out over the old connection.
  ASSERT_TRUE(logs_.WaitForPrefix("[korakit] Client=ak-buffer lost connection with the broker"));

  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "app";
  addr.ResourceName = "buf";
  addr.ResourceAddress = "1";
  const KoraMessage msg = NewMessage("evt.notification.report", "amber_kite", "string",
                                     std::string("smoke_detected"), std::nullopt, std::nullopt);
  // Publishing right after the loss succeeds for the caller; the subscriber below proves that the
  // message was not dropped.
  EXPECT_FALSE(t->Publish(PublishTopic(addr), msg));

  auto got = sub.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, msg.SerializeToJson().value());
  EXPECT_EQ(logs_.CountPrefix("[korakit] Publish to topic="), 0);
}

TEST_F(TransportTest, SubscribeIgnoresBlankTopicsAndGivesUpOnASilentBroker) {
  TransportOptions options;
  // Shortened so that the silent broker at the end costs the test only a moment.
  options.subscribe_timeout = 300ms;
  auto t = Make("ak-sub", {}, options);
  ASSERT_FALSE(t->Start(5s));

  // A blank topic counts as success and sends nothing, which the single SUBSCRIBE in the broker's
  // log confirms.
  EXPECT_FALSE(t->Subscribe(" \t "));
  EXPECT_FALSE(t->Subscribe(""));
  ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/rt:app/rn:real/ad:1"));
  ASSERT_TRUE(broker_.WaitForLog("pt:j1/mt:evt/rt:app/rn:real/ad:1 (QoS 1)"));
  EXPECT_EQ(broker_.CountLog("Received SUBSCRIBE from ak-sub"), 1);

  broker_.Pause();
  // The result is kept and compared only after the broker has been resumed, so that a failing
  // check cannot leave the broker paused.
  const base::Error err = t->Subscribe("pt:j1/mt:evt/rt:app/rn:late/ad:1");
  broker_.Resume();
  EXPECT_EQ(err.text(), "timeout");
}

TEST_F(TransportTest, StopTwiceIsOneStopAndTheBrokerSeesTheClientLeave) {
  auto t = Make("ak-stop");
  ASSERT_FALSE(t->Start(5s));
  t->Stop();
  t->Stop();
  EXPECT_TRUE(broker_.WaitForLog("Client ak-stop disconnected"));
  EXPECT_EQ(broker_.CountLog("Client ak-stop disconnected"), 1);
  // Each call writes its line, so two lines are right here; that the connection was closed once is
  // shown by the broker's log above.
  EXPECT_EQ(logs_.CountPrefix("[korakit] Connection stopped"), 2);
}

TEST_F(TransportTest, SendsUserNameAndPassword) {
  testsupport::Mosquitto secured(testsupport::Mosquitto::Users{{"hub", "s3cret"}});
  struct Case {
    const char* user;
    const char* password;
    bool connects;
  };
  // The right password, a wrong one, and no credentials at all, which this broker has to refuse as
  // well.
  const Case cases[] = {{"hub", "s3cret", true}, {"hub", "wrong", false}, {"", "", false}};
  for (const auto& c : cases) {
    // A refused login goes through the retries like other failed attempts, so each case gets a
    // clock that lets the pauses pass at once.
    testsupport::ManualClock clock;
    clock.PassSleeps();
    // The password in the client identifier gives each case an identifier of its own, so no case
    // can push another off the broker.
    auto t = MakeFor(secured, std::string("ak-cred-") + c.password, c.user, c.password, {},
                     WithClock(clock));
    EXPECT_EQ(!t->Start(5s), c.connects) << c.user << "/" << c.password;
  }
}

TEST_F(TransportTest, SetsTcpNoDelayOnItsBrokerSocket) {
  // Nothing in this process is connected to the broker yet, so the socket found after Start
  // belongs to the transport.
  EXPECT_TRUE(NoDelayOfSocketsTo(broker_.port()).empty());
  auto t = Make("ak-nodelay");
  ASSERT_FALSE(t->Start(5s));
  // Expects exactly one connection, with the option switched on.
  EXPECT_THAT(NoDelayOfSocketsTo(broker_.port()), ElementsAre(1));
}

}  // namespace
}  // namespace korakit
