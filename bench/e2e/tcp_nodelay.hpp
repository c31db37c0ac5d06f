#pragma once

// TCP_NODELAY for the benchmarks' own broker clients, which offer no hook on their sockets: a
// request and its answer through the broker are small writes in quick succession, which
// Nagle's algorithm together with delayed acknowledgements would hold back for tens of
// milliseconds, and the service sets the option on its own socket.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

/// Sets TCP_NODELAY on every TCP socket of this process connected to the port of the broker
/// named by `server_uri` ("tcp://127.0.0.1:PORT": the benchmarks' brokers are on loopback, where
/// nothing else of theirs listens on that port) and returns how many sockets it found.
inline int SetTcpNoDelayToBroker(std::string_view server_uri) {
  const int port = std::atoi(std::string(server_uri.substr(server_uri.rfind(':') + 1)).c_str());
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      continue;
    }
    int peer_port = -1;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    }
    const int one = 1;
    if (peer_port == port &&
        ::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

}  // namespace bench
