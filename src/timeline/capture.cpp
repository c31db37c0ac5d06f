// Hub core event capture: pairs buffered hub core requests with the notifications that follow
// them. Not handled yet: every hub core message and notification routed here is dropped.

#include "timeline/timeline.hpp"

namespace timeline {

void Timeline::processTessMessage(const tesselkit::model::TesselMsg&) {}

void Timeline::modeSwitchDetection(const Notify&) {}

void Timeline::deviceAdministration(const Notify&) {}

void Timeline::deviceEvent(const Notify&) {}

void Timeline::roomAdministration(Notify) {}

}  // namespace timeline
