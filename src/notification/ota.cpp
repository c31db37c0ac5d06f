#include "notification/ota.hpp"

#include <string>

#include "base/json_decode.hpp"
#include "logging/logger.hpp"
#include "notification/value_read.hpp"

namespace notification {
namespace {

// The end of an update. Devices report "success" too, but some report failure with an empty
// error text after a harmless retry, so only the text counts.
struct otaEvent {
  bool Success = false;
  std::string Error;
};

const json_decode::Fields<otaEvent>& JsonFields(const otaEvent*) {
  static const auto fields = json_decode::Fields<otaEvent>("otaEvent")
                                 .Field("success", &otaEvent::Success)
                                 .Field("error", &otaEvent::Error);
  return fields;
}

bool otaEnd(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  otaEvent event;
  if (base::Error err = json_decode::DecodeText(RawObjectValue(msg.Message), event)) {
    logging::Write(logging::Level::kError, "Can't parse OTA event", {logging::F("error", err)});
    return ctx.Drop(Reason::kParseError, "expected an update result object");
  }
  msg.AlarmName = event.Error.empty() ? "ota_end" : "ota_error";
  return true;
}

}  // namespace

bool handleOTA(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  if (msg.Message.Interface == "evt.ota_start.report") {
    msg.AlarmName = "ota_start";
    return true;
  }
  if (msg.Message.Interface == "evt.ota_end.report") return otaEnd(ctx);
  // Progress reports and the like are not worth a notification.
  return ctx.Drop(Reason::kIgnored, "update " + msg.Message.Interface);
}

}  // namespace notification
