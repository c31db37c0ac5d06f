// The real service against the real hub-core simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/service_harness.hpp"
#include "e2e/stack.hpp"

namespace {

using namespace std::chrono_literals;

// Each test starts a fresh stack and the service as its own process, then judges it from outside
// by its log, its exit status and what the simulator saw. The first lets the start finish before
// SIGTERM; the second signals while the start still waits for an answer. Both expect status 0 and
// the stop banner.
TEST(HubLinkE2E, ConnectsLoadsTheHubAndStopsOnSigterm) {
  e2e::Stack stack;
  auto& sim = stack.sim;
  e2e::Service svc;
  svc.WriteConfig(stack.Config());
  svc.Start();
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));
  ASSERT_TRUE(sim.WaitForConnections(1));
  ASSERT_TRUE(sim.WaitForReceived(1));

  svc.Signal(SIGTERM);
  auto status = svc.WaitExit(15s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  // The client's connection ends with the service.
  EXPECT_TRUE(sim.WaitForCount("disconnected 1 ", 1));

  const std::string log = e2e::Service::Read(svc.log_path());
  std::size_t at = 0;
  for (const char* line :
       {"[tess] Connecting to ws://", "[tess] WS Client is connected",
        "Reload infrastructure msg len=", "Tessel WebSockets ready", "Amber-Kite started!",
        "Received signal terminated", "\t+++ Stop Amber-Kite v1.8.3 +++"}) {
    // Searching from the previous match checks order too: a line logged only before that match is
    // not found, and the test fails.
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "no '" << line << "' after offset " << at << ":\n"
                                        << log;
    at = found;
  }
  EXPECT_EQ(log.find("Failed to start"), std::string::npos) << log;
}

TEST(HubLinkE2E, SigtermDuringTheReadinessWaitStopsTheStart) {
  e2e::Stack stack;
  auto& sim = stack.sim;
  ASSERT_TRUE(sim.Control("!answer off"));
  e2e::Service svc;
  svc.WriteConfig(stack.Config());
  svc.Start();
  // A request that has arrived and stays unanswered puts the start inside its wait before the
  // signal goes out.
  ASSERT_TRUE(sim.WaitForReceived(1, 20s));

  svc.Signal(SIGTERM);
  auto status = svc.WaitExit(15s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  const std::string log = e2e::Service::Read(svc.log_path());
  // The wait ends as closed, so the start fails without reaching the started line.
  EXPECT_NE(log.find(" E Failed to start Tessel client: closed\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Amber-Kite started!"), std::string::npos) << log;
  EXPECT_NE(log.find("\t+++ Stop Amber-Kite v1.8.3 +++"), std::string::npos) << log;
}

}  // namespace
