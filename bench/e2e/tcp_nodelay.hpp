#pragma once

// TCP_NODELAY for the benchmarks' own broker clients, which offer no hook on their sockets: a
// request and its answer through the broker are small writes in quick succession, which
// Nagle's algorithm together with delayed acknowledgements would hold back for tens of
// milliseconds, and the service sets the option on its own socket.

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

namespace nodelay_detail {

inline bool SamePeer(const sockaddr_storage& peer, const addrinfo& ai) {
  if (peer.ss_family != ai.ai_family) return false;
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    const auto* b = reinterpret_cast<const sockaddr_in*>(ai.ai_addr);
    return a.sin_port == b->sin_port && a.sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(ai.ai_addr);
    return a.sin6_port == b->sin6_port &&
           std::memcmp(&a.sin6_addr, &b->sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

}  // namespace nodelay_detail

/// Sets TCP_NODELAY on every TCP socket of this process that is connected to the broker named by
/// `server_uri` and returns how many sockets it found.
inline int SetTcpNoDelayToBroker(std::string_view server_uri) {
  // "tcp://host:port", "tcp://[::1]:port"
  if (auto p = server_uri.find("://"); p != std::string_view::npos) server_uri.remove_prefix(p + 3);
  std::string host, port = "1883";
  if (!server_uri.empty() && server_uri.front() == '[') {
    const auto close = server_uri.find(']');
    if (close == std::string_view::npos) return 0;
    host = std::string(server_uri.substr(1, close - 1));
    if (close + 1 < server_uri.size() && server_uri[close + 1] == ':') {
      port = std::string(server_uri.substr(close + 2));
    }
  } else if (const auto colon = server_uri.rfind(':'); colon != std::string_view::npos) {
    host = std::string(server_uri.substr(0, colon));
    port = std::string(server_uri.substr(colon + 1));
  } else {
    host = std::string(server_uri);
  }
  if (host.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return 0;

  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == own) continue;
      struct stat st;
      if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      int proto = 0;
      socklen_t plen = sizeof proto;
      if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &proto, &plen) != 0 ||
          proto != IPPROTO_TCP) {
        continue;
      }
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        continue;
      }
      for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (!nodelay_detail::SamePeer(peer, *ai)) continue;
        const int one = 1;
        if (::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) {
          ++count;
        }
        break;
      }
    }
    ::closedir(dir);
  }
  ::freeaddrinfo(found);
  return count;
}

}  // namespace bench
