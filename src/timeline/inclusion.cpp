// Inclusion and exclusion reports of the Z-Wave adapter, and the gateway's factory reset.

#include "timeline/inclusion.hpp"

#include <string>
#include <variant>

#include "base/gofmt.hpp"
#include "base/json_decode.hpp"
#include "korakit/error_report.hpp"
#include "logging/logger.hpp"
#include "timeline/inclusion_report.hpp"

namespace timeline {
namespace {

// The JSON text of a message's object value: as received, or as built for a message made
// inside the service. Any other value gives text that is not an object and fails to decode.
std::string ValueJsonText(const korakit::KoraMessage& msg) {
  if (const auto* built = std::get_if<nlohmann::ordered_json>(&msg.Value)) return built->dump();
  return msg.ValueObj;
}

}  // namespace

void InclusionHandler::processInclusionReport(const korakit::KoraMessage& msg) {
  ThingInclusionReport report;
  if (base::Error err = json_decode::DecodeText(ValueJsonText(msg), report)) {
    logging::Errorf("%v", err);
    return;
  }
  if (report.Address.empty()) {
    logging::Warnf("[timeline] Inclusion report with empty address");
    return;
  }
  const tesselkit::infrastructure::HubData data = infra_.Data();
  for (const tesselkit::model::Device& device : data.Device) {
    // Already known to the hub: the hub core's own inclusion event covers it.
    if (device.Kora.Address == report.Address && device.Kora.Adapter == "zwave-ad") return;
  }

  const std::string& name = report.ProductId.empty() ? report.ProductHash : report.ProductId;
  logging::Infof("[timeline] New inclusion report tech=%s addr=%s", report.CommTech,
                 report.Address);
  AdminEvent event;
  event.Type = report.CommTech;
  event.DeviceName = name;
  event.Action = "device_added";
  recorder_.addDeviceEventToDb(event);
}

void InclusionHandler::processExclusionReport(const korakit::KoraMessage& msg) {
  ThingExclusionReport report;
  if (base::Error err = json_decode::DecodeText(ValueJsonText(msg), report)) {
    logging::Errorf("%v", err);
    return;
  }
  std::string name = gofmt::Sprintf("Unknown(addr=%s)", report.Address);
  std::string type;
  const tesselkit::infrastructure::HubData data = infra_.Data();
  for (const tesselkit::model::Device& device : data.Device) {
    if (device.Kora.Address == report.Address) {
      name = device.Client.Name;
      type = device.Type.Type;
      break;
    }
  }
  logging::Infof("[timeline] Exclusion report for %s addr=%s", name, report.Address);
  AdminEvent event;
  event.Type = type;
  event.DeviceName = name;
  event.Action = "device_deleted";
  recorder_.addDeviceEventToDb(event);
}

void InclusionHandler::processGatewayMessage(const korakit::KoraMessage& msg) {
  if (msg.Interface != "evt.gateway.factory_reset") return;
  logging::Infof("[timeline] Factory reset");
  // Only the store is reset: requests waiting in the buffer belong to the hub, not the history.
  // Behind every event taken in before it, so those go with the reset.
  worker_.Submit("time.processKoraMessage", [this, iface = msg.Interface] {
    base::Error err = store_.ResetDB();
    if (!err) return;
    logging::Write(logging::Level::kError, "Could not perform factory reset",
                   {logging::F("error", err)});
    outbound_.deliverFreshReport(
        [&] { return korakit::GenErrorReport("factory reset failed", err, iface, "gateway"); });
  });
}

}  // namespace timeline
