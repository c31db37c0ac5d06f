// The timeline service against a real influxd: its database made before it is built, then
// recording, queries and deletions: what the server stores for each event, and what apps get
// back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korakit/message.hpp"
#include "support/answers.hpp"
#include "support/free_port.hpp"
#include "support/influxd_fixture.hpp"
#include "support/kora_messages.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/timeline_records_fixture.hpp"
#include "support/timeline_settled.hpp"
#include "timeline/db_worker.hpp"
#include "timeline/query.hpp"
#include "timeline/timeline.hpp"

namespace timeline::records_test {
namespace {

using korakit::KoraMessage;
using logging::Level;
using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::BusMessageFromBroker;
using testsupport::Settled;
using Lines = std::vector<testsupport::LogLine>;
using namespace std::chrono_literals;

// Bus messages as they arrive from the broker; `val` and `props` are JSON text.
KoraMessage Report(const std::string& val, const std::string& props = "null") {
  return BusMessageFromBroker({.serv = "amber_kite",
                               .type = "evt.notification.report",
                               .val_t = "str_map",
                               .val = val,
                               .props = props});
}
KoraMessage Custom(const std::string& val) {
  return BusMessageFromBroker(
      {.serv = "slate_kite", .type = "cmd.timeline.set", .val_t = "str_map", .val = val});
}
KoraMessage Get(const std::string& val) {
  return BusMessageFromBroker(
      {.serv = "slate_kite", .type = "cmd.timeline.get", .val_t = "object", .val = val});
}
KoraMessage Delete(const std::string& val) {
  return BusMessageFromBroker(
      {.serv = "slate_kite", .type = "cmd.timeline.delete", .val_t = "str_map", .val = val});
}

class TimelineOnServer : public influx_test::InfluxdSuite {
 protected:
  void SetUp() override {
    InfluxdSuite::SetUp();
    if (HasFatalFailure()) return;
    config::AppConfig config;
    config.Influx = {server_->addr(), "timeline", "", ""};
    TimelineOptions options;
    options.db.spool_dir = {};
    timeline_ = NewTimelineClient(config, infra_, std::move(options));
    answers_ = testsupport::CollectAnswers(*timeline_);
    log_.Clear();
  }

  // Every stored point as a column → value object without its time, oldest first; null columns
  // left out.
  std::vector<json> Stored() {
    Settled(*timeline_);
    std::vector<json> points = server_->Points("alarm", "timeline");
    for (json& p : points) p.erase("time");
    return points;
  }

  std::optional<KoraMessage> Next() {
    Settled(*timeline_);
    return answers_->try_recv();
  }

  // The answer to `request`; a failure when there is none.
  ordered_json Ask(const std::string& request) {
    timeline_->processKoraMessage(Get(request));
    std::optional<KoraMessage> m = Next();
    if (!m) {
      ADD_FAILURE() << "no answer to " << request;
      return nullptr;
    }
    EXPECT_EQ(m->Interface, "evt.timeline.report");
    const auto* v = std::get_if<ordered_json>(&m->Value);
    return v ? *v : ordered_json();
  }

  tesselkit::infrastructure::Infrastructure infra_;
  testsupport::LogCapture log_;
  std::unique_ptr<Timeline> timeline_;
  testsupport::Answers answers_;
};

TEST(TimelineServiceOnServer, NewTimelineClientCreatesTheDatabaseBeforeItReturns) {
  influx_test::Influxd server;
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(server.Rows("SHOW DATABASES"), json::array());

  config::AppConfig config;
  config.Influx = {server.addr(), "timeline", "", ""};
  tesselkit::infrastructure::Infrastructure infra;
  TimelineOptions options;
  options.db.spool_dir = {};
  auto t = NewTimelineClient(config, infra, std::move(options));
  ASSERT_NE(t, nullptr);

  // Checked straight away: nothing of the creation may still be under way.
  EXPECT_EQ(server.Rows("SHOW DATABASES"), json::array({json::array({"timeline"})}));
  EXPECT_EQ(server.Rows("SHOW RETENTION POLICIES ON timeline"),
            json::array({json::array({"autogen", "0s", "168h0m0s", 1, false}),
                         json::array({"timeline-retention", "720h0m0s", "24h0m0s", 1, true})}));
}

TEST(TimelineServiceOnServer, AnUnreachableServerIsLoggedAndTheServiceIsBuiltAllTheSame) {
  testsupport::LogCapture log;
  config::AppConfig config;
  config.Influx = {"http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()),
                   "timeline", "", ""};
  tesselkit::infrastructure::Infrastructure infra;
  TimelineOptions options;
  options.db.spool_dir = {};
  auto t = NewTimelineClient(config, infra, std::move(options));
  ASSERT_NE(t, nullptr);
  int errors = 0;
  for (const auto& l : log.All()) errors += l.level == logging::Level::kError;
  EXPECT_EQ(errors, 1) << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(testsupport::CollectAnswers(*t)->size(), 0u);
}

TEST_F(TimelineOnServer, NotificationReportsAreStoredWithTheirFieldsAndTags) {
  timeline_->processKoraMessage(
      Report(R"({"EventName":"smoke_detected","DeviceId":"12","MessageContent":"Smoke!",)"
             R"("RoomName":"Kitchen"})",
             R"({"alias":"front"})"));
  timeline_->processKoraMessage(
      Report(R"({"EventName":"not_in_catalogue","DeviceId":"12","MessageContent":"Smoke!"})"));
  timeline_->processKoraMessage(Report(R"({"EventName":"smoke_detected","DeviceId":"abc"})"));
  timeline_->processKoraMessage(Report(R"({"EventName":"","MessageContent":"m"})"));

  std::vector<json> stored = Stored();
  ASSERT_EQ(stored.size(), 3u) << server_->LogText();
  EXPECT_EQ(stored[0], json({{"device_id", 12},
                             {"value", "Smoke!"},
                             {"type", ""},
                             {"event_id", "6"},
                             {"severity", "2"},
                             {"event_type", "smoke"},
                             {"room_name", "Kitchen"},
                             {"alias", "front"}}));
  EXPECT_EQ(stored[1], json({{"device_id", 12},
                             {"note_en", "Smoke!"},
                             {"event_id", "74"},
                             {"severity", "3"},
                             {"event_type", "message"}}));
  EXPECT_EQ(
      stored[2],
      json({{"device_id", 0}, {"value", "m"}, {"type", ""}, {"event_id", "0"}, {"severity", "0"}}));
  // No store failure behind any of it.
  for (const auto& l : log_.AtLeast(Level::kError)) ADD_FAILURE() << l.message;
}

TEST_F(TimelineOnServer, PropertiesTheServerWouldRefuseDoNotCostTheEvent) {
  // A tag named "time" makes the server drop the whole point, and a tag key equal to a field
  // key is stored beside the field; the answer must still read the field.
  timeline_->processKoraMessage(
      Report(R"({"EventName":"smoke_detected","DeviceId":"1","MessageContent":"Smoke!"})",
             R"({"time":"12:00","value":"from a property","":"x"})"));
  std::vector<json> stored = Stored();
  ASSERT_EQ(stored.size(), 1u) << server_->LogText();
  EXPECT_EQ(stored[0]["time_tag"], "12:00");
  EXPECT_EQ(stored[0]["value"], "Smoke!");
  EXPECT_EQ(stored[0]["value_1"], "from a property");

  ordered_json answer = Ask("{}");
  ASSERT_EQ(answer["events"].size(), 1u);
  EXPECT_EQ(answer["events"][0]["data"]["value"], "Smoke!");
}

TEST_F(TimelineOnServer, CustomMessages) {
  timeline_->processKoraMessage(Custom(R"({"message_en":"Hello"})"));
  timeline_->processKoraMessage(Custom(R"({"message_en":"","sender":"Ann"})"));
  EXPECT_EQ(
      log_.AtLeast(Level::kWarning),
      (Lines{{Level::kWarning, "[timeline] message_no is missing in map[message_en:Hello]"},
             {Level::kWarning, "[timeline] sender is missing in map[message_en:Hello]"},
             {Level::kError, "[timeline] message_en is missing in map[message_en: sender:Ann]"}}));
  std::vector<json> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], json({{"note_en", "Hello"},
                             {"note_no", ""},
                             {"user_fullname", ""},
                             {"event_id", "74"},
                             {"severity", "3"},
                             {"event_type", "message"}}));
}

TEST_F(TimelineOnServer, PagesAreAnsweredNewestFirstWithTheWholeCount) {
  for (int i = 0; i < 3; ++i) {
    timeline_->processKoraMessage(Report(R"({"EventName":"tamper","DeviceId":")" +
                                         std::to_string(i) + R"(","MessageContent":"m)" +
                                         std::to_string(i) + R"("})"));
  }
  timeline_->processKoraMessage(Custom(R"({"message_en":"Hi","message_no":"Hei","sender":"Ann"})"));
  // An alarm with an identification carries the access control record.
  timeline_->processKoraMessage(
      Report(R"({"EventName":"access_granted","DeviceId":"4","MessageContent":"open"})",
             R"({"identification":"1234","slot":"2"})"));

  ordered_json page = Ask(R"({"limit":2})");
  ASSERT_EQ(page["events"].size(), 2u) << page.dump();
  EXPECT_EQ(page["total"], 4);  // custom messages have no "value"
  const ordered_json& newest = page["events"][0];
  EXPECT_EQ(newest["event_id"], 88);
  EXPECT_EQ(newest["data"]["access_control"].dump(),
            R"({"Alias":"","Id_type":"","Identification":"1234","Permission":"","Slot":"2",)"
            R"("User_id":""})");
  const ordered_json& custom = page["events"][1];
  EXPECT_EQ(custom["event_id"], 74);
  EXPECT_EQ(custom["severity"], 3);
  EXPECT_EQ(custom["data"].dump(),
            R"({"device_name":"","room_name":"","area_name":"","value":"","threshold":"",)"
            R"("note_en":"Hi","note_no":"Hei","type":"","actor":{"name":{"fullname":"Ann"}}})");

  ordered_json next = Ask(R"({"limit":2,"start":2})");
  ASSERT_EQ(next["events"].size(), 2u);
  EXPECT_EQ(next["events"][0]["data"]["value"], "m2");
  EXPECT_FALSE(next["events"][0]["data"].contains("access_control"));
  EXPECT_EQ(next["events"][1]["data"]["value"], "m1");

  // No limit asked: every event, up to the cap.
  EXPECT_EQ(Ask("{}")["events"].size(), 5u);
}

TEST_F(TimelineOnServer, AnUnlimitedPageIsCappedAndItsTotalCountsEverything) {
  const int n = kMaxPage + 5;
  // Within the retention policy's 30 days, or the server refuses them; one a millisecond, oldest
  // first.
  const long long start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch() - 1h)
                              .count();
  std::string lines;
  for (int i = 1; i <= n; ++i) {
    lines += "alarm,event_id=6,severity=2 value=\"v" + std::to_string(i) + "\",device_id=1i " +
             std::to_string(start + i * 1'000'000LL) + "\n";
  }
  ASSERT_EQ(server_->Write(lines, "timeline"), 204);
  for (const char* request : {"{}", R"({"limit":0})"}) {
    SCOPED_TRACE(request);
    ordered_json page = Ask(request);
    ASSERT_EQ(page["events"].size(), static_cast<std::size_t>(kMaxPage));
    EXPECT_EQ(page["total"], n);
    EXPECT_EQ(page["events"][0]["data"]["value"], "v" + std::to_string(n)) << "newest first";
  }
  ordered_json rest = Ask(R"({"limit":10,"start":1000})");
  ASSERT_EQ(rest["events"].size(), 5u);
  EXPECT_EQ(rest["events"][4]["data"]["value"], "v1");
}

// The database restarting while alarms arrive (a hub update): every event is kept and stored
// once it is back, in time order, each once.
TEST_F(TimelineOnServer, EventsOfADatabaseOutageAreStoredOnceItIsBack) {
  server_->Stop();
  constexpr int kAlarms = 200;
  for (int i = 0; i < kAlarms; ++i) {
    timeline_->processKoraMessage(Report(R"({"EventName":"smoke_detected","DeviceId":")" +
                                         std::to_string(i) + R"(","MessageContent":"m"})"));
  }
  ASSERT_TRUE(server_->Start());
  json rows;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    rows = server_->Rows("SELECT device_id FROM alarm", "timeline");
    if (rows.size() >= static_cast<std::size_t>(kAlarms)) break;
    std::this_thread::sleep_for(100ms);  // the retry pause is the service's, 1 s doubling
  }
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kAlarms));
  for (int i = 0; i < kAlarms; ++i) EXPECT_EQ(rows[i][1], i) << "in time order, each once";
  EXPECT_EQ(log_.CountPrefix("[timeline] Database not taking writes: "), 1);
  // Logged once the server's answer is read, which may come after the rows can be read.
  EXPECT_TRUE(log_.WaitForPrefix("[timeline] The database takes writes again"));
  EXPECT_EQ(log_.CountPrefix("[timeline] The database takes writes again"), 1);
}

// A burst goes to the server in a handful of requests, and every event reads back whole.
TEST_F(TimelineOnServer, ABurstIsStoredInAFewRequestsWithEveryEventWhole) {
  constexpr int kBurst = 5000;
  // How many events come together depends on how fast they arrive against how fast the server
  // answers; held while the burst arrives, it answers the first write only after the last event.
  server_->Pause();
  for (int i = 0; i < kBurst; ++i) {
    timeline_->processKoraMessage(Report(
        R"({"EventName":"smoke_detected","DeviceId":")" + std::to_string(i) +
            R"(","DeviceName":"Smoke )" + std::to_string(i % 7) + R"(","MessageContent":"Smoke!"})",
        R"({"seq":")" + std::to_string(i) + R"("})"));
  }
  server_->Resume();
  std::vector<json> stored = Stored();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    const json& p = stored[i];
    EXPECT_EQ(p["device_id"], i);
    EXPECT_EQ(p["seq"], std::to_string(i)) << "oldest first, each once";
    EXPECT_EQ(p["device_name"], "Smoke " + std::to_string(i % 7));
    EXPECT_EQ(p["value"], "Smoke!");
    EXPECT_EQ(p["event_type"], "smoke");
    if (testing::Test::HasFailure()) break;
  }
  timeline_.reset();  // the counters come out at stop
  int batches = -1;
  for (const std::string& m : log_.Messages()) {
    std::sscanf(m.c_str(), "[timeline] Database writes: stored=5000 batches=%d", &batches);
  }
  // The first event alone, then the rest in batches of at most 5,000 events or 1 MB.
  EXPECT_GT(batches, 1);
  EXPECT_LE(batches, 5) << "one request per event would be 5,000";
}

// The server refuses one event of a batch (a field of another type than the stored ones): the
// others of the batch are stored, each once although the batch was sent and then each event
// alone again.
TEST_F(TimelineOnServer, AnEventTheServerRefusesCostsOnlyItselfAndResentEventsAreStoredOnce) {
  db::Influx store(config::InfluxDbSettings{server_->addr(), "timeline", "", ""});
  store.createDb();
  log_.Clear();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto point = [now](int i, db::FieldValue device_id) {
    return db::Point{
        "alarm",
        {{"event_id", std::to_string(i)}},
        {{"value", std::string("event ") + std::to_string(i)}, {"device_id", device_id}},
        now + std::chrono::seconds(i)};
  };
  {
    DbWorker worker(store, {.spool_dir = {}});
    // Held while they arrive, so that they go to the server together (after the first, which
    // may go alone).
    server_->Pause();
    worker.Record(point(0, std::int64_t{10}));
    worker.Record(point(1, std::int64_t{11}));
    worker.Record(point(2, std::string("twelve")));
    worker.Record(point(3, std::int64_t{13}));
    server_->Resume();
    ASSERT_TRUE(worker.Settle(std::chrono::seconds(10)));
  }
  const json rows = server_->Rows("SELECT event_id, device_id FROM alarm", "timeline");
  std::vector<std::string> ids;
  for (const json& row : rows) ids.push_back(row[1].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "3"}));
  EXPECT_EQ(log_.CountPrefix("<InfluxDb> "), 1) << "the refused event, with the server's words";
  bool named = false;
  for (const std::string& m : log_.Messages()) named |= m.find("field type conflict") != m.npos;
  EXPECT_TRUE(named);
  EXPECT_EQ(log_.CountPrefix("[timeline] Database writes: stored=3 batches="), 1);
  EXPECT_EQ(log_.CountPrefix("[timeline] Database not taking writes"), 0);
}

// A hung server at stop: its events go to the spool, then it stores the write it held after all,
// as if the process had died between that write and the file's removal. The next start sends
// those events again with the others, and the server, which keeps one point per series and
// time, stores each once, at its own time.
TEST_F(TimelineOnServer, SpooledEventsTheServerHadStoredAreStoredOnceAtTheNextStart) {
  db::Influx store(config::InfluxDbSettings{server_->addr(), "timeline", "", ""});
  store.createDb();
  testsupport::TempDir spool("ak-spool");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<db::Point> points;
  for (int i = 0; i < 4; ++i) {
    points.push_back(db::Point{"alarm",
                               {{"event_id", std::to_string(i)}},
                               {{"value", std::string("event ") + std::to_string(i)}},
                               now - std::chrono::minutes(10) + std::chrono::milliseconds(i)});
  }
  const std::string count = "SELECT count(\"value\") FROM alarm";
  {
    // The spool thread runs 10 nice steps down: beside the sanitizer tests it may take longer
    // than the service's 200 ms at stop to be scheduled, which is not what this case is about.
    DbWorker worker(store, {.stop_grace = 200ms,
                            .stop_report_after = 100ms,
                            .spool_dir = spool.path().string(),
                            .stop_spool_wait = 10s});
    server_->Pause();
    for (const db::Point& p : points) worker.Record(p);
    worker.Close();
    ASSERT_TRUE(log_.WaitForLine("[timeline] 4 events kept in the spool for the next start"));
    server_->Resume();
  }
  const json first = server_->Rows(count, "timeline");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_GE(first[0][1].get<int>(), 1) << "the held write was stored after all";
  ASSERT_TRUE(std::filesystem::exists(spool.path() / Spool::kFileName));

  log_.Clear();
  {
    DbWorker worker(store, {.spool_dir = spool.path().string()});
    ASSERT_TRUE(worker.Settle(10s));
  }
  EXPECT_EQ(log_.Count("[timeline] 4 events from the spool go to the database first"), 1);
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
  const json rows = server_->Rows("SELECT event_id, value FROM alarm", "timeline");
  ASSERT_EQ(rows.size(), 4u) << rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], db::FormatRFC3339Nano(points[i].time));
    EXPECT_EQ(rows[i][1], std::to_string(i));
  }
}

TEST_F(TimelineOnServer, WindowsAndTimeTexts) {
  timeline_->processKoraMessage(Report(R"({"EventName":"tamper","MessageContent":"m"})"));

  log_.Clear();
  ordered_json empty = Ask(R"({"from":"2000-01-01T00:00:00Z","to":"2000-01-02T00:00:00Z"})");
  EXPECT_EQ(empty.dump(), R"({"events":null,"total":0})");
  EXPECT_EQ(log_.AtLeast(Level::kWarning), (Lines{{Level::kWarning, "[timeline] Query failed :"}}));

  // An offset and a fraction the server reads once normalised; the event lies inside.
  log_.Clear();
  ordered_json found =
      Ask(R"({"from":"2024-03-01T10:00:00.500+01:00","to":"2200-01-01T00:00:00,0Z"})");
  EXPECT_EQ(found["events"].size(), 1u);
  bool traced = false;
  for (const Line& l : log_.All()) {
    traced |= l.level == Level::kTrace && l.message.find(
                                              "time > '2024-03-01T10:00:00.5+01:00' AND time < "
                                              "'2200-01-01T00:00:00Z'") != std::string::npos;
  }
  EXPECT_TRUE(traced);

  // The server holds times from 1677 to 2262 only and refuses the statement beyond.
  log_.Clear();
  timeline_->processKoraMessage(Get(R"({"to":"2999-01-01T00:00:00Z"})"));
  EXPECT_FALSE(Next());
  EXPECT_EQ(log_.AtLeast(Level::kWarning),
            (Lines{{Level::kError,
                    "[timeline] Error querying timeline: time "
                    "2999-01-01T00:00:00Z overflows time literal"}}));

  log_.Clear();
  timeline_->processKoraMessage(Get(R"({"from":"yesterday"})"));
  EXPECT_FALSE(Next());
  EXPECT_EQ(log_.AtLeast(Level::kError).size(), 2u);
}

// Custom messages carry no "value": the server counts nothing and answers the count with no
// series, which is a total of 0, and the page is still answered.
TEST_F(TimelineOnServer, ATimelineOfCustomMessagesOnlyIsAnsweredWithTotalZero) {
  timeline_->processKoraMessage(
      Custom(R"({"message_en":"Hello","message_no":"Hei","sender":"A"})"));
  log_.Clear();
  auto page = Ask("{}");
  EXPECT_EQ(page["total"], 0) << page;
  ASSERT_EQ(page["events"].size(), 1u) << page;
  EXPECT_EQ(page["events"][0]["data"]["note_en"], "Hello");
  EXPECT_TRUE(log_.AtLeast(Level::kError).empty());
  timeline_->processKoraMessage(Report(R"({"EventName":"tamper","MessageContent":"m"})"));
  EXPECT_EQ(Ask("{}")["total"], 1);
}

TEST_F(TimelineOnServer, DeletionRemovesExactlyTheNamedEvent) {
  timeline_->processKoraMessage(
      Custom(R"({"message_en":"Bye","message_no":"Ha det","sender":"A"})"));
  timeline_->processKoraMessage(Report(R"({"EventName":"tamper","MessageContent":"m"})"));
  ordered_json before = Ask("{}");
  ASSERT_EQ(before["events"].size(), 2u);
  const ordered_json& custom = before["events"][1];
  ASSERT_EQ(custom["event_id"], 74);
  const std::string timestamp = custom["timestamp"];

  // Refused: the report carries the reason.
  timeline_->processKoraMessage(Delete(R"({"timestamp":")" + timestamp + R"(","event_id":"7a"})"));
  std::optional<KoraMessage> refused = Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Interface, "evt.error.report");
  EXPECT_EQ(std::get<std::string>(refused->Value), "delete failed");
  ASSERT_TRUE(refused->Properties);
  EXPECT_EQ(refused->Properties->at("msg"), "[timeline] event_id must be numeric, got: 7a");
  EXPECT_EQ(refused->Properties->at("src"), "cmd.timeline.delete");

  // The right time with another identifier matches nothing and is no error.
  timeline_->processKoraMessage(Delete(R"({"timestamp":")" + timestamp + R"(","event_id":"6"})"));
  EXPECT_FALSE(Next());
  EXPECT_EQ(Stored().size(), 2u);

  timeline_->processKoraMessage(Delete(R"({"timestamp":")" + timestamp + R"(","event_id":"74"})"));
  EXPECT_FALSE(Next());
  ordered_json after = Ask("{}");
  ASSERT_EQ(after["events"].size(), 1u);
  EXPECT_EQ(after["events"][0]["data"]["value"], "m");
}

}  // namespace
}  // namespace timeline::records_test
