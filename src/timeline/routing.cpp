// Which handler a bus message or a hub core notification goes to.

#include <exception>
#include <string>
#include <utility>

#include "korakit/value_text.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"
#include "timeline/timeline.hpp"

namespace timeline {
namespace {

void LogIncoming(const korakit::KoraMessage& msg) {
  if (!logging::Enabled(logging::Level::kInfo)) return;
  logging::Infof("%s -> %s %s %v ", msg.Source, msg.Service, msg.Interface,
                 korakit::ShortValueText(msg.Value));
}

}  // namespace

// The names are compared as views: the length rules out nearly every one at once.

bool Timeline::ActsOn(const korakit::KoraMessage& msg) {
  const std::string_view serv = msg.Service;
  if (serv == "gateway" || serv == "slate-kite" || serv == "slate_kite" || serv == "amber_kite") {
    return true;
  }
  const std::string_view type = msg.Interface;
  return serv == "zwave-ad" &&
         (type == "evt.thing.inclusion_report" || type == "evt.thing.exclusion_report");
}

bool Timeline::IsAppRequest(const korakit::KoraMessage& msg) {
  const std::string_view serv = msg.Service;
  const std::string_view type = msg.Interface;
  return (serv == "slate-kite" || serv == "slate_kite") &&
         (type == "cmd.timeline.get" || type == "cmd.timeline.set" ||
          type == "cmd.timeline.delete");
}

void Timeline::processKoraMessage(korakit::KoraMessage msg) {
  // One bad message must not take the service down: it is logged and lost, nothing more.
  logging::Guard(kBusOrigin, [&] {
    if (options_.onBusMessage) options_.onBusMessage(msg);
    routeKoraMessage(msg);
  });
}

void Timeline::routeKoraMessage(const korakit::KoraMessage& msg) {
  const std::string_view serv = msg.Service;
  const std::string_view type = msg.Interface;

  if (serv == "gateway") {
    LogIncoming(msg);
    inclusion_.processGatewayMessage(msg);
  } else if (serv == "slate-kite" || serv == "slate_kite") {
    LogIncoming(msg);
    if (type == "cmd.timeline.get") {
      query_.RequestPage(msg);
    } else if (type == "cmd.timeline.set") {
      recorder_.addCustomMessage(msg);
    } else if (type == "cmd.timeline.delete") {
      query_.RequestDelete(msg);
    } else {
      logging::Debugf("[timeline] Unsupported iface=%s", type);
    }
  } else if (serv == "zwave-ad") {
    if (type == "evt.thing.inclusion_report") {
      inclusion_.processInclusionReport(msg);
    } else if (type == "evt.thing.exclusion_report") {
      inclusion_.processExclusionReport(msg);
    }
  } else if (serv == "zigbee") {
    // Too chatty to log; nothing of it goes on the timeline.
  } else if (serv == "amber_kite") {
    LogIncoming(msg);
    recorder_.addAlarmToDb(msg);
  } else {
    logging::Debugf("[timeline] Unsupported service=%s iface=%s", serv, type);
  }
}

void Timeline::processTessMessage(const tesselkit::model::TesselMsg& msg) {
  logging::RunLoop("time.StartReceiving", [&] {
    if (options_.onTessMessage) options_.onTessMessage(msg);
    capture_.captureTessMessage(msg);
  });
}

}  // namespace timeline
