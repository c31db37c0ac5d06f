#pragma once

// A TCP port on 127.0.0.1 for a server a test starts. The kernel picks one nobody is bound to;
// the port is released again at once, so a server that loses the race to another process must
// be started on a fresh one (the fixtures retry or fail loudly).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace testsupport {

/// A port on 127.0.0.1 that nobody listens on right now; throws when the kernel gives none.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
