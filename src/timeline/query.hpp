#pragma once

// The formats of the timeline's app requests and answers, and the reading of a page of stored
// events into the answer's records.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_decode.hpp"
#include "tesselkit/model/model.hpp"
#include "tesselkit/model/values.hpp"
#include "timeline/db/influx_client.hpp"

namespace timeline {

/// The value of a "cmd.timeline.get" request. Times are RFC 3339 text; empty means the default.
struct AppRequest {
  std::int32_t Start = 0;                                // newest matching events to skip
  std::int32_t Limit = 0;                                // page size
  std::string From;                                      // events strictly after it
  std::string To;                                        // events strictly before it
  std::map<std::string, tesselkit::model::Any> Filters;  // accepted, not applied
};

const json_decode::Fields<AppRequest>& JsonFields(const AppRequest*);
void go_text(std::string& out, const AppRequest& r, bool plus);
std::string go_type_name(const AppRequest&);

/// One stored event as an app sees it. Cells are kept as JSON: the plain columns are handed on
/// as the server sent them, of whatever kind.
struct ResponseData {
  nlohmann::ordered_json DeviceName = "";
  nlohmann::ordered_json RoomName = "";
  nlohmann::ordered_json AreaName = "";
  nlohmann::ordered_json Value = "";
  nlohmann::ordered_json Threshold = "";
  std::string NoteEn;
  std::string NoteNo;
  nlohmann::ordered_json Type = "";
  tesselkit::model::UserInfo Actor;
  /// Keys "Alias", "Id_type", "Identification", "Permission", "Slot", "User_id"; empty when
  /// the event carries no identification.
  nlohmann::ordered_json AccessControl;
};

struct ResponseMsg {
  std::int64_t EventId = 0;
  std::int64_t Severity = 0;
  std::string Timestamp;  // as the server gave it; an app passes it back to delete the event
  ResponseData Data;
};

/// The answer's value: {"events": [...] or null, "total": <count>}.
nlohmann::ordered_json ResponseBase(const std::vector<ResponseMsg>* events,
                                    const nlohmann::ordered_json& total);

/// The JSON form of one event, keys in the fixed order apps read.
nlohmann::ordered_json ToJson(const ResponseMsg& msg);

/// The events of the first series of the first result, in the order given (newest first).
/// Cells of unexpected kinds are logged and read as empty.
std::vector<ResponseMsg> constructMessage(const std::vector<db::StatementResult>& results);

/// RFC 3339 with a fraction after a period or a comma (the first nine digits count), "Z" or a
/// +hh:mm offset.
base::Result<tesselkit::model::Timestamp> ParseRequestTime(std::string_view text);

}  // namespace timeline
