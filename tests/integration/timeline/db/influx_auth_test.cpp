// The store against an influxd that requires credentials: every request carries the
// configured ones.

#include <gtest/gtest.h>

#include "support/influxd_fixture.hpp"
#include "support/log_capture.hpp"
#include "timeline/db/influx.hpp"

namespace timeline::db {
namespace {

using influx_test::Influxd;
using testsupport::LogCapture;

class InfluxStoreWithAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Influxd(Influxd::Options{.auth = true});
    started_ = new ::testing::AssertionResult(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete started_;
  }
  void SetUp() override {
    ASSERT_TRUE(*started_);
    server_->Query("DROP DATABASE timeline");
  }

  config::InfluxDbSettings Settings(std::string user, std::string pass) const {
    return {server_->addr(), "timeline", std::move(pass), std::move(user)};
  }

  static Influxd* server_;
  static ::testing::AssertionResult* started_;
  LogCapture log_;
};

Influxd* InfluxStoreWithAuth::server_ = nullptr;
::testing::AssertionResult* InfluxStoreWithAuth::started_ = nullptr;

TEST_F(InfluxStoreWithAuth, QueriesWritesAndDeletesCarryTheCredentials) {
  server_->Query("CREATE DATABASE timeline");
  const auto& admin = server_->options();
  Influx influx(Settings(admin.admin_user, admin.admin_password));

  ASSERT_TRUE(influx.AddKoraAlarm({{"value", "x"}}, {{"event_id", "7"}}, "alarm"));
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
  std::string digits = frac;
  digits.resize(9, '0');
  Time t = Time(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
           std::chrono::minutes(mi) + std::chrono::seconds(s) +
           std::chrono::nanoseconds(std::stoll(digits));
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
  const Case cases[] = {
      {server_->options().admin_user, "wrong", "authorization failed"},
      {"", "", "unable to parse authentication credentials"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    Influx influx(Settings(c.user, c.pass));
    EXPECT_FALSE(influx.AddKoraAlarm({{"value", "x"}}, {{"event_id", "7"}}, "alarm"));
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"<InfluxDb> " + c.want});
    auto q = influx.Query("SELECT * FROM alarm");
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().text(), c.want);
    EXPECT_EQ(influx.DeletePoint("alarm", Time{}, "7").text(), c.want);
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
    if (row.at(0) != "timeline-retention") continue;
    found = true;
    EXPECT_EQ(row.at(1), "720h0m0s") << row;
    EXPECT_EQ(row.at(3), 1) << row;
    EXPECT_EQ(row.at(4), true) << "the default policy: " << row;
  }
  EXPECT_TRUE(found) << policies;

  ASSERT_TRUE(influx.AddKoraAlarm({{"value", "x"}}, {{"event_id", "7"}}, "alarm"));
  EXPECT_FALSE(influx.ResetDB());
  EXPECT_TRUE(databases());
  EXPECT_TRUE(server_->Rows("SELECT * FROM alarm", "timeline").empty()) << "dropped and made anew";
}

TEST_F(InfluxStoreWithAuth, CreateDbLogsEveryStatementTheServerRefuses) {
  Influx influx(Settings(server_->options().admin_user, "wrong"));
  influx.createDb();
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
