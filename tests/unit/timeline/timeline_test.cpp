#include "timeline/timeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "events/catalogue.hpp"
#include "kora/kora_client.hpp"
#include "korakit/error_report.hpp"
#include "support/answers.hpp"
#include "support/fake_influx_client.hpp"
#include "support/kora_messages.hpp"
#include "support/log_capture.hpp"
#include "support/timeline_settled.hpp"

namespace timeline::timeline_test {
namespace {

using korakit::KoraMessage;
using logging::Level;
using testsupport::BusMessage;
using testsupport::LogCapture;
using testsupport::Settled;
using Line = testsupport::LogLine;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // no wait below should come anywhere near this

tesselkit::model::TesselMsg Tess(std::string type) {
  tesselkit::model::TesselMsg t;
  t.Msg.Type = std::move(type);
  return t;
}

class TimelineTest : public testing::Test {
 protected:
  std::unique_ptr<Timeline> Make(TimelineOptions options = {}) {
    options.db.spool_dir = {};
    options.influxClients = std::make_unique<db::fakes::FakeClientFactory>(server_);
    config::AppConfig config;
    config.Influx = {"http://127.0.0.1:8086", "timeline", "", ""};
    return NewTimelineClient(config, infra_, std::move(options));
  }

  // Page reads raise `in_query` and then wait for `gate` (bounded): the database thread is
  // held inside a page while the test hands it more work.
  void HoldPages(base::Event& gate, base::Event& in_query) {
    server_->on_query = [&gate, &in_query](const db::fakes::Call& c) {
      if (c.statement.rfind("SELECT", 0) == 0) {
        in_query.Set();
        gate.WaitFor(kBound);
      }
      return base::Result<db::Response>(db::Response{});
    };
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
      {BusMessage("gateway", "evt.gateway.factory_reset"),
       {{Level::kInfo, "app -> gateway evt.gateway.factory_reset v "}}},
      {BusMessage("slate-kite", "cmd.timeline.get"),
       {{Level::kInfo, "app -> slate-kite cmd.timeline.get v "}}},
      {BusMessage("slate_kite", "cmd.timeline.get"),
       {{Level::kInfo, "app -> slate_kite cmd.timeline.get v "}}},
      {BusMessage("slate_kite", "cmd.timeline.set"),
       {{Level::kInfo, "app -> slate_kite cmd.timeline.set v "}}},
      {BusMessage("slate-kite", "cmd.timeline.delete"),
       {{Level::kInfo, "app -> slate-kite cmd.timeline.delete v "}}},
      {BusMessage("slate_kite", "cmd.timeline.reset"),
       {{Level::kInfo, "app -> slate_kite cmd.timeline.reset v "},
        {Level::kDebug, "[timeline] Unsupported iface=cmd.timeline.reset"}}},
      {BusMessage("zwave-ad", "evt.thing.inclusion_report"), {}},
      {BusMessage("zwave-ad", "evt.thing.exclusion_report"), {}},
      {BusMessage("zwave-ad", "evt.thing.other"), {}},
      {BusMessage("zigbee", "evt.sensor.report"), {}},
      {BusMessage("amber_kite", "evt.notification.report"),
       {{Level::kInfo, "app -> amber_kite evt.notification.report v "}}},
      {BusMessage("zwave", "evt.sensor.report"),
       {{Level::kDebug, "[timeline] Unsupported service=zwave iface=evt.sensor.report"}}},
      {BusMessage("Slate_Kite", "cmd.timeline.get"),
       {{Level::kDebug, "[timeline] Unsupported service=Slate_Kite iface=cmd.timeline.get"}}},
      {BusMessage("", ""), {{Level::kDebug, "[timeline] Unsupported service= iface="}}},
      // The value text: cut to 32 bytes and "...", whole up to 32, in its default text form.
      {BusMessage("amber_kite", "t", forty),
       {{Level::kInfo, "app -> amber_kite t " + thirty_two + "... "}}},
      {BusMessage("amber_kite", "t", thirty_two),
       {{Level::kInfo, "app -> amber_kite t " + thirty_two + " "}}},
      {BusMessage("amber_kite", "t", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}),
       {{Level::kInfo, "app -> amber_kite t map[a:1 b:2] "}}},
      {BusMessage("amber_kite", "t", std::int64_t{-7}),
       {{Level::kInfo, "app -> amber_kite t -7 "}}},
      {BusMessage("amber_kite", "t", std::monostate{}),
       {{Level::kInfo, "app -> amber_kite t <nil> "}}},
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
  testsupport::Answers out = testsupport::CollectAnswers(*t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.Service + " " + c.msg.Interface);
    log_.Clear();
    t->processKoraMessage(c.msg);
    EXPECT_EQ(routing_lines(), c.want);
  }
  // The one answer: the deletion, whose value is no deletion request, reports its failure.
  Settled(*t);
  std::optional<KoraMessage> answer = out->try_recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Interface, "evt.error.report");
  EXPECT_EQ(std::get<std::string>(answer->Value), "delete failed");
  EXPECT_EQ(out->size(), 0u);
}

// An alarm report as the engine hands it on: recorded as one point.
KoraMessage Report(const std::string& event) {
  KoraMessage m =
      BusMessage("amber_kite", "evt.notification.report",
                 std::map<std::string, std::string>{{"EventName", event}, {"DeviceId", "1"}});
  m.ValueType = "str_map";
  return m;
}

// A page request, as it arrives from the bus.
KoraMessage PageRequest() {
  return testsupport::BusMessageFromBroker({.serv = "slate_kite",
                                            .type = "cmd.timeline.get",
                                            .val_t = "object",
                                            .val = R"({"limit":5})",
                                            .src = std::nullopt});
}

int Writes(db::fakes::FakeServer& server) {
  int n = 0;
  for (const db::fakes::Call& c : server.Calls()) n += c.op == "write";
  return n;
}

// Points written, whatever the batches.
std::size_t WrittenPoints(db::fakes::FakeServer& server) {
  std::size_t n = 0;
  for (const db::fakes::Call& c : server.Calls()) n += c.batch.points.size();
  return n;
}

TEST_F(TimelineTest, StopIsLoggedOnceAndEndsTheTakingInButNotWhatWasHandedOver) {
  base::Event gate;
  base::Event in_query;
  HoldPages(gate, in_query);
  auto t = Make();
  EXPECT_EQ(Count("[timeline] Started"), 1);
  const int created = Writes(*server_);

  t->processKoraMessage(PageRequest());
  ASSERT_TRUE(in_query.WaitFor(kBound));
  t->processKoraMessage(Report("smoke_detected"));  // handed over while the page is being read
  std::thread other([&] { t->Stop(); });
  t->Stop();
  other.join();
  t->processKoraMessage(Report("flood_detected"));  // after the stop: not taken in
  gate.Set();
  t.reset();  // waits for the database thread

  EXPECT_EQ(Count("[timeline] Stop receiver"), 1);
  EXPECT_EQ(Writes(*server_) - created, 1);
  EXPECT_EQ(Count("[timeline] New event smoke_detected for 1 saved to DB"), 1);
  EXPECT_EQ(Count("[timeline] New event flood_detected for 1 saved to DB"), 0);
  EXPECT_EQ(Count("[timeline] Database backlog full: 1 events dropped"), 0);
}

TEST_F(TimelineTest, AStoppedTimelineDoesNotSettle) {
  auto t = Make();
  EXPECT_TRUE(t->Settle(kBound));
  t->Stop();
  EXPECT_FALSE(t->Settle(1ms));
}

TEST_F(TimelineTest, AFaultInOneBusMessageIsAbsorbedAndTheNextIsHandled) {
  TimelineOptions options;
  options.onBusMessage = [](const KoraMessage& m) {
    if (m.Source == "bad") throw std::runtime_error("index out of range");
    if (m.Source == "worse") throw 42;
  };
  auto t = Make(std::move(options));
  log_.Clear();

  t->processKoraMessage(BusMessage("amber_kite", "e", std::string("v"), "bad"));
  t->processKoraMessage(BusMessage("amber_kite", "e", std::string("v"), "worse"));
  // A type nothing handles: the routing line is all it logs.
  t->processKoraMessage(BusMessage("slate_kite", "e", std::string("v"), "last"));
  t->Stop();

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

TEST_F(TimelineTest, AFaultInDatabaseWorkIsAbsorbedAndTheNextIsDone) {
  server_->on_query = [](const db::fakes::Call& c) -> base::Result<db::Response> {
    if (c.statement.rfind("SELECT", 0) == 0) throw std::runtime_error("bad answer");
    return db::Response{};
  };
  auto t = Make();
  const int created = Writes(*server_);
  log_.Clear();

  t->processKoraMessage(PageRequest());
  t->processKoraMessage(Report("smoke_detected"));
  Settled(*t);

  EXPECT_EQ(Count("panic in time.processKoraMessage: bad answer"), 1);
  EXPECT_EQ(Writes(*server_) - created, 1);
  EXPECT_EQ(Count("[timeline] New event smoke_detected for 1 saved to DB"), 1);
}

TEST_F(TimelineTest, AFaultInTheCaptureIsLoggedAndRaisedAgain) {
  TimelineOptions options;
  options.onTessMessage = [](const tesselkit::model::TesselMsg& m) {
    if (m.Msg.Type == "notify") throw std::runtime_error("nil map");
  };
  auto t = Make(std::move(options));
  log_.Clear();

  EXPECT_THROW(t->processTessMessage(Tess("notify")), std::runtime_error);

  std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(log_.Messages());
  EXPECT_EQ(lines[0], (Line{Level::kError, "panic in time.StartReceiving: nil map"}));
  EXPECT_EQ(lines[1].level, Level::kError);
}

// The caller is the event loop: a database that stops answering costs history, never a wait.
// A full buffer drops its oldest events, counted; the newest are kept.
TEST_F(TimelineTest, AFullWriteBufferDropsTheOldestHistoryWithoutHoldingUpTheCaller) {
  base::Event gate;
  base::Event in_query;
  HoldPages(gate, in_query);
  TimelineOptions options;
  options.db.buffer = 2;
  auto t = Make(std::move(options));
  struct OpenGate {
    base::Event& gate;
    ~OpenGate() { gate.Set(); }  // a failed assertion must not leave the thread stuck
  } open_gate{gate};
  const int created = Writes(*server_);

  t->processKoraMessage(PageRequest());
  ASSERT_TRUE(in_query.WaitFor(kBound));
  log_.Clear();
  base::Event fed;
  std::thread loop([&] {
    for (const char* event : {"smoke_detected", "flood_detected", "tamper", "motion_detected"}) {
      t->processKoraMessage(Report(event));
    }
    fed.Set();
  });
  const bool waited = !fed.WaitFor(kBound);
  gate.Set();
  loop.join();
  ASSERT_FALSE(waited) << "the caller waited for the database";
  Settled(*t);

  // The first two gave way to the last two, in one line for the first drop (the next one in
  // the same minute is counted for the next line).
  EXPECT_GE(Writes(*server_) - created, 1);
  EXPECT_EQ(Count("[timeline] New event smoke_detected for 1 saved to DB"), 0);
  EXPECT_EQ(Count("[timeline] New event flood_detected for 1 saved to DB"), 0);
  EXPECT_EQ(Count("[timeline] New event tamper for 1 saved to DB"), 1);
  EXPECT_EQ(Count("[timeline] New event motion_detected for 1 saved to DB"), 1);
  EXPECT_EQ(Count("[timeline] Write buffer full: 1 oldest events dropped"), 1);
  t->Stop();
  t.reset();
  // Both kept events waited together: one request.
  EXPECT_EQ(Count("[timeline] Database writes: stored=2 batches=1 retries=0 dropped=2 refused=0"),
            1);
}

// Points keep the order and the time they were taken in with, however long they waited.
TEST_F(TimelineTest, PointsAreWrittenInOrderWithTheTimeTheyWereTakenIn) {
  auto t = Make();
  auto event = [](std::size_t i) { return i % 2 ? "smoke_detected" : "flood_detected"; };
  for (std::size_t i = 0; i < 50; ++i) t->processKoraMessage(Report(event(i)));
  Settled(*t);

  std::vector<db::Point> points;
  for (const db::fakes::Call& c : server_->Calls()) {
    if (c.op == "write") points.insert(points.end(), c.batch.points.begin(), c.batch.points.end());
  }
  ASSERT_EQ(points.size(), 50u);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(points[i - 1].time, points[i].time);
    }
    EXPECT_EQ(points[i].tags.at("event_id"), std::to_string(events::EventMap().at(event(i)).Id));
  }
}

// Answers go out from the database thread while another thread sets the sink, and two stops
// meet. Meant for the ThreadSanitizer build as much as for its own checks.
TEST_F(TimelineTest, AnswersFromTheDatabaseThreadMeetSinkChangesAndStops) {
  constexpr int kRequests = 100;
  auto t = Make();

  // Every sink counts into the same figure; a thread sets new ones while the answers flow.
  std::atomic<int> answers{0};
  auto counting = [&answers](korakit::KoraMessage) { ++answers; };
  t->SetAnswerSink(counting);
  std::thread registrar([&] {
    for (int i = 0; i < 3; ++i) t->SetAnswerSink(counting);
  });
  for (int i = 0; i < kRequests; ++i) {
    // A deletion of nothing in particular: answered with its error report.
    t->processKoraMessage(i % 2 ? BusMessage("slate_kite", "cmd.timeline.delete")
                                : Report("smoke_detected"));
  }
  registrar.join();
  Settled(*t);
  std::thread other([&] { t->Stop(); });
  t->Stop();
  other.join();
  t.reset();

  EXPECT_EQ(WrittenPoints(*server_), static_cast<std::size_t>(kRequests / 2));
  EXPECT_EQ(answers.load(), kRequests / 2) << "every answer reached a sink, once";
  EXPECT_EQ(Count("[timeline] Stop receiver"), 1);
}

}  // namespace
}  // namespace timeline::timeline_test
