// The notification protocol's edges that the end-to-end test (a path socket, a watchdog for the
// service itself) does not reach: the abstract namespace, and the watchdog's variables.

#include "app/service_manager.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

namespace app::service_manager {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the test's length (nullptr: unset), then puts it back.
class Env {
 public:
  // The name is kept as a bare pointer, so it must outlive the object; the string literals used
  // here do.
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may overwrite the storage that
    // getenv points into.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // No old value means the variable was absent, so it is removed again; an empty old value is put
  // back as empty.
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ServiceManagerTest, DatagramsReachAnAbstractSocket) {
  // The process id keeps test runs that go on at the same time from binding the same name.
  const std::string name = "ak-notify-test-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
  // In the abstract namespace each byte within the length belongs to the name. Passing the size of
  // the whole struct would bind a longer name, padded with zeros, that the sender would not reach.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The leading @ is the written form of the zero byte at the start of sun_path.
  Env socket("NOTIFY_SOCKET", ("@" + name).c_str());
  NotifyReady();
  NotifyWatchdog();
  NotifyStopping();
  // The three datagrams wait in the socket's queue, and each recv takes one whole message.
  for (const char* want : {"READY=1", "WATCHDOG=1", "STOPPING=1"}) {
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << want;
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), want);
  }
  ::close(fd);
}

TEST(ServiceManagerTest, WatchdogIntervalIsHalfOfWhatSystemdWatchesThisProcessWith) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> interval;
  };
  // The interval is half the variable's microseconds: 30000000 is 30 s, which gives 15 s.
  for (const Case& c : {
           Case{nullptr, nullptr, std::nullopt},
           Case{"30000000", nullptr, 15s},
           Case{"30000000", self.c_str(), 15s},
           Case{"30000000", other.c_str(), std::nullopt},  // meant for another process
           Case{"30000000", "x", std::nullopt},
           Case{"0", nullptr, std::nullopt},
           Case{"-5", nullptr, std::nullopt},
           Case{"30s", nullptr, std::nullopt},
           Case{"", nullptr, std::nullopt},
       }) {
    Env usec("WATCHDOG_USEC", c.usec);
    Env pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(WatchdogPingInterval(), c.interval)
        << (c.usec ? c.usec : "(unset)") << " pid " << (c.pid ? c.pid : "(unset)");
  }
}

}  // namespace
}  // namespace app::service_manager
