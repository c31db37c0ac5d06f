#include "app/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace app::service_manager {
namespace {

// The notification protocol is one datagram of "KEY=VALUE" lines to the AF_UNIX socket that
// $NOTIFY_SOCKET names (a leading "@" for Linux's abstract namespace). systemd documents it as
// stable, and it is small enough that the service does not load libsystemd, and the six
// libraries that come with it, into a process that runs for years on a small hub.
void Notify(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr) return;
  const std::string_view where(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (where.size() < 2 || where.size() >= sizeof addr.sun_path) return;
  if (where[0] != '/' && where[0] != '@') return;
  std::memcpy(addr.sun_path, where.data(), where.size());
  if (where[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Best effort, as with the library: a manager that is gone or busy must not stop the service.
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
}

// A whole positive decimal number, or nothing.
std::optional<std::uint64_t> Positive(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

void NotifyReady() { Notify("READY=1"); }

void NotifyStopping() { Notify("STOPPING=1"); }

std::optional<std::chrono::microseconds> WatchdogPingInterval() {
  const auto usec = Positive(std::getenv("WATCHDOG_USEC"));
  if (!usec) return std::nullopt;
  // The variables may have been inherited from a parent that systemd watches instead.
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    const auto watched = Positive(pid);
    if (!watched || *watched != static_cast<std::uint64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec / 2);
}

void NotifyWatchdog() { Notify("WATCHDOG=1"); }

}  // namespace app::service_manager
