#pragma once

#include "korakit/message.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"
#include "timeline/db/influx.hpp"
#include "timeline/db_worker.hpp"
#include "timeline/outbound.hpp"
#include "timeline/recorder.hpp"

namespace timeline {

/// The Z-Wave adapter's inclusion and exclusion reports, recorded as device events named from
/// the hub data cache, and the gateway's factory reset, which resets the store on the database
/// thread and reports a failure on the bus.
///
/// Thread-safety: called from the one thread that takes bus messages in. Everything given to
/// the constructor must outlive the handler.
class InclusionHandler {
 public:
  InclusionHandler(tesselkit::infrastructure::Infrastructure& infra, Recorder& recorder,
                   db::Influx& store, DbWorker& worker, Outbound& outbound)
      : infra_(infra), recorder_(recorder), store_(store), worker_(worker), outbound_(outbound) {}

  void processInclusionReport(const korakit::KoraMessage& msg);
  void processExclusionReport(const korakit::KoraMessage& msg);
  /// Acts on "evt.gateway.factory_reset" alone.
  void processGatewayMessage(const korakit::KoraMessage& msg);

 private:
  tesselkit::infrastructure::Infrastructure& infra_;
  Recorder& recorder_;
  db::Influx& store_;
  DbWorker& worker_;
  Outbound& outbound_;
};

}  // namespace timeline
