// The service under a stand-in for systemd's notify socket: what a Type=notify unit with
// WatchdogSec hears from it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "e2e/service_harness.hpp"
#include "e2e/stack.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

/// The datagram socket systemd names in NOTIFY_SOCKET, bound at a temp path.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = (dir_.path() / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  /// The next datagram within `limit`, or nothing.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  /// Waits up to `limit` for `text`, skipping other datagrams.
  testing::AssertionResult WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto d = Next(std::max(left, 1ms));
      if (!d) break;
      if (*d == text) return testing::AssertionSuccess();
      seen += "[" + *d + "]";
    }
    return testing::AssertionFailure() << "no " << text << "; saw " << seen;
  }

  void Drain() {
    while (Next(1ms)) {
    }
  }

 private:
  testsupport::TempDir dir_{"ak-notify"};
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManagerE2E, ReadyWatchdogWhileAliveAndStopping) {
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  e2e::Stack stack;
  e2e::Service svc;
  svc.WriteConfig(stack.Config());
  svc.SetEnv("NOTIFY_SOCKET", notify.path());
  svc.SetEnv("WATCHDOG_USEC", "400000");  // a ping every 200 ms
  svc.Start();

  ASSERT_TRUE(notify.WaitFor("READY=1", 60s));
  EXPECT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 1s))
      << "ready only once started";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));

  // A frozen service sends nothing, so systemd's deadline passes and it restarts it.
  svc.Signal(SIGSTOP);
  notify.Drain();
  EXPECT_EQ(notify.Next(1500ms), std::nullopt);
  svc.Signal(SIGCONT);
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));

  svc.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 10s));
  EXPECT_EQ(svc.WaitExit(15s), 0);
}

}  // namespace
