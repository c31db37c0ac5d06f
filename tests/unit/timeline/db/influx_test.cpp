/*
 * Drives the Influx store against a scripted server, a manual clock and a captured log. A test
 * scripts the server first, calls the store, then compares the recorded statements, database,
 * precision and credentials, the returned error and the log lines. Two kinds of failure run
 * through the tests: a request that fails outright, and an answer that arrives but carries an
 * error inside; the store's methods treat them differently. The statement builder and the time
 * formatter are tested directly, without a server.
 */
#include "timeline/db/influx.hpp"

#include <gtest/gtest.h>

#include "support/clocks.hpp"
#include "support/fake_influx_client.hpp"
#include "support/log_capture.hpp"
#include "timeline/db/line_protocol.hpp"

namespace timeline::db {
namespace {

using fakes::Call;
using fakes::FakeClientFactory;
using fakes::FakeServer;
using testsupport::LogCapture;
using testsupport::ManualClock;
using L = testsupport::LogLine;
using logging::Level;
using namespace std::chrono_literals;

// createDb sends this, then the policy's creation, then its alteration. The last two carry the
// same settings, so a policy that already exists is still brought to the 30d duration when its
// creation is refused.
const char* kCreate = "CREATE DATABASE timeline";
const char* kCreatePolicy =
    "CREATE RETENTION POLICY \"timeline-retention\" ON \"timeline\" DURATION 30d REPLICATION 1 "
    "DEFAULT";
const char* kAlterPolicy =
    "ALTER RETENTION POLICY \"timeline-retention\" ON \"timeline\" DURATION 30d REPLICATION 1 "
    "DEFAULT";
const char* kDrop = "DROP DATABASE timeline";

// Captured lines are compared by level and whole message, so spacing inside the text counts as
// well.
const L kLogCreate{Level::kInfo, "<InfluxDb> Create database"};
const L kLogCreatePolicy{Level::kInfo, "<InfluxDb> Create retention policy"};
const L kLogAlterPolicy{Level::kInfo, "<InfluxDb> Update retention policy [TODO: remove]"};
const L kLogDrop{Level::kInfo, "<InfluxDb>  Delete database"};

// 2024-03-01T10:15:30.123456789Z
const Time kExampleTime = Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) +
                          std::chrono::hours(10) + std::chrono::minutes(15) +
                          std::chrono::seconds(30) + std::chrono::nanoseconds(123456789);

// Builds an answer whose single statement failed while the request itself succeeded; the
// request-level error stays empty.
Response AnswerWithError(std::string statement_error) {
  Response r;
  r.results.resize(1);
  r.results[0].error = std::move(statement_error);
  return r;
}

class InfluxStore : public ::testing::Test {
 protected:
  // Mind the order of the store's settings: address, database, password, user. The credential
  // checks below expect "user" as the username and "pw" as the password, so swapping the last two
  // strings breaks them.
  InfluxStore()
      : server_(std::make_shared<FakeServer>()),
        clock_(std::chrono::system_clock::time_point(
            std::chrono::nanoseconds(kExampleTime.time_since_epoch()))),
        influx_({"http://db:8086", "timeline", "pw", "user"},
                std::make_unique<FakeClientFactory>(server_), clock_) {}

  // Fails the request of the n-th query (1-based) with `err`; others answer `answer`.
  void FailQuery(int n, base::Error err, Response answer = {}) {
    // The count lives behind a shared_ptr because the fake copies the handler for each query; a
    // plain int captured by value would start from zero in every copy. With n = 2 the first query
    // makes it 1 and gets the answer, the second makes it 2 and gets the error. It starts at 0 and
    // is raised before the comparison, so n = 0 fails nothing.
    auto count = std::make_shared<int>(0);
    server_->on_query = [=](const Call&) -> base::Result<Response> {
      if (++*count == n) return err;
      return answer;
    };
  }

  // Members are initialized in this order, whatever the constructor lists: the log capture is in
  // place before the store is built, and server_ and clock_ exist by the time influx_ is given
  // them.
  LogCapture log_;
  std::shared_ptr<FakeServer> server_;
  ManualClock clock_;
  Influx influx_;
};

TEST_F(InfluxStore, CreateDbSendsTheThreeStatementsWithTheCredentials) {
  influx_.createDb();
  EXPECT_EQ(server_->Statements(),
            (std::vector<std::string>{kCreate, kCreatePolicy, kAlterPolicy}));
  for (const Call& c : server_->Calls()) {
    EXPECT_EQ(c.config.addr, "http://db:8086");
    EXPECT_EQ(c.config.username, "user");
    EXPECT_EQ(c.config.password, "pw");
    // The database argument stays empty because the statements name the database themselves, and
    // the first one runs before it need exist.
    EXPECT_EQ(c.database, "");
    EXPECT_EQ(c.precision, "");
  }
  // The three statements share one client.
  EXPECT_EQ(server_->clients_built.size(), 1u);
  EXPECT_EQ(log_.All(), (std::vector<L>{kLogCreate, kLogCreatePolicy, kLogAlterPolicy}));
}

// A failed request is logged as an error and ends the sequence: with the second query failing, the
// policy creation is logged, then the failure, and the alteration is neither logged nor sent. An
// error inside an answer is a warning and the next statement still goes out.
TEST_F(InfluxStore, CreateDbStopsOnlyWhenARequestFails) {
  base::Error refused = base::Error::New("POST http://db:8086/query: connect: Connection refused");
  const L failure{Level::kError,
                  "<InfluxDb> POST http://db:8086/query: connect: Connection refused"};
  struct Case {
    int failing;  // 0: none
    Response answer;
    std::vector<std::string> statements;
    std::vector<L> log;
  };
  const Case cases[] = {
      {1, {}, {kCreate}, {kLogCreate, failure}},
      {2, {}, {kCreate, kCreatePolicy}, {kLogCreate, kLogCreatePolicy, failure}},
      {3,
       {},
       {kCreate, kCreatePolicy, kAlterPolicy},
       {kLogCreate, kLogCreatePolicy, kLogAlterPolicy, failure}},
      // The server refusing a statement inside its answer does not stop the sequence; each
      // refusal is logged with the server's text.
      {0,
       AnswerWithError("retention policy already exists"),
       {kCreate, kCreatePolicy, kAlterPolicy},
       {kLogCreate,
        {Level::kWarning, "<InfluxDb> retention policy already exists"},
        kLogCreatePolicy,
        {Level::kWarning, "<InfluxDb> retention policy already exists"},
        kLogAlterPolicy,
        {Level::kWarning, "<InfluxDb> retention policy already exists"}}},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so earlier calls and log lines must go first. FailQuery makes a
    // new counter, so the numbering starts at 1 again for each case.
    server_->calls.clear();
    log_.Clear();
    FailQuery(c.failing, refused, c.answer);
    // Capturing c by reference is enough here, as createDb runs within the same iteration.
    if (c.failing == 0)
      server_->on_query = [&](const Call&) { return base::Result<Response>(c.answer); };
    influx_.createDb();
    EXPECT_EQ(server_->Statements(), c.statements) << "failing " << c.failing;
    EXPECT_EQ(log_.All(), c.log) << "failing " << c.failing;
  }
}

// The client is built before the first statement is announced, so the log holds the build error
// and no "Create database" line.
TEST_F(InfluxStore, CreateDbLogsAClientThatCannotBeBuilt) {
  server_->new_error = base::Error::New("unsupported protocol scheme");
  influx_.createDb();
  EXPECT_TRUE(server_->Calls().empty());
  EXPECT_EQ(
      log_.All(),
      (std::vector<L>{{Level::kError,
                       "<InfluxDb> Error creating InfluxDB Client: unsupported protocol scheme"}}));
}

// The drop is query 1 and the creation query 2. Failing query 1 returns the error and leaves the
// old database's replacement unsent; failing query 2 stops the creation sequence, but ResetDB
// still returns no error, so a caller cannot learn of it from the result.
TEST_F(InfluxStore, ResetDropsThenCreatesAndReportsOnlyTheDrop) {
  base::Error refused = base::Error::New("connection refused");
  struct Case {
    const char* name;
    int failing;
    bool want_error;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"all succeed", 0, false, {kDrop, kCreate, kCreatePolicy, kAlterPolicy}},
      {"drop fails: nothing recreated", 1, true, {kDrop}},
      {"create fails: no error", 2, false, {kDrop, kCreate}},
  };
  for (const Case& c : cases) {
    server_->calls.clear();
    log_.Clear();
    FailQuery(c.failing, refused);
    base::Error err = influx_.ResetDB();
    EXPECT_EQ(bool(err), c.want_error) << c.name;
    // An Error that is not set has an empty text, which lets one comparison cover both outcomes.
    EXPECT_EQ(err.text(), c.want_error ? "connection refused" : "") << c.name;
    EXPECT_EQ(server_->Statements(), c.statements) << c.name;
    for (const Call& call : server_->Calls()) EXPECT_EQ(call.config.username, "user") << c.name;
    // Must stop the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(log_.All().empty());
    // The drop is announced before it is sent, so this line comes first even when the drop fails.
    EXPECT_EQ(log_.All().front(), kLogDrop) << c.name;
  }
}

// An outright request failure is returned, as the reset test shows, but an error inside the answer
// is not; Query and DeletePoint do report that kind.
TEST_F(InfluxStore, DeleteDbIgnoresErrorsInsideTheAnswer) {
  server_->on_query = [](const Call&) { return base::Result<Response>(AnswerWithError("x")); };
  EXPECT_FALSE(influx_.deleteDB());
  EXPECT_EQ(server_->Statements(), std::vector<std::string>{kDrop});
}

// The answer named whole carries an error at both levels, so getting "authorization failed" proves
// that the request level wins. In two_statements the first result is clean and the next two fail,
// so the first non-empty text must be picked.
TEST_F(InfluxStore, QueryAndDeleteReturnErrorsFromThreePlaces) {
  Response two_statements;
  two_statements.results.resize(3);
  two_statements.results[1].error = "second failed";
  two_statements.results[2].error = "third failed";
  Response whole;
  whole.error = "authorization failed";
  whole.results.resize(1);
  whole.results[0].error = "statement";
  struct Case {
    const char* name;
    base::Result<Response> answer;
    std::string want;
  };
  const Case cases[] = {
      {"request", base::Error::New("read answer: timed out"), "read answer: timed out"},
      {"answer", whole, "authorization failed"},
      {"first failed statement", two_statements, "second failed"},
  };
  for (const Case& c : cases) {
    // Query and DeletePoint each send one query and both receive this same answer.
    server_->on_query = [&](const Call&) { return c.answer; };
    auto q = influx_.Query("SELECT * FROM alarm");
    ASSERT_FALSE(q.ok()) << c.name;
    EXPECT_EQ(q.error().text(), c.want) << c.name;
    base::Error d = influx_.DeletePoint("alarm", kExampleTime, "74");
    EXPECT_EQ(d.text(), c.want) << c.name;
  }
}

TEST_F(InfluxStore, QueryRunsOnTheConfiguredDatabaseWithCredentials) {
  Response ok;
  ok.results.resize(1);
  ok.results[0].series.push_back(
      Series{"alarm", {}, {"time", "count"}, {{Value::String("t"), Value::Number("57")}}, false});
  server_->on_query = [&](const Call&) { return base::Result<Response>(ok); };
  auto q = influx_.Query("SELECT COUNT(value) FROM alarm");
  ASSERT_TRUE(q.ok());
  ASSERT_EQ(q->size(), 1u);
  // The count reaches the caller as the number's text, not as a converted integer.
  EXPECT_EQ((*q)[0].series[0].values[0][1], Value::Number("57"));
  // at() throws if no call was recorded, where operator[] would read out of bounds.
  Call c = server_->Calls().at(0);
  EXPECT_EQ(c.statement, "SELECT COUNT(value) FROM alarm");
  EXPECT_EQ(c.database, "timeline");
  EXPECT_EQ(c.precision, "");
  EXPECT_EQ(c.config.username, "user");
  EXPECT_EQ(c.config.password, "pw");
}

// What the database thread sends: each event stamped with `Now` and written as its "ns" line,
// the lines of a batch in one request.
TEST_F(InfluxStore, WriteLinesSendsABatchAsItIsIntoTheDefaultPolicy) {
  // The empty room_name matters: AppendLine leaves out tags with empty values, so the tags that
  // arrive are not identical to these.
  Tags tags{{"event_id", "74"}, {"room_name", ""}};
  Fields fields{{"value", "smoke"}, {"device_id", std::int64_t{5}}};
  std::string lines;
  // AppendLine adds to the string, so both points end up in one body. The manual clock stands
  // still between the calls; the extra nanosecond gives the second point its own time.
  ASSERT_FALSE(AppendLine(lines, Point{"alarm", tags, fields, influx_.Now()}, "ns"));
  ASSERT_FALSE(AppendLine(
      lines, Point{"alarm", {{"event_id", "75"}}, {{"value", "gas"}}, influx_.Now() + 1ns}, "ns"));
  EXPECT_FALSE(influx_.WriteLines(lines));
  ASSERT_EQ(server_->Calls().size(), 1u);
  Call c = server_->Calls()[0];
  EXPECT_EQ(c.op, "write");
  EXPECT_EQ(c.config.addr, "http://db:8086");
  EXPECT_EQ(c.config.username, "user");
  EXPECT_EQ(c.config.password, "pw");
  EXPECT_EQ(c.batch.database, "timeline");
  EXPECT_EQ(c.batch.precision, "ns");
  // An empty policy name leaves the choice to the server, which uses the one createDb marked
  // DEFAULT.
  EXPECT_EQ(c.batch.retention_policy, "");
  EXPECT_EQ(c.lines, lines);
  ASSERT_EQ(c.batch.points.size(), 2u);
  EXPECT_EQ(c.batch.points[0].measurement, "alarm");
  EXPECT_EQ(c.batch.points[0].tags, fakes::OnTheWire(tags));
  EXPECT_EQ(c.batch.points[0].fields, fields);
  // Equality down to the nanosecond shows that neither Now() nor the "ns" line rounds the time.
  EXPECT_EQ(c.batch.points[0].time, kExampleTime);
  EXPECT_EQ(c.batch.points[1].time, kExampleTime + 1ns);
  EXPECT_TRUE(log_.All().empty());
}

// The database thread keeps a batch the server may take later and drops one it refused, by
// `errRefused`; it logs the outcome itself, so the store logs nothing.
TEST_F(InfluxStore, WriteLinesReturnsFailuresAndLogsNothing) {
  // The row without a client starts from an error that has no errRefused mark, yet must end with
  // one: the store adds the mark itself and keeps the text unchanged, without the prefix createDb
  // logs.
  struct Case {
    const char* name;
    base::Error write_error, new_error;
    std::string want;
    bool refused;
  };
  const Case cases[] = {
      {"refused by the server",
       base::Error::Wrap("partial write: field type conflict", errRefused),
       {},
       "partial write: field type conflict",
       true},
      {"no answer",
       base::Error::New("POST http://db:8086/write: connect: Connection refused"),
       {},
       "POST http://db:8086/write: connect: Connection refused",
       false},
      // No write to an address that cannot be used will ever pass.
      {"no client",
       {},
       base::Error::New("unsupported protocol scheme"),
       "unsupported protocol scheme",
       true},
  };
  for (const Case& c : cases) {
    // Both errors are set for each row, an empty one clearing what the row before left behind.
    server_->write_error = c.write_error;
    server_->new_error = c.new_error;
    base::Error err = influx_.WriteLines("alarm value=\"x\" 1\n");
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(err.Is(errRefused), c.refused) << c.name;
  }
  EXPECT_TRUE(log_.All().empty());
}

// The "ms" precision is a separate argument and does not shorten the time in the statement. All
// nine fractional digits stay in the WHERE clause, since an equality test on a rounded time would
// miss the stored point.
TEST_F(InfluxStore, DeletePointSendsTheStatementInMilliseconds) {
  EXPECT_FALSE(influx_.DeletePoint("alarm", kExampleTime, "74"));
  Call c = server_->Calls().at(0);
  EXPECT_EQ(c.statement,
            "DELETE FROM \"alarm\" WHERE time = '2024-03-01T10:15:30.123456789Z' AND "
            "\"event_id\" = '74'");
  EXPECT_EQ(c.database, "timeline");
  EXPECT_EQ(c.precision, "ms");
  EXPECT_EQ(c.config.username, "user");
  EXPECT_EQ(c.config.password, "pw");
}

// The id is a single-quoted string, where backslash and single quote are escaped; the measurement
// is a double-quoted identifier, where backslash and double quote are. The other kind of quote
// passes unchanged. Backslashes must not be doubled after the quotes: the id \' has to become \\\'
// (three backslashes), while quotes first would give four and leave the quote free to end the
// string.
TEST(DeletePointStatement, EscapesTheIdentifierAndTheMeasurement) {
  struct Case {
    std::string measurement, id, want;
  };
  const std::string where = " WHERE time = '2024-03-01T10:15:30.123456789Z' AND \"event_id\" = ";
  const Case cases[] = {
      {"alarm", "74", "DELETE FROM \"alarm\"" + where + "'74'"},
      {"alarm", "7'4", "DELETE FROM \"alarm\"" + where + "'7\\'4'"},
      {"alarm", "a\\b", "DELETE FROM \"alarm\"" + where + "'a\\\\b'"},
      {"alarm", "\\'", "DELETE FROM \"alarm\"" + where + "'\\\\\\''"},
      {"alarm", "say \"x\"", "DELETE FROM \"alarm\"" + where + "'say \"x\"'"},
      {"al\"arm", "1", "DELETE FROM \"al\\\"arm\"" + where + "'1'"},
      {"a\\\"", "1", "DELETE FROM \"a\\\\\\\"\"" + where + "'1'"},
      {"it's", "1", "DELETE FROM \"it's\"" + where + "'1'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeletePointStatement(c.measurement, kExampleTime, c.id), c.want);
  }
}

// The fraction loses its trailing zeros, and the dot too when nothing is left: 120 ms gives .12,
// 500 ns gives .0000005 and a whole second gives none. One nanosecond before the epoch needs
// rounding down to 23:59:59 plus 999999999 ns; rounding toward zero would leave a negative
// fraction.
TEST(FormatRFC3339Nano, UtcWithTrailingZerosRemoved) {
  using namespace std::chrono;
  const Time base = Time(sys_days(year(2024) / 3 / 1)) + hours(10) + minutes(15) + seconds(30);
  struct Case {
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {base + nanoseconds(123456789), "2024-03-01T10:15:30.123456789Z"},
      {base + milliseconds(120), "2024-03-01T10:15:30.12Z"},
      {base + nanoseconds(500), "2024-03-01T10:15:30.0000005Z"},
      {base, "2024-03-01T10:15:30Z"},
      // 11:15:30 at +01:00 is the same instant.
      {Time(sys_days(year(2024) / 3 / 1)) + hours(11) + minutes(15) + seconds(30) - hours(1),
       "2024-03-01T10:15:30Z"},
      {Time(sys_days(year(2023) / 12 / 31)) + hours(23) + minutes(59) + seconds(59) +
           nanoseconds(999999999),
       "2023-12-31T23:59:59.999999999Z"},
      {Time{}, "1970-01-01T00:00:00Z"},
      {Time{} - nanoseconds(1), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

}  // namespace
}  // namespace timeline::db
