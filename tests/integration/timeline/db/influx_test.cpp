// The timeline store against a real influxd: database creation, round trips of awkward text,
// deletion, reset and a server that is not there; then against one that requires credentials,
// where every request carries the configured ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/clocks.hpp"
#include "support/free_port.hpp"
#include "support/influxd_fixture.hpp"
#include "support/log_capture.hpp"
#include "timeline/db/influx.hpp"
#include "timeline/db/influx_http.hpp"
#include "timeline/db/line_protocol.hpp"

namespace timeline::db {
namespace {

using influx_test::Influxd;
using nlohmann::json;
using testsupport::LogCapture;
using L = testsupport::LogLine;
using logging::Level;

// Drives an Influx store through its public calls and checks the outcome on the server itself,
// through server_, as well as in the returned errors and the captured log lines. Write encodes
// points and sends them through the same store whose Query, DeletePoint and ResetDB are then
// checked. The database must exist before a write, so tests call createDb or create it on the
// server first. Exact row counts, and the last test's check that no timeline database exists, need
// each test to start without one left from before. The row below holds name, duration, shard group
// duration, replication and default flag.
const json kPolicy30d = json::array({"timeline-retention", "720h0m0s", "24h0m0s", 1, true});

// The points written as the database thread writes events: stamped with the store's `Now`, as
// "ns" lines, all in one request.
base::Error Write(Influx& influx, const std::vector<Point>& points) {
  std::string lines;
  for (const Point& p : points) {
    // An encoding error returns before the request is made, so a batch with one bad point sends
    // nothing at all.
    if (base::Error err = AppendLine(lines, p, "ns")) return err;
  }
  return influx.WriteLines(std::move(lines));
}
// Takes fields before tags, whereas Point takes tags before fields; the braced lists at the call
// sites look alike, so mind the order. The time is the store's clock at the moment of the call.
base::Error Write(Influx& influx, const Fields& fields, const Tags& tags) {
  return Write(influx, {Point{"alarm", tags, fields, influx.Now()}});
}

class InfluxStoreOnServer : public influx_test::InfluxdSuite {
 protected:
  config::InfluxDbSettings Settings() const { return {server_->addr(), "timeline", "", ""}; }

  // Every row of the measurement with its non-null columns, keyed by column name.
  std::vector<json> Points(const std::string& measurement = "alarm") const {
    return server_->Points(measurement, "timeline");
  }

  // GoogleTest builds a new fixture object for each test, so whole-log comparisons don't see lines
  // from an earlier test.
  LogCapture log_;
};

TEST_F(InfluxStoreOnServer, CreateDbMakesTheDatabaseAndPolicyAndRepeatsHarmlessly) {
  Influx influx(Settings());
  influx.createDb();
  // Each row is an array even for a single column, hence the one-element array searched for.
  // Searching instead of comparing the whole list lets other databases and policies, such as the
  // server's autogen, be present.
  json dbs = server_->Rows("SHOW DATABASES");
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), json::array({"timeline"})), dbs.end()) << dbs;
  json policies = server_->Rows("SHOW RETENTION POLICIES ON timeline");
  EXPECT_NE(std::find(policies.begin(), policies.end(), kPolicy30d), policies.end()) << policies;

  // Compared as the complete log: a statement that failed would put an error line after its own
  // info line and break the match.
  const std::vector<L> three = {
      {Level::kInfo, "<InfluxDb> Create database"},
      {Level::kInfo, "<InfluxDb> Create retention policy"},
      {Level::kInfo, "<InfluxDb> Update retention policy [TODO: remove]"}};
  EXPECT_EQ(log_.All(), three);

  // The second run has to log the same three lines, with no complaint that something exists
  // already, and leave the full policy list unchanged.
  log_.Clear();
  influx.createDb();
  EXPECT_EQ(log_.All(), three);
  EXPECT_EQ(server_->Rows("SHOW RETENTION POLICIES ON timeline"), policies);
}

TEST_F(InfluxStoreOnServer, CreateDbBringsAnExistingPolicyToThirtyDays) {
  // Starts from a policy that differs from kPolicy30d in two columns: 10 days read back as 240h
  // instead of 720h, and the default flag is false. createDb has to correct both on the existing
  // policy.
  server_->Query("CREATE DATABASE timeline");
  server_->Query(
      "CREATE RETENTION POLICY \"timeline-retention\" ON \"timeline\" DURATION 10d REPLICATION 1");
  json before = server_->Rows("SHOW RETENTION POLICIES ON timeline");
  // Establishes the starting state; without it the test could pass on a policy that had never been
  // different.
  ASSERT_NE(std::find(before.begin(), before.end(),
                      json::array({"timeline-retention", "240h0m0s", "24h0m0s", 1, false})),
            before.end())
      << before;

  Influx(Settings()).createDb();
  json after = server_->Rows("SHOW RETENTION POLICIES ON timeline");
  EXPECT_NE(std::find(after.begin(), after.end(), kPolicy30d), after.end()) << after;
  for (const L& l : log_.All()) EXPECT_NE(l.level, Level::kError) << l.message;
}

TEST_F(InfluxStoreOnServer, PointsReadBackWithAwkwardTextInOneLine) {
  Influx influx(Settings());
  influx.createDb();
  // The two forms differ for a backslash at the end or before a comma, where it would run into the
  // line protocol's own escaping, and for line breaks. Each \r or \n becomes one space, so "\r\n"
  // gives two. Other backslashes come back as written.
  struct Text {
    std::string written, stored;
  };
  // Each text is used as a property key and as a value; the stored form is what the server
  // gives back (see line_protocol.hpp for the safe form).
  const Text texts[] = {
      {"comma,here", "comma,here"},
      {"space here", "space here"},
      {"equals=sign", "equals=sign"},
      {"quote\"and'apostrophe", "quote\"and'apostrophe"},
      {"back\\slash\\\\twice", "back\\slash\\\\twice"},
      {"trailing\\", "trailing/"},
      {"before\\,comma", "before/,comma"},
      {"line\nbreak\r\nend", "line break  end"},
      {"inject\nalarm,event_id=666 value=\"x\" 1", "inject alarm,event_id=666 value=\"x\" 1"},
      {"tab\tnul\x01", "tab\tnul\x01"},
      {"ünïcödé ✓", "ünïcödé ✓"},
  };
  // Line protocol has no empty tag values, so room_name is expected to be missing from the point,
  // while the empty string field "type" below must survive as "".
  Tags tags{{"event_id", "12"}, {"severity", "3"}, {"room_name", ""}, {"device_name", "Hall"}};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    tags["k" + std::to_string(i) + "_" + texts[i].written] = texts[i].written;
  }
  // A string field is quoted, so unlike the tags it must come back unchanged, including its
  // newline and final backslash.
  const std::string message = "multi\nline \"quoted\" back\\slash\\ ,= end\\";
  Fields fields{{"value", message},
                {"type", ""},
                {"device_id", std::int64_t{42}},
                {"user_fullname", "Åse Ø"}};
  ASSERT_FALSE(Write(influx, fields, tags));

  std::vector<json> points = Points();
  // If the newline in the "inject" text got through, the rest of that text would be a line of its
  // own and add a second alarm point.
  ASSERT_EQ(points.size(), 1u) << json(points);
  const json& p = points[0];
  EXPECT_EQ(p.value("event_id", ""), "12");
  EXPECT_EQ(p.value("severity", ""), "3");
  EXPECT_EQ(p.value("device_name", ""), "Hall");
  EXPECT_FALSE(p.contains("room_name")) << p;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    std::string key = "k" + std::to_string(i) + "_" + texts[i].stored;
    // The "<absent>" default keeps a missing column distinguishable from one holding an empty
    // string.
    EXPECT_EQ(p.value(key, std::string("<absent>")), texts[i].stored) << key << " in " << p;
  }
  EXPECT_EQ(p.value("value", ""), message);
  EXPECT_EQ(p.value("type", "<absent>"), "");
  EXPECT_EQ(p.value("device_id", 0), 42);
  EXPECT_EQ(p.value("user_fullname", ""), "Åse Ø");
  // Exactly the columns written: nothing leaked into extra tags or fields.
  EXPECT_EQ(p.size(), 1 + 4 + std::size(texts) + 3) << p;

  // The store's own query path reads the same point back.
  auto q = influx.Query("SELECT \"device_id\", \"value\" FROM \"alarm\"");
  ASSERT_TRUE(q.ok()) << q.error().text();
  ASSERT_EQ(q->size(), 1u);
  ASSERT_EQ((*q)[0].series.size(), 1u);
  const Series& s = (*q)[0].series[0];
  // The server puts time first although the query doesn't select it, so the selected columns start
  // at index 1.
  EXPECT_EQ(s.columns, (std::vector<std::string>{"time", "device_id", "value"}));
  ASSERT_EQ(s.values.size(), 1u);
  EXPECT_EQ(s.values[0][1], Value::Number("42"));
  EXPECT_EQ(s.values[0][2], Value::String(message));
}

TEST_F(InfluxStoreOnServer, QueryHandsOnTheServersNumbersAndErrors) {
  Influx influx(Settings());
  influx.createDb();
  std::vector<Point> batch;
  // The server keeps one point per series and time. A different n tag puts each point in its own
  // series, so two calls of Now() giving the same time can't merge points and lower the count of
  // 57.
  for (int i = 0; i < 57; ++i)
    batch.push_back({"alarm", {{"n", std::to_string(i)}}, {{"value", "v"}}, influx.Now()});
  ASSERT_FALSE(Write(influx, batch));
  // Sent past the store, straight to the server, where 204 is the success status of a write.
  ASSERT_EQ(server_->Write("ratio f=0.1,g=1e21,h=-12.5", "timeline"), 204);

  // Naming the policy shows that points written without one landed in timeline-retention, the
  // default that createDb set.
  auto count = influx.Query("SELECT COUNT(value) FROM \"timeline-retention\".\"alarm\"");
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(count->at(0).series.at(0).values.at(0).at(1), Value::Number("57"));
  auto floats = influx.Query("SELECT f, g, h FROM ratio");
  ASSERT_TRUE(floats.ok()) << floats.error().text();
  const auto& row = floats->at(0).series.at(0).values.at(0);
  EXPECT_EQ(row.at(1), Value::Number("0.1"));
  // Numbers are compared as the text the server sent: 1e21 went in and its reply spells it 1e+21.
  EXPECT_EQ(row.at(2), Value::Number("1e+21"));
  EXPECT_EQ(row.at(3), Value::Number("-12.5"));

  auto bad = influx.Query("SELEKT nothing");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("error parsing query"), std::string::npos)
      << bad.error().text();
  // This statement parses but names a database that doesn't exist; the server's words must come
  // through whole, with nothing added.
  Influx elsewhere({server_->addr(), "nosuchdb", "", ""});
  auto missing = elsewhere.Query("SELECT * FROM alarm");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "database not found: nosuchdb");
}

TEST_F(InfluxStoreOnServer, DeletePointRemovesExactlyThatTimeAndIdentifier) {
  // Times near now: older points would fall outside the 30-day policy.
  auto t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The store keeps reading this clock, so each Set changes what influx.Now() returns. It starts
  // on a whole second, so that offset 0 formats without a fraction.
  testsupport::ManualClock clock(t0);
  Influx influx(Settings(), std::make_unique<HttpClientFactory>(), clock);
  influx.createDb();
  auto at = [&](std::chrono::nanoseconds offset) { return Time(t0.time_since_epoch() + offset); };
  // Moves the clock before writing, so the point's time still comes from Now(). A failed ASSERT
  // leaves just this lambda; the count of five after the writes is what stops the test.
  auto write = [&](std::chrono::nanoseconds offset, const std::string& id, const std::string& m) {
    clock.Set(std::chrono::system_clock::time_point(at(offset).time_since_epoch()));
    ASSERT_FALSE(Write(influx, {Point{m, {{"event_id", id}}, {{"value", id}}, influx.Now()}}));
  };
  using std::chrono::nanoseconds;
  write(nanoseconds(123456789), "74", "alarm");  // the target
  write(nanoseconds(123456789), "75", "alarm");  // same time, other identifier
  write(nanoseconds(123456790), "74", "alarm");  // same identifier, 1 ns later
  write(nanoseconds(0), "74", "alarm");          // whole second: no fraction in the statement
  write(nanoseconds(5), "it's a \\test", "alarm");
  write(nanoseconds(6), "9", "al\"arm");
  // Five of the six writes: the last went to the measurement al"arm.
  ASSERT_EQ(Points().size(), 5u);

  EXPECT_FALSE(influx.DeletePoint("alarm", at(nanoseconds(123456789)), "74"));
  auto left = [&](const std::string& m) {
    std::vector<std::string> out;
    for (const json& p : Points(m))
      out.push_back(p.at("time").get<std::string>() + " " + p.at("event_id").get<std::string>());
    return out;
  };
  const std::string day = FormatRFC3339Nano(at(nanoseconds(0)));  // "...:SSZ"
  const std::string sec = day.substr(0, day.size() - 1);
  // Trailing zeros of the fraction are dropped, so 123456790 ns reads .12345679Z, while 5 ns keeps
  // its leading zeros as .000000005Z. The neighbour 1 ns later survives only if the deletion uses
  // full nanosecond precision.
  EXPECT_EQ(left("alarm"),
            (std::vector<std::string>{day + " 74", sec + ".000000005Z it's a \\test",
                                      sec + ".123456789Z 75", sec + ".12345679Z 74"}));

  EXPECT_FALSE(influx.DeletePoint("alarm", at(nanoseconds(0)), "74"));
  // The apostrophe would end the string literal in the statement if it weren't escaped, and the
  // backslash has to match literally.
  EXPECT_FALSE(influx.DeletePoint("alarm", at(nanoseconds(5)), "it's a \\test"));
  EXPECT_EQ(left("alarm"),
            (std::vector<std::string>{sec + ".123456789Z 75", sec + ".12345679Z 74"}));

  // Here the quote character is in the measurement name, which is a quoted identifier in the
  // statement and needs its own escaping.
  EXPECT_FALSE(influx.DeletePoint("al\"arm", at(nanoseconds(6)), "9"));
  EXPECT_TRUE(left("al\"arm").empty());
  // Nothing matching is not an error.
  EXPECT_FALSE(influx.DeletePoint("alarm", at(nanoseconds(1)), "74"));
}

TEST_F(InfluxStoreOnServer, ResetDbEmptiesTheTimeline) {
  Influx influx(Settings());
  influx.createDb();
  ASSERT_FALSE(Write(influx, {{"value", "x"}}, {{"event_id", "1"}}));
  ASSERT_EQ(Points().size(), 1u);
  log_.Clear();
  EXPECT_FALSE(influx.ResetDB());
  EXPECT_TRUE(Points().empty());
  // No points would also be found if the database were simply gone; the policy row shows it was
  // created again with its default policy.
  json policies = server_->Rows("SHOW RETENTION POLICIES ON timeline");
  EXPECT_NE(std::find(policies.begin(), policies.end(), kPolicy30d), policies.end()) << policies;
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"<InfluxDb>  Delete database", "<InfluxDb> Create database",
                                      "<InfluxDb> Create retention policy",
                                      "<InfluxDb> Update retention policy [TODO: remove]"}));
}

// Runs its own server because it stops and restarts it, which would disturb tests sharing the
// suite's one.
TEST(InfluxStoreStoppedServer, ResetFailsAndLeavesTheDatabaseAsItWas) {
  Influxd server;
  ASSERT_TRUE(server.Start());
  Influx influx({server.addr(), "timeline", "", ""});
  influx.createDb();
  ASSERT_FALSE(Write(influx, {{"value", "kept"}}, {{"event_id", "1"}}));
  server.Stop();

  LogCapture log;
  base::Error err = influx.ResetDB();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("connect"), std::string::npos) << err.text();
  // Nothing follows the delete line: after a failed drop no creation is tried, and the error is
  // returned instead of logged.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"<InfluxDb>  Delete database"});

  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.Rows("SELECT \"value\" FROM alarm", "timeline").size(), 1u);
}

TEST(InfluxStoreNoServer, StartLogsTheFailureAndWritesMayBeSentAgain) {
  int port = testsupport::FreeLoopbackPort();
  const std::string addr = "http://127.0.0.1:" + std::to_string(port);
  LogCapture log;
  Influx influx({addr, "timeline", "u", "p"});
  influx.createDb();
  std::vector<L> lines = log.All();
  // Two lines, not six: with no connection createDb gives up after its first statement, unlike
  // when the server answers with a refusal.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (L{Level::kInfo, "<InfluxDb> Create database"}));
  EXPECT_EQ(lines[1].level, Level::kError);
  // Matching the whole message also shows that the user and password aren't part of the logged
  // address.
  EXPECT_EQ(lines[1].message, "<InfluxDb> POST " + addr + "/query: connect: Connection refused");

  // Not refused: the database thread keeps the points for when the server is there.
  log.Clear();
  base::Error err = Write(influx, {{"value", "kept"}}, {{"event_id", "1"}});
  EXPECT_EQ(err.text(), "POST " + addr + "/write: connect: Connection refused");
  EXPECT_FALSE(err.Is(errRefused));
  EXPECT_TRUE(log.All().empty());
}

// The same store against a server that requires credentials.
class InfluxStoreWithAuth : public influx_test::InfluxdSuite {
 protected:
  static void SetUpTestSuite() { StartServer({.auth = true}); }

  // The settings take the password before the user, the reverse of these parameters; both are
  // strings, so a swap would still compile.
  config::InfluxDbSettings Settings(std::string user, std::string pass) const {
    return {server_->addr(), "timeline", std::move(pass), std::move(user)};
  }

  LogCapture log_;
};

TEST_F(InfluxStoreWithAuth, QueriesWritesAndDeletesCarryTheCredentials) {
  // Created directly on the server because createDb logs its statements, and the test ends by
  // requiring an empty log.
  server_->Query("CREATE DATABASE timeline");
  const auto& admin = server_->options();
  Influx influx(Settings(admin.admin_user, admin.admin_password));

  ASSERT_FALSE(Write(influx, {{"value", "x"}}, {{"event_id", "7"}}));
  auto q = influx.Query("SELECT \"value\", \"event_id\" FROM \"alarm\"");
  ASSERT_TRUE(q.ok()) << q.error().text();
  ASSERT_EQ(q->at(0).series.at(0).values.size(), 1u);
  const std::string time = q->at(0).series[0].values[0][0].text;

  // Back from the RFC 3339 text to the instant, to delete exactly that point.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char frac[16] = "";
  ASSERT_GE(std::sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%9[0-9]", &y, &mo, &d, &h, &mi, &s, frac),
            6)
      << time;
  // Pads the fraction on the right to nine digits so that it counts nanoseconds: "12345679"
  // becomes 123456790. On a whole second sscanf matches six items, frac stays empty and the result
  // is 0.
  std::string digits = frac;
  digits.resize(9, '0');
  Time t = Time(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
           std::chrono::minutes(mi) + std::chrono::seconds(s) +
           std::chrono::nanoseconds(std::stoll(digits));
  // Checks the parsing above before relying on it: a wrong instant would delete nothing, and
  // DeletePoint reports no error for that.
  ASSERT_EQ(FormatRFC3339Nano(t), time);
  EXPECT_FALSE(influx.DeletePoint("alarm", t, "7"));
  EXPECT_TRUE(server_->Rows("SELECT * FROM alarm", "timeline").empty());
  EXPECT_TRUE(log_.All().empty());
}

TEST_F(InfluxStoreWithAuth, WrongOrMissingCredentialsAreRefused) {
  server_->Query("CREATE DATABASE timeline");
  struct Case {
    std::string user, pass, want;
  };
  // The differing answers show that the first case sends a pair the server rejects, and the second
  // none it can read.
  const Case cases[] = {
      {server_->options().admin_user, "wrong", "authorization failed"},
      {"", "", "unable to parse authentication credentials"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    Influx influx(Settings(c.user, c.pass));
    // Refused: the database thread does not send these points again.
    base::Error write = Write(influx, {{"value", "x"}}, {{"event_id", "7"}});
    EXPECT_EQ(write.text(), c.want);
    EXPECT_TRUE(write.Is(errRefused)) << c.want;
    auto q = influx.Query("SELECT * FROM alarm");
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().text(), c.want);
    // The epoch matches no stored point, which would be no error by itself, so this text can only
    // come from the refused credentials.
    EXPECT_EQ(influx.DeletePoint("alarm", Time{}, "7").text(), c.want);
    EXPECT_TRUE(log_.All().empty());
  }
  EXPECT_TRUE(server_->Rows("SELECT * FROM alarm", "timeline").empty());
}

TEST_F(InfluxStoreWithAuth, CreateDbAndResetWorkWithTheConfiguredUser) {
  const auto& admin = server_->options();
  Influx influx(Settings(admin.admin_user, admin.admin_password));
  influx.createDb();
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{
                                 "<InfluxDb> Create database", "<InfluxDb> Create retention policy",
                                 "<InfluxDb> Update retention policy [TODO: remove]"}));
  const auto databases = [] {
    nlohmann::json dbs = server_->Rows("SHOW DATABASES");
    return std::find(dbs.begin(), dbs.end(), nlohmann::json::array({"timeline"})) != dbs.end();
  };
  EXPECT_TRUE(databases());
  nlohmann::json policies = server_->Rows("SHOW RETENTION POLICIES ON timeline");
  ASSERT_FALSE(policies.empty());
  bool found = false;
  for (const auto& row : policies) {
    // Skips other policies such as autogen; found then fails the test if the named one never
    // appeared, since the loop alone would pass.
    if (row.at(0) != "timeline-retention") continue;
    found = true;
    EXPECT_EQ(row.at(1), "720h0m0s") << row;
    EXPECT_EQ(row.at(3), 1) << row;
    EXPECT_EQ(row.at(4), true) << "the default policy: " << row;
  }
  EXPECT_TRUE(found) << policies;

  ASSERT_FALSE(Write(influx, {{"value", "x"}}, {{"event_id", "7"}}));
  EXPECT_FALSE(influx.ResetDB());
  EXPECT_TRUE(databases());
  EXPECT_TRUE(server_->Rows("SELECT * FROM alarm", "timeline").empty()) << "dropped and made anew";
}

TEST_F(InfluxStoreWithAuth, CreateDbLogsEveryStatementTheServerRefuses) {
  Influx influx(Settings(server_->options().admin_user, "wrong"));
  influx.createDb();
  // A refusal doesn't stop createDb: each of the three statements is still sent and logs its own
  // error.
  EXPECT_EQ(
      log_.Messages(),
      (std::vector<std::string>{
          "<InfluxDb> Create database", "<InfluxDb> authorization failed",
          "<InfluxDb> Create retention policy", "<InfluxDb> authorization failed",
          "<InfluxDb> Update retention policy [TODO: remove]", "<InfluxDb> authorization failed"}));
  nlohmann::json dbs = server_->Rows("SHOW DATABASES");
  EXPECT_EQ(std::find(dbs.begin(), dbs.end(), nlohmann::json::array({"timeline"})), dbs.end())
      << dbs;
}

}  // namespace
}  // namespace timeline::db
