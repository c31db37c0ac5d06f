// Timeline queries and deletions from apps. Not handled yet: requests routed here are dropped
// and a deletion reports no failure.

#include "timeline/timeline.hpp"

namespace timeline {

void Timeline::processAppRequest(const korakit::KoraMessage&) {}

base::Error Timeline::cmdTimelineDeleteHandler(const korakit::KoraMessage&) { return {}; }

}  // namespace timeline
