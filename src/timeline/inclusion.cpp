// Inclusion and exclusion reports and the factory reset announcement. Not handled yet: messages
// routed here are dropped.

#include "timeline/timeline.hpp"

namespace timeline {

void Timeline::processInclusionReport(const korakit::KoraMessage&) {}

void Timeline::processExclusionReport(const korakit::KoraMessage&) {}

void Timeline::processGatewayMessage(const korakit::KoraMessage&) {}

}  // namespace timeline
