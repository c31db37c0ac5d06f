// Event recording of bus messages: the service's own notification reports and custom messages
// from apps. Not handled yet: messages routed here are dropped.

#include "timeline/timeline.hpp"

namespace timeline {

void Timeline::addAlarmToDb(const korakit::KoraMessage&) {}

void Timeline::addCustomMessage(const korakit::KoraMessage&) {}

}  // namespace timeline
