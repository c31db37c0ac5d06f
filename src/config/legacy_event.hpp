#pragma once

#include <string>

namespace json_decode {
template <typename T>
class Fields;
}  // namespace json_decode

namespace config {

/// A configured conversion of one key of a legacy device change set into a bus report.
struct LegacyEvent {
  std::string Name;
  std::string Service;
  std::string Event;
  std::string ReportType;

  friend bool operator==(const LegacyEvent&, const LegacyEvent&) = default;
};

/// Keys "Name", "Service", "Event", "ReportType".
const json_decode::Fields<LegacyEvent>& JsonFields(const LegacyEvent*);

void go_text(std::string& out, const LegacyEvent& e, bool plus);
std::string go_type_name(const LegacyEvent&);

}  // namespace config
