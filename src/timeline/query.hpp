#pragma once

// The formats of the timeline's app requests and answers, and the reading of a page of stored
// events into the answer's records.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json_decode.hpp"
#include "korakit/message.hpp"
#include "tesselkit/model/model.hpp"
#include "tesselkit/model/values.hpp"
#include "timeline/db/influx.hpp"
#include "timeline/db/influx_client.hpp"
#include "timeline/db_worker.hpp"
#include "timeline/outbound.hpp"

namespace timeline {

/// The most events one page holds when a request asks for no limit ("limit" 0 or absent): the
/// server reads LIMIT 0 as "everything", which on a busy hub is a month of events in one bus
/// message. "total" still counts them all, so the app can page on.
inline constexpr std::int32_t kMaxPage = 1000;

/// The value of a "cmd.timeline.get" request. Times are RFC 3339 text; empty means the default.
struct AppRequest {
  std::int32_t Start = 0;                                // newest matching events to skip
  std::int32_t Limit = 0;                                // page size; 0: `kMaxPage`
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

/// The name a fault in the handling of one bus message is logged under, wherever that
/// handling runs: on the loop, or on the database thread for a query or a deletion.
inline constexpr const char* kBusOrigin = "time.processKoraMessage";

/// Timeline queries and deletions from apps: a page of events between two times with the total
/// count, and the removal of one stored event. Both run on the database thread, behind every
/// event taken in before them.
///
/// Thread-safety: `RequestPage` and `RequestDelete` are called from the one thread that takes
/// bus messages in; the handlers run wherever they are called, one at a time.
class QueryHandler {
 public:
  /// `clock` gives the default upper bound of a page. All must outlive the handler.
  QueryHandler(db::Influx& store, DbWorker& worker, Outbound& outbound, base::Clock& clock)
      : store_(store), worker_(worker), outbound_(outbound), clock_(clock) {}

  /// Hands a "cmd.timeline.get" to the database thread.
  void RequestPage(const korakit::KoraMessage& msg);
  /// Hands a "cmd.timeline.delete" to the database thread; a failure is reported on the bus.
  void RequestDelete(const korakit::KoraMessage& msg);

  /// Reads a page with its count and delivers the answer; a request that cannot be read or a
  /// store that fails is logged and left unanswered.
  void processAppRequest(const korakit::KoraMessage& msg);
  /// Removes the stored event the request names; what went wrong comes back.
  base::Error cmdTimelineDeleteHandler(const korakit::KoraMessage& msg);

 private:
  db::Influx& store_;
  DbWorker& worker_;
  Outbound& outbound_;
  base::Clock& clock_;
};

}  // namespace timeline
