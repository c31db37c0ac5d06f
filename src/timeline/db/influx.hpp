#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "timeline/db/influx_client.hpp"

namespace timeline::db {

/// The timeline store in front of the InfluxDB server: creates and resets the database
/// "timeline" with its 30-day retention policy, writes the events' points in batches, runs the
/// timeline's statements and deletes single points. Every request carries the configured
/// credentials.
///
/// Thread-safety: one thread at a time, for the clients share the factory's pool of kept
/// connections without a lock. In the service that is the timeline's database thread, and
/// before it starts the start step that creates the database. `Now` may be called from any
/// thread.
class Influx {
 public:
  /// Talks to the server over HTTP with a few keep-alive connections kept for reuse.
  explicit Influx(config::InfluxDbSettings settings);
  /// `clock` gives `Now` its time and must outlive the store.
  Influx(config::InfluxDbSettings settings, std::unique_ptr<ClientFactory> clients,
         base::Clock& clock = base::SystemClock());

  Influx(const Influx&) = delete;
  Influx& operator=(const Influx&) = delete;

  /// Creates the database and its retention policy; failures, and statements the server
  /// refuses, are logged, not returned.
  void createDb();
  /// Drops the database "timeline"; only a failed request is an error.
  base::Error deleteDB();
  /// `deleteDB`, then `createDb` when the drop went through; returns the drop's error.
  base::Error ResetDB();
  /// Runs `statement` on the configured database; times come back as RFC 3339 text.
  base::Result<std::vector<StatementResult>> Query(std::string_view statement);
  /// Writes points already in line protocol ("ns" times), one request; logs nothing. A refusal
  /// by the server wraps `errRefused`.
  base::Error WriteLines(std::string lines);
  /// The time a point recorded now is stamped with.
  Time Now() const;
  /// Removes the points of `measurement` with exactly this time and "event_id" tag.
  base::Error DeletePoint(std::string_view measurement, Time time, std::string_view event_id);

 private:
  base::Result<std::unique_ptr<InfluxClient>> NewClient();

  const config::InfluxDbSettings settings_;
  const std::unique_ptr<ClientFactory> clients_;
  base::Clock& clock_;
};

/// `t` in UTC as RFC 3339 with up to nine fractional digits, trailing zeros (and a bare period)
/// left out, and the zone letter Z.
std::string FormatRFC3339Nano(Time t);

/// The statement `DeletePoint` sends.
std::string DeletePointStatement(std::string_view measurement, Time time,
                                 std::string_view event_id);

}  // namespace timeline::db
