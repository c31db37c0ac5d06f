#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "timeline/db/influx_client.hpp"

namespace timeline::db {

struct HttpOptions {
  /// Name lookup and TCP connect together. A name lookup stuck inside the system resolver
  /// ends only with the resolver's own time-out; numeric addresses need no lookup.
  std::chrono::milliseconds connect_timeout{5'000};
  /// Sending one request and reading its whole answer.
  std::chrono::milliseconds request_timeout{30'000};
  /// Keep-alive connections kept for reuse between calls; 0 opens a connection per request.
  std::size_t max_idle_connections = 4;
  /// An idle connection older than this is closed instead of reused.
  std::chrono::milliseconds max_idle_time{30'000};
};

/// Builds clients that speak HTTP/1.1 to an InfluxDB 1.x server (Boost.Beast). Only "http://"
/// addresses are accepted; user information inside the address is ignored, the credentials of
/// `ClientConfig` go in a basic Authorization header and never into a URL or an error text.
///
/// The clients of one factory share a small pool of idle keep-alive connections: a client
/// takes one for a request, alone, and hands it back when the answer was read completely and
/// the server keeps the connection open. A connection found closed by the server is replaced
/// and the request sent once more on a new connection; every request the store sends may be
/// repeated without harm (points carry their own time, statements are idempotent).
///
/// For one thread at a time, together with the clients it builds: they share the pool without
/// a lock (the store's one thread, the timeline's database thread, is all that uses them). The
/// factory may be destroyed before its clients.
class HttpClientFactory final : public ClientFactory {
 public:
  explicit HttpClientFactory(HttpOptions options = {});
  ~HttpClientFactory() override;

  base::Result<std::unique_ptr<InfluxClient>> New(const ClientConfig& config) override;

  class Pool;
  struct Target;

 private:
  HttpOptions options_;
  std::shared_ptr<Pool> pool_;
  // The last address and credentials asked for, read once: a store asks with the same ones.
  std::mutex targetMu_;
  std::shared_ptr<const Target> target_;
};

}  // namespace timeline::db
