// The timeline service against a real influxd: its database exists once it has been built.

#include <gtest/gtest.h>

#include <string>

#include "support/free_port.hpp"
#include "support/influxd_fixture.hpp"
#include "support/log_capture.hpp"
#include "timeline/timeline.hpp"

namespace timeline {
namespace {

using nlohmann::json;

// Builds the service with NewTimelineClient and looks at what that leaves behind, on the server
// and in the log. The database setup runs inside that call, so its result can be checked as soon
// as it returns, and a failed setup still yields a usable service.
TEST(TimelineServiceOnServer, NewTimelineClientCreatesTheDatabaseBeforeItReturns) {
  influx_test::Influxd server;
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(server.Rows("SHOW DATABASES"), json::array());

  config::AppConfig config;
  config.Influx = {server.addr(), "timeline", "", ""};
  tesselkit::infrastructure::Infrastructure infra;
  auto t = NewTimelineClient(config, infra);
  ASSERT_NE(t, nullptr);

  // Checked straight away: nothing of the creation may still be under way.
  EXPECT_EQ(server.Rows("SHOW DATABASES"), json::array({json::array({"timeline"})}));
  // The server adds autogen itself with each new database; it loses the default flag once
  // timeline-retention takes it.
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
  auto t = NewTimelineClient(config, infra);
  ASSERT_NE(t, nullptr);
  int errors = 0;
  for (const auto& l : log.All()) errors += l.level == logging::Level::kError;
  // One error, not one per statement, because the setup stops at the first failed connection.
  EXPECT_EQ(errors, 1) << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(t->RegisterMessageSubscriber()->size(), 0u);
}

}  // namespace
}  // namespace timeline
