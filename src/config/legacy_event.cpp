/*
 * Ties LegacyEvent to the JSON decoder and the text formatter. The key table and the text writer
 * list the members separately, so a new member has to be added to both.
 */
#include "config/legacy_event.hpp"

#include "base/gofmt.hpp"
#include "base/json_decode.hpp"

namespace config {

const json_decode::Fields<LegacyEvent>& JsonFields(const LegacyEvent*) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto fields = json_decode::Fields<LegacyEvent>("LegacyEvent")
                                 .Field("Name", &LegacyEvent::Name)
                                 .Field("Service", &LegacyEvent::Service)
                                 .Field("Event", &LegacyEvent::Event)
                                 .Field("ReportType", &LegacyEvent::ReportType);
  return fields;
}

void go_text(std::string& out, const LegacyEvent& e, bool plus) {
  gofmt::StructWriter(out, plus)
      .Field("Name", e.Name)
      .Field("Service", e.Service)
      .Field("Event", e.Event)
      .Field("ReportType", e.ReportType)
      .Done();
}

std::string go_type_name(const LegacyEvent&) { return "enums.LegacyEvent"; }

}  // namespace config
