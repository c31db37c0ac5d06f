#include "timeline/timeline.hpp"
#include "unit/timeline/timeline_test_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kora/kora_client.hpp"
#include "korakit/error_report.hpp"
#include "support/log_capture.hpp"
#include "unit/timeline/db/fake_influx_client.hpp"

namespace timeline {

namespace {

using korakit::KoraMessage;
using logging::Level;
using testsupport::LogCapture;
using Line = testsupport::LogLine;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // no wait below should come anywhere near this

KoraMessage Bus(std::string serv, std::string type, korakit::Value val = std::string("v"),
                std::string src = "app") {
  KoraMessage m;
  m.Service = std::move(serv);
  m.Interface = std::move(type);
  m.ValueType = "string";
  m.Value = std::move(val);
  m.Source = std::move(src);
  return m;
}

tesselkit::model::TesselMsg Tess(std::string type) {
  tesselkit::model::TesselMsg t;
  t.Msg.Type = std::move(type);
  return t;
}

// Polls a condition until it holds or the bound runs out.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = kBound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class TimelineTest : public testing::Test {
 protected:
  std::unique_ptr<Timeline> Make(TimelineOptions options = {}) {
    options.influxClients = std::make_unique<db::fakes::FakeClientFactory>(server_);
    config::AppConfig config;
    config.Influx = {"http://127.0.0.1:8086", "timeline", "", ""};
    return NewTimelineClient(config, infra_, std::move(options));
  }

  // Runs the receiving loop on a thread of its own until `Stop`.
  struct Running {
    Timeline& t;
    std::latch started{1};
    std::thread loop;
    explicit Running(Timeline& tl) : t(tl) {
      loop = std::thread([this] { t.StartReceiving(started); });
      started.wait();
    }
    ~Running() { Join(); }
    void Join() {
      t.Stop();
      if (loop.joinable()) loop.join();
    }
  };

  // Starts the loop and waits for its first line, so a later `log_.Clear()` cannot miss it.
  std::unique_ptr<Running> Start(Timeline& t) {
    const int before = Count("[timeline] Started");
    auto run = std::make_unique<Running>(t);
    EXPECT_TRUE(Eventually([&] { return Count("[timeline] Started") > before; }));
    return run;
  }

  std::vector<Line> Lines(Level at_or_above = Level::kTrace) const {
    std::vector<Line> out;
    for (const Line& l : log_.All()) {
      if (l.level <= at_or_above) out.push_back(l);
    }
    return out;
  }
  int Count(const std::string& message) const {
    int n = 0;
    for (const Line& l : log_.All()) n += l.message == message;
    return n;
  }

  std::shared_ptr<db::fakes::FakeServer> server_ = std::make_shared<db::fakes::FakeServer>();
  tesselkit::infrastructure::Infrastructure infra_;
  LogCapture log_;
};

TEST_F(TimelineTest, NewTimelineClientCreatesTheDatabaseBeforeReturning) {
  auto t = Make();
  std::vector<std::string> statements = server_->Statements();
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0], "CREATE DATABASE timeline");
}

TEST_F(TimelineTest, RoutesBusMessagesWithTheirLogLines) {
  const std::string forty = "0123456789012345678901234567890123456789";
  const std::string thirty_two = forty.substr(0, 32);
  struct Case {
    KoraMessage msg;
    std::vector<Line> want;
  };
  const std::vector<Case> cases = {
      {Bus("gateway", "evt.gateway.factory_reset"),
       {{Level::kInfo, "app -> gateway evt.gateway.factory_reset v "}}},
      {Bus("slate-kite", "cmd.timeline.get"),
       {{Level::kInfo, "app -> slate-kite cmd.timeline.get v "}}},
      {Bus("slate_kite", "cmd.timeline.get"),
       {{Level::kInfo, "app -> slate_kite cmd.timeline.get v "}}},
      {Bus("slate_kite", "cmd.timeline.set"),
       {{Level::kInfo, "app -> slate_kite cmd.timeline.set v "}}},
      {Bus("slate-kite", "cmd.timeline.delete"),
       {{Level::kInfo, "app -> slate-kite cmd.timeline.delete v "}}},
      {Bus("slate_kite", "cmd.timeline.reset"),
       {{Level::kInfo, "app -> slate_kite cmd.timeline.reset v "},
        {Level::kDebug, "[timeline] Unsupported iface=cmd.timeline.reset"}}},
      {Bus("zwave-ad", "evt.thing.inclusion_report"), {}},
      {Bus("zwave-ad", "evt.thing.exclusion_report"), {}},
      {Bus("zwave-ad", "evt.thing.other"), {}},
      {Bus("zigbee", "evt.sensor.report"), {}},
      {Bus("amber_kite", "evt.notification.report"),
       {{Level::kInfo, "app -> amber_kite evt.notification.report v "}}},
      {Bus("zwave", "evt.sensor.report"),
       {{Level::kDebug, "[timeline] Unsupported service=zwave iface=evt.sensor.report"}}},
      {Bus("Slate_Kite", "cmd.timeline.get"),
       {{Level::kDebug, "[timeline] Unsupported service=Slate_Kite iface=cmd.timeline.get"}}},
      {Bus("", ""), {{Level::kDebug, "[timeline] Unsupported service= iface="}}},
      // The value text: cut to 32 bytes and "...", whole up to 32, in its default text form.
      {Bus("amber_kite", "t", forty),
       {{Level::kInfo, "app -> amber_kite t " + thirty_two + "... "}}},
      {Bus("amber_kite", "t", thirty_two),
       {{Level::kInfo, "app -> amber_kite t " + thirty_two + " "}}},
      {Bus("amber_kite", "t", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}),
       {{Level::kInfo, "app -> amber_kite t map[a:1 b:2] "}}},
      {Bus("amber_kite", "t", std::int64_t{-7}), {{Level::kInfo, "app -> amber_kite t -7 "}}},
      {Bus("amber_kite", "t", std::monostate{}), {{Level::kInfo, "app -> amber_kite t <nil> "}}},
  };

  // The router's own lines; what the handlers then log about these placeholder values is
  // theirs to test.
  auto routing_lines = [this] {
    std::vector<Line> out;
    for (const Line& l : Lines()) {
      if (l.message.rfind("app -> ", 0) == 0 || l.message.rfind("[timeline] Unsupported", 0) == 0) {
        out.push_back(l);
      }
    }
    return out;
  };
  auto t = Make();
  Timeline::Subscriber out = t->RegisterMessageSubscriber();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.Service + " " + c.msg.Interface);
    log_.Clear();
    t->processKoraMessage(c.msg);
    EXPECT_EQ(routing_lines(), c.want);
  }
  // The one answer: the deletion, whose value is no deletion request, reports its failure.
  std::optional<KoraMessage> answer = out->try_recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Interface, "evt.error.report");
  EXPECT_EQ(std::get<std::string>(answer->Value), "delete failed");
  EXPECT_EQ(out->size(), 0u);
}

KoraMessage Answer() {
  KoraMessage m = Bus("slate_kite", "evt.timeline.report", std::string("x"), "");
  m.Version = "1";
  m.CreationTime = "t";
  m.UID = "u1";
  return m;
}

TEST_F(TimelineTest, AQueueThatStaysFullLosesOnlyItsCopy) {
  struct Case {
    std::string name;
    std::function<void(Timeline&)> send;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"answer", [](Timeline& t) { TimelineTestPeer::deliverAnswer(t, Answer()); },
       "[timeline] Outbound msg channel full drop msg="
       "{evt.timeline.report slate_kite string x  [] map[] <nil> 1    t u1 }"},
      {"delete error",
       [](Timeline& t) { TimelineTestPeer::deliverDeleteError(t, base::Error::New("gone")); },
       "[timeline] Outbound msg channel full"},
      {"reset error",
       [](Timeline& t) {
         TimelineTestPeer::deliverFreshReports(t, [] {
           return korakit::GenErrorReport("factory reset failed", base::Error::New("no"),
                                          "evt.gateway.factory_reset", "gateway");
         });
       },
       "<Site> Msg dropped channel full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make();
    Timeline::Subscriber full = t->RegisterMessageSubscriber();
    Timeline::Subscriber free = t->RegisterMessageSubscriber();
    while (full->try_send(Bus("filler", "f"))) {
    }
    log_.Clear();

    c.send(*t);

    EXPECT_EQ(Lines(), (std::vector<Line>{{Level::kWarning, c.warning}}));
    EXPECT_EQ(free->size(), 1u);
    EXPECT_EQ(full->size(), full->capacity());
    while (auto m = full->try_recv()) EXPECT_EQ(m->Service, "filler");
  }
}

TEST_F(TimelineTest, AnswersAndDeleteErrorsShareOneMessageResetErrorsAreBuiltPerQueue) {
  auto t = Make();
  Timeline::Subscriber a = t->RegisterMessageSubscriber();
  Timeline::Subscriber b = t->RegisterMessageSubscriber();

  TimelineTestPeer::deliverDeleteError(*t, base::Error::New("no such point"));
  auto da = a->try_recv();
  auto db = b->try_recv();
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->UID, db->UID);
  EXPECT_EQ(da->Interface, "evt.error.report");
  EXPECT_EQ(da->Service, "slate_kite");
  EXPECT_EQ(std::get<std::string>(da->Value), "delete failed");
  ASSERT_TRUE(da->Properties);
  EXPECT_EQ(*da->Properties,
            (korakit::Props{{"src", "cmd.timeline.delete"}, {"msg", "no such point"}}));

  TimelineTestPeer::deliverAnswer(*t, Answer());
  EXPECT_EQ(a->try_recv()->UID, "u1");
  EXPECT_EQ(b->try_recv()->UID, "u1");

  int built = 0;
  TimelineTestPeer::deliverFreshReports(*t, [&built] {
    ++built;
    return korakit::GenErrorReport("factory reset failed", {}, "evt.gateway.factory_reset",
                                   "gateway");
  });
  EXPECT_EQ(built, 2);
  auto ra = a->try_recv();
  auto rb = b->try_recv();
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra->UID, rb->UID);
  EXPECT_TRUE(Lines(Level::kWarning).empty());
}

TEST_F(TimelineTest, WithoutSubscribersNothingIsSentOrKeptForLater) {
  auto t = Make();
  int built = 0;
  TimelineTestPeer::deliverDeleteError(*t, base::Error::New("no such point"));
  TimelineTestPeer::deliverAnswer(*t, Answer());
  TimelineTestPeer::deliverFreshReports(*t, [&built] {
    ++built;
    return Answer();
  });
  EXPECT_EQ(built, 0);
  EXPECT_EQ(t->RegisterMessageSubscriber()->size(), 0u);
  EXPECT_TRUE(Lines(Level::kWarning).empty());
}

TEST_F(TimelineTest, StopEndsTheLoopOnceHoweverOftenItIsCalled) {
  auto t = Make();
  {
    Running run(*t);
    std::thread other([&] { t->Stop(); });
    t->Stop();
    other.join();
    run.loop.join();
    t->Stop();
  }
  EXPECT_EQ(Count("[timeline] Started"), 1);
  EXPECT_EQ(Count("[timeline] Stop receiver"), 1);

  // Stopped before it started: the loop releases the barrier, logs and returns at once.
  auto early = Make();
  early->Stop();
  std::latch started(1);
  early->StartReceiving(started);
  EXPECT_TRUE(started.try_wait());
  EXPECT_EQ(Count("[timeline] Stop receiver"), 2);
}

TEST_F(TimelineTest, AFaultInOneBusMessageIsAbsorbedAndTheNextIsHandled) {
  base::Event done;
  TimelineOptions options;
  options.busWorkers = 1;  // one worker keeps the lines in message order
  options.onBusMessage = [&done](const KoraMessage& m) {
    if (m.Source == "bad") throw std::runtime_error("index out of range");
    if (m.Source == "worse") throw 42;
    if (m.Source == "last") done.Set();
  };
  auto t = Make(std::move(options));
  auto run = Start(*t);
  log_.Clear();

  ASSERT_TRUE(t->InboundKoraMsg.send_for(Bus("amber_kite", "e", std::string("v"), "bad"), kBound));
  ASSERT_TRUE(
      t->InboundKoraMsg.send_for(Bus("amber_kite", "e", std::string("v"), "worse"), kBound));
  // A type nothing handles: the routing line is all it logs.
  ASSERT_TRUE(t->InboundKoraMsg.send_for(Bus("slate_kite", "e", std::string("v"), "last"), kBound));
  ASSERT_TRUE(done.WaitFor(kBound));
  ASSERT_TRUE(Eventually([&] { return Count("last -> slate_kite e v ") == 1; }));
  run->Join();

  std::vector<Line> lines = Lines(Level::kInfo);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(log_.Messages());
  EXPECT_EQ(lines[0],
            (Line{Level::kError, "panic in time.processKoraMessage: index out of range"}));
  EXPECT_EQ(lines[1].level, Level::kError);
  EXPECT_NE(lines[1].message.find('\n'), std::string::npos);  // the stack, one frame per line
  EXPECT_EQ(lines[2], (Line{Level::kError, "panic in time.processKoraMessage: unknown fault"}));
  EXPECT_EQ(lines[3].level, Level::kError);
  EXPECT_EQ(lines[4], (Line{Level::kInfo, "last -> slate_kite e v "}));
  EXPECT_EQ(lines[5], (Line{Level::kInfo, "[timeline] Stop receiver"}));
}

TEST_F(TimelineTest, AFaultInTheLoopIsLoggedAndRaisedAgain) {
  TimelineOptions options;
  options.onTessMessage = [](const tesselkit::model::TesselMsg& m) {
    if (m.Msg.Type == "notify") throw std::runtime_error("nil map");
  };
  auto t = Make(std::move(options));
  ASSERT_TRUE(t->InboundTessMsg.try_send(Tess("notify")));
  std::latch started(1);
  log_.Clear();

  EXPECT_THROW(t->StartReceiving(started), std::runtime_error);

  EXPECT_TRUE(started.try_wait());
  std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(log_.Messages());
  EXPECT_EQ(lines[0], (Line{Level::kInfo, "[timeline] Started"}));
  EXPECT_EQ(lines[1], (Line{Level::kError, "panic in time.StartReceiving: nil map"}));
  EXPECT_EQ(lines[2].level, Level::kError);
}

TEST_F(TimelineTest, AFullWorkerBacklogHoldsTheLoopBackInsteadOfDropping) {
  base::Event gate;
  base::Event first_in;
  std::atomic<int> handled{0};
  TimelineOptions options;
  options.busWorkers = 1;
  options.busBacklog = 1;
  options.onBusMessage = [&](const KoraMessage&) {
    first_in.Set();
    gate.Wait();
    ++handled;
  };
  auto t = Make(std::move(options));
  auto run = Start(*t);
  struct OpenGate {
    base::Event& gate;
    ~OpenGate() { gate.Set(); }  // a failed assertion must not leave the worker stuck
  } open_gate{gate};

  constexpr int kMessages = 5;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(t->InboundKoraMsg.try_send(Bus("zigbee", "e")));
  }
  ASSERT_TRUE(first_in.WaitFor(kBound));
  // One message in the worker, one in the backlog, one held by the loop: two stay queued.
  ASSERT_TRUE(Eventually([&] { return t->InboundKoraMsg.size() <= 2; }));
  EXPECT_EQ(t->InboundKoraMsg.size(), 2u);
  gate.Set();
  EXPECT_TRUE(Eventually([&] { return handled.load() == kMessages; }));
}

// Many bus messages from several producers, hub core messages alongside, subscribers registered
// and answers delivered while handlers run, a few faults, and two stops at once. Meant for the
// ThreadSanitizer build as much as for its own checks.
TEST_F(TimelineTest, ManyBusMessagesRunOnTheBoundedPoolUntilStopped) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 200;
  constexpr int kTotal = kProducers * kPerProducer;
  constexpr int kTess = 100;
  constexpr std::size_t kWorkers = 3;

  std::atomic<int> handled{0};
  std::atomic<int> tess{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::mutex ids_mu;
  std::set<std::thread::id> worker_ids;
  base::Event all_handled;
  std::atomic<Timeline*> self{nullptr};

  TimelineOptions options;
  options.busWorkers = kWorkers;
  options.busBacklog = 4;
  options.onBusMessage = [&](const KoraMessage& m) {
    int now = ++in_flight;
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(ids_mu);
      worker_ids.insert(std::this_thread::get_id());
    }
    if (m.Interface == "answer") TimelineTestPeer::deliverAnswer(*self.load(), Answer());
    --in_flight;
    if (++handled == kTotal) all_handled.Set();
    if (m.Interface == "fault") throw std::runtime_error("fault");
  };
  options.onTessMessage = [&](const tesselkit::model::TesselMsg&) { ++tess; };
  auto t = Make(std::move(options));
  self = t.get();
  auto run = Start(*t);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&t, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const char* type = i % 50 == 0 ? "fault" : i % 10 == 0 ? "answer" : "evt";
        t->InboundKoraMsg.send_for(Bus(p % 2 ? "amber_kite" : "zigbee", type), kBound);
      }
    });
  }
  threads.emplace_back([&t] {
    for (int i = 0; i < kTess; ++i) t->InboundTessMsg.send_for(Tess("notify"), kBound);
  });
  // Subscribers come and are drained while answers go out.
  std::mutex subs_mu;
  std::vector<Timeline::Subscriber> subscribers;
  std::atomic<int> answers{0};
  base::Event drained;
  threads.emplace_back([&] {
    for (int i = 0; i < 4; ++i) {
      std::lock_guard lock(subs_mu);
      subscribers.push_back(t->RegisterMessageSubscriber());
    }
  });
  std::thread drain([&] {
    while (!drained.WaitFor(1ms)) {
      std::lock_guard lock(subs_mu);
      for (const auto& s : subscribers) {
        while (s->try_recv()) ++answers;
      }
    }
  });
  for (auto& th : threads) th.join();

  ASSERT_TRUE(all_handled.WaitFor(kBound)) << handled.load() << " of " << kTotal;
  ASSERT_TRUE(Eventually([&] { return tess.load() == kTess; }));
  std::thread other([&] { t->Stop(); });
  run->Join();
  other.join();
  drained.Set();
  drain.join();

  EXPECT_EQ(handled.load(), kTotal);
  EXPECT_LE(max_in_flight.load(), static_cast<int>(kWorkers));
  EXPECT_LE(worker_ids.size(), kWorkers);
  EXPECT_EQ(Count("panic in time.processKoraMessage: fault"), kProducers * (kPerProducer / 50));
  EXPECT_EQ(Count("[timeline] Stop receiver"), 1);
  EXPECT_GT(answers.load(), 0);
}

}  // namespace
}  // namespace timeline
