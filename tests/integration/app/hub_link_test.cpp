// The hub link supervisor and the site watcher against the real hub-core simulator.

#include "app/hub_link.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/hub_view.hpp"
#include "support/hubcore_sim_fixture.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_test_support.hpp"
#include "tesselkit/tessel/tessel.hpp"

namespace {

using namespace std::chrono_literals;
using tesselkit::tessel::ClientStatus;
using testsupport::LogLine;

constexpr auto kInfo = logging::Level::kInfo;
constexpr auto kDebug = logging::Level::kDebug;

// The length of the "param" the simulator sends for a full load: its compact JSON text.
std::size_t FullLoadParamLength() {
  std::ifstream in(testsupport::HubcoreSim::DefaultHubFile());
  const auto hub = nlohmann::ordered_json::parse(in);
  nlohmann::ordered_json param = nlohmann::ordered_json::object();
  for (const auto& c : app::kHubComponents) param[c] = hub[c];
  return param.dump().size();
}

class HubLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    shutdown_.Set();
    // The link belongs to the loop: it goes once the loop has stopped.
    loop_.Stop();
    link_.reset();
  }

  app::HubLink& Link(std::chrono::milliseconds request_timeout = 5000ms) {
    app::HubLinkOptions o;
    o.clock = &clock_;
    // The client's pauses are shortened; its requests keep their real time-out.
    o.client.retry_pause = 100ms;
    o.client.reconnect_pause = 150ms;
    o.client.request_timeout = request_timeout;
    o.site_dir = dir_.path();
    link_ = std::make_unique<app::HubLink>(loop_.io, o);
    cfg_.TesselEndpoint = sim_.endpoint();
    return *link_;
  }

  // The status loop's lines, in order: what it did for each status.
  std::vector<std::string> StatusLoopLines() const {
    std::vector<std::string> out;
    for (const auto& l : logs_.All()) {
      if (l.message == "Tessel online" || l.message == "Tessel Offline" ||
          testsupport::StartsWith(l.message, "Reload infrastructure") ||
          l.message == "Tessel WebSockets ready") {
        out.push_back(l.message);
      }
    }
    return out;
  }

  testsupport::LogCapture logs_;
  testsupport::HubcoreSim sim_;
  // A minute of readiness wait takes 3 s.
  testsupport::FastClock clock_{20};
  testsupport::TempDir dir_{"ak-hublink"};
  config::AppConfig cfg_;
  base::Event shutdown_;
  base::Chan<base::Error> errors_{2};  // what the link asked the stop for, from the loop
  std::unique_ptr<app::HubLink> link_;
  // The service's event loop, where the client, the status handling and the site watcher run.
  testsupport::LoopThread loop_;
};

TEST_F(HubLinkTest, ReadyAfterTheFirstFullLoad) {
  ASSERT_FALSE(Link().webSockets(cfg_, shutdown_));
  ASSERT_NE(link_->client(), nullptr);
  ASSERT_NE(link_->hubView(), nullptr);

  // Ready once the load is in the cache.
  ASSERT_TRUE(logs_.WaitFor([](const LogLine& l) {
    return l ==
           LogLine{kInfo, "[infra] [house area room device shortcut] updated mode=home 2/4/6/0/2"};
  }));
  const auto data = loop_.Call([this] { return link_->hubView()->Data(); });
  EXPECT_EQ(data.State, "home");
  EXPECT_EQ(data.Area.size(), 2u);
  EXPECT_EQ(data.Room.size(), 4u);
  EXPECT_EQ(data.Device.size(), 6u);
  EXPECT_EQ(data.Thing.size(), 0u) << "things are not part of the full load";
  EXPECT_EQ(data.Shortcut.size(), 2u);

  const std::string reload =
      "Reload infrastructure msg len=" + std::to_string(FullLoadParamLength());
  EXPECT_EQ(StatusLoopLines(),
            (std::vector<std::string>{"Tessel online", reload, "Tessel WebSockets ready"}));
  ASSERT_TRUE(sim_.WaitForReceived(1));
  EXPECT_EQ(nlohmann::json::parse(sim_.Received()[0])["msg"]["data"]["param"]["components"],
            nlohmann::json(app::kHubComponents));

  // Broken does nothing; offline only warns; every later online reloads again, without a
  // second readiness line.
  loop_.Call([this] {
    for (ClientStatus s : {ClientStatus::kBroken, static_cast<ClientStatus>(7),
                           ClientStatus::kOffline, ClientStatus::kOnline}) {
      link_->OnStatus(s);
    }
  });
  ASSERT_TRUE(logs_.WaitForLine(reload, 2));
  EXPECT_EQ(StatusLoopLines(),
            (std::vector<std::string>{"Tessel online", reload, "Tessel WebSockets ready",
                                      "Tessel Offline", "Tessel online", reload}));
  // The second load changes no mode: the cache sums it up at debug level.
  EXPECT_TRUE(logs_.WaitFor([](const LogLine& l) {
    return l ==
           LogLine{kDebug, "[infra] [house area room device shortcut] updated mode=home 2/4/6/0/2"};
  }));

  loop_.Call([this] { link_->Stop(); });
  EXPECT_TRUE(logs_.WaitForLine("Client status loop stopped"));
}

TEST_F(HubLinkTest, RestartedHubCoreReloadsOnceForTheNewConnection) {
  ASSERT_FALSE(Link().webSockets(cfg_, shutdown_));
  const std::string reload =
      "Reload infrastructure msg len=" + std::to_string(FullLoadParamLength());
  ASSERT_TRUE(sim_.WaitForConnections(1));

  sim_.Stop();
  ASSERT_TRUE(logs_.WaitForLine("Tessel Offline"));
  sim_.Start();
  ASSERT_TRUE(sim_.WaitForConnections(1));
  // A reconnection whose first dial succeeds reports only "online"; its reload comes after
  // everything the restart caused.
  ASSERT_TRUE(logs_.WaitForLine(reload, 2));
  ASSERT_TRUE(sim_.Control("!close 1000"));
  ASSERT_TRUE(logs_.WaitForLine(reload, 3));

  std::vector<std::string> lines = StatusLoopLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"Tessel online", reload, "Tessel WebSockets ready"}));
  std::vector<std::string> restart(lines.begin() + 3, lines.end());
  while (!restart.empty() && restart.front() == "Tessel Offline") restart.erase(restart.begin());
  EXPECT_LT(restart.size() + 3, lines.size()) << "at least one offline status";
  // recovered (reload), online (same connection: nothing), then the close's online (reload).
  EXPECT_EQ(restart, (std::vector<std::string>{"Tessel online", reload, "Tessel online",
                                               "Tessel online", reload}));
  EXPECT_EQ(logs_.Count("Tessel WebSockets ready"), 1);
}

TEST_F(HubLinkTest, AFailedFirstLoadIsNotRetriedAndTheStartTimesOut) {
  ASSERT_TRUE(sim_.Control("!answer off"));
  base::Error err = Link(300ms).webSockets(cfg_, shutdown_);
  EXPECT_EQ(err.text(), "websockets not ready");
  EXPECT_EQ(logs_.Count("Get infrastructure err: Timeout"), 1);
  EXPECT_EQ(sim_.Received().size(), 1u);
  EXPECT_EQ(logs_.Count("Tessel WebSockets ready"), 0);
  EXPECT_NE(link_->client(), nullptr) << "the caller stops the client it was given";
}

TEST_F(HubLinkTest, ShutdownDuringTheReadinessWaitGivesClosed) {
  ASSERT_TRUE(sim_.Control("!answer off"));
  app::HubLink& link = Link();
  auto result = std::async(std::launch::async, [&] { return link.webSockets(cfg_, shutdown_); });
  ASSERT_TRUE(sim_.WaitForReceived(1));
  shutdown_.Set();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get().text(), "closed");
  // The wait ended on the signal itself, while the status loop still waits for its answer.
  EXPECT_EQ(logs_.CountPrefix("Get infrastructure err: "), 0);
}

TEST_F(HubLinkTest, UnreachableHubCoreTimesOutAndStops) {
  sim_.Stop();
  base::Error err = Link().webSockets(cfg_, shutdown_);
  EXPECT_EQ(err.text(), "websockets not ready");
  EXPECT_GE(logs_.Count("Tessel Offline"), 1);
  link_->stopHubClient();  // what the entry point does; ends the endless connect sequence
  EXPECT_FALSE(loop_.Call([this] { return link_->client()->isRunning(); }));
}

TEST_F(HubLinkTest, SiteWatcherHandsEveryIdentifierToTheCacheInOrder) {
  std::ofstream(dir_.path() / "site.data") << "site-1\n";
  ASSERT_FALSE(Link().webSockets(cfg_, shutdown_));
  link_->internalDb([this](base::Error err) { errors_.try_send(err); });
  ASSERT_TRUE(logs_.WaitForLine("[infra] Site ID is updated to site-1"));
  std::ofstream(dir_.path() / "site.data") << "site-2";
  ASSERT_TRUE(logs_.WaitForLine("[infra] Site ID is updated to site-2"));
  // The cache logs the identifier just before it stores it.
  EXPECT_TRUE(ws_test::WaitUntil(
      [&] { return loop_.Call([this] { return link_->hubView()->Data().SiteId; }) == "site-2"; }));

  loop_.Call([this] { link_->Stop(); });
  ASSERT_TRUE(logs_.WaitForLine("Shutting down internalDb"));
  EXPECT_FALSE(errors_.try_recv().has_value());
}

TEST_F(HubLinkTest, ASiteWatcherThatCannotStartAsksForTheStop) {
  ASSERT_FALSE(Link().webSockets(cfg_, shutdown_));
  std::filesystem::remove_all(dir_.path());
  link_->internalDb([this](base::Error err) { errors_.try_send(err); });
  auto err = errors_.recv_for(10s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(testsupport::StartsWith(err->text(), "start site watcher err: ")) << err->text();
  EXPECT_TRUE(err->cause()) << "wraps the watcher's error";
}

}  // namespace
