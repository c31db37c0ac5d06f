#pragma once

// The hub core's frames and the hub data records inside them. All records are plain values;
// copies are independent. Field names are the hub core protocol's own; the comment after a
// field gives its JSON key ("-" for fields that are not exchanged with the hub core).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "events/catalogue.hpp"
#include "tesselkit/model/json_writer.hpp"
#include "tesselkit/model/record_table.hpp"
#include "tesselkit/model/values.hpp"

namespace tesselkit::model {

struct Kora {
  std::string Adapter;  // "adapter": the bus adapter that owns the device
  std::string Address;  // "address": the device's address within its adapter
  std::string Group;    // "group": channel group; its first "ch" stands for the address
  friend bool operator==(const Kora&, const Kora&) = default;
};

struct Type {
  std::string Type;     // "type"
  std::string Subtype;  // "subtype"
};
bool operator==(const model::Type& a, const model::Type& b);

struct Client {
  std::string Name;  // "name": the name shown to users
  friend bool operator==(const Client&, const Client&) = default;
};

/// One bus service of a device.
struct Service {
  std::string Addr;                     // "addr", left out when empty: topic from "/rt:dev/" on
  bool Enabled = false;                 // "enabled", left out when empty
  std::vector<std::string> Interfaces;  // "intf"
  std::map<std::string, Any> Props;     // "props"
  friend bool operator==(const Service&, const Service&) = default;
};

struct Device {
  model::Kora Kora;                               // "kora"
  model::Client Client;                           // "client"
  std::string Functionality;                      // "functionality"
  std::map<std::string, model::Service> Service;  // "services"
  std::int32_t ID = 0;                            // "id"
  bool Lrn = false;                               // "lrn"
  std::string Model;                              // "model"
  std::map<std::string, Any> Param;               // "param"
  bool Problem = false;                           // "problem"
  std::int32_t Room = 0;                          // "room": the room's identifier
  model::Type Type;                               // "type"
  std::map<std::string, Any> Changes;             // -: a device notification's "changes"
  std::vector<events::Alarm> Alarms;              // -: latest event per type, kept by the cache
  friend bool operator==(const Device&, const Device&) = default;
};

struct RoomHeating {
  double Desired = 0;       // "desired"
  double Target = 0;        // "target"
  bool Actuator = false;    // "actuator"
  std::string Power;        // "power"
  double Temperature = 0;   // "temperature"
  bool Thermostat = false;  // "thermostat"
  friend bool operator==(const RoomHeating&, const RoomHeating&) = default;
};

struct RoomParams {
  RoomHeating Heating;  // "heating"
  friend bool operator==(const RoomParams&, const RoomParams&) = default;
};

struct Room {
  std::int32_t ID = 0;    // "id"
  std::string Alias;      // "alias"
  RoomParams Param;       // "param"
  model::Client Client;   // "client"
  std::string Type;       // "type"
  std::int32_t Area = 0;  // "area", left out when empty: the room's area
  bool Outside = false;   // "outside"
  friend bool operator==(const Room&, const Room&) = default;
};

struct Area {
  std::int32_t ID = 0;                       // "id"
  std::string Name;                          // "name"
  std::string Type;                          // "type"
  std::map<std::string, std::string> Props;  // "props"
  friend bool operator==(const Area&, const Area&) = default;
};

struct ThingKora {
  std::string AdapterService;  // "adapter_service"
  std::string Address;         // "address"
  friend bool operator==(const ThingKora&, const ThingKora&) = default;
};

/// A physical product that carries one or more devices.
struct Thing {
  std::int32_t ID = 0;                       // "id"
  std::string Address;                       // "addr"
  std::string Name;                          // "name"
  std::vector<std::int32_t> Devices;         // "devices", left out when empty
  std::map<std::string, std::string> Props;  // "props", left out when empty
  std::int32_t RoomID = 0;                   // "room"
  Timestamp AddedAt;                         // "added_at"
  ThingKora Kora;                            // "kora"
  friend bool operator==(const Thing&, const Thing&) = default;
};

struct Shortcut {
  std::int32_t ID = 0;   // "id"
  model::Client Client;  // "client": the shortcut's name
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

struct House {
  Any Learning;      // "learning"
  std::string Mode;  // "mode": the current house mode
  Timestamp Time;    // "time"
  friend bool operator==(const House&, const House&) = default;
};

struct FireAlarmService {
  std::string AlarmState;     // "alarmState"
  bool Confirmed = false;     // "confirmed"
  std::int32_t Delay = 0;     // "delay"
  bool Enabled = false;       // "enabled"
  std::string LastTested;     // "lastTested"
  std::string LastTriggered;  // "lastTriggered"
  bool Supported = false;     // "supported"
  Any Sirens;                 // "sirens"
  friend bool operator==(const FireAlarmService&, const FireAlarmService&) = default;
};

struct TessService {
  FireAlarmService FireAlarm;  // "fireAlarm"
  friend bool operator==(const TessService&, const TessService&) = default;
};

/// The parameters of a message; which fields are set depends on the message.
struct Param {
  std::int32_t Id = 0;                    // "id", left out when empty
  std::vector<std::string> Components;    // "components", left out when empty
  std::vector<model::Device> Device;      // "device", left out when empty
  std::vector<model::Room> Room;          // "room", left out when empty
  model::House House;                     // "house"
  std::vector<model::Area> Area;          // "area", left out when empty
  std::vector<model::Thing> Thing;        // "thing", left out when empty
  std::vector<model::Shortcut> Shortcut;  // "shortcut", left out when empty
  TessService Service;                    // "service"
  bool Problem = false;                   // "problem", left out when empty
  std::string Previous;                   // "prev"
  std::string Current;                    // "current"
  std::string Rn;                         // "rn", left out when empty: who made the change
  std::string Autolock;                   // "autolock", left out when empty
  std::string Power;                      // "power", left out when empty
  std::int32_t Position = 0;              // "position", left out when empty
  std::string MoveState;                  // "moveState", left out when empty
  std::int32_t DimValue = 0;              // "dimValue", left out when empty
  friend bool operator==(const Param&, const Param&) = default;
};

struct UserName {
  std::string Fullname;  // "fullname", left out when empty
  friend bool operator==(const UserName&, const UserName&) = default;
};

struct UserInfo {
  std::string UID;  // "uuid", left out when empty
  UserName Name;    // "name"
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

/// The typed form of a "data" object.
struct DataRequest {
  Any Errors;            // "errors"
  std::string Cmd;       // "cmd"
  Any Component;         // "component"
  model::Param Param;    // "param"
  Any RequestID;         // "requestId"
  bool Success = false;  // "success"
  std::int32_t Id = 0;   // "id", left out when empty
  friend bool operator==(const DataRequest&, const DataRequest&) = default;
};

/// The "data" object as received.
struct Data {
  Any Errors;             // "errors"
  std::string Cmd;        // "cmd": "get", "set", "edit", "add", "delete", "kora", ...
  std::string Component;  // "component": "hub", "house", "area", "room", "device", ...
  RawJson ParamRaw;       // "param", as received
  RawJson ChangesRaw;     // "changes", as received: a device notification's changed values
  model::Param Param;     // -: decoded from ParamRaw by UnmarshalDataParam
  Any RequestID;          // "requestId", left out when empty
  bool Success = false;   // "success"
  Any Id;                 // "id", left out when empty: a JSON number when present
  friend bool operator==(const Data&, const Data&) = default;
};

/// The message of a frame from the hub core.
struct Msg {
  std::string Type;     // "type": "notify", "request" or "response"
  std::string Src;      // "src"
  std::string Dst;      // "dst"
  model::Data Data;     // "data"
  UserInfo User;        // "user": who caused the message
  DataRequest Request;  // -: for type "request", "data" read with typed parameters

  /// Decodes `Data.ParamRaw` (and for a device notification `Data.ChangesRaw`) into
  /// `Data.Param`, chosen by `Type` and `Data.Component`; `Data.Param` is reset first, so a
  /// second call gives the same result. Fails only for a "notify" message whose parameters
  /// do not decode as the object its component names; other messages keep an empty `Param`
  /// and log "UnmarshallJSON param err: %v". Writes "Unmarshal Error " lines to standard output
  /// for component "hub", as the hub's other software does.
  base::Error UnmarshalDataParam();

  friend bool operator==(const Msg&, const Msg&) = default;
};

/// One frame from the hub core.
struct TesselMsg {
  std::string Ver;  // "ver": protocol version label
  model::Msg Msg;   // "msg"
  friend bool operator==(const TesselMsg&, const TesselMsg&) = default;
};

struct MsgRequest {
  std::string Type;  // "type"
  std::string Src;   // "src"
  std::string Dst;   // "dst"
  DataRequest Data;  // "data"
  friend bool operator==(const MsgRequest&, const MsgRequest&) = default;
};

/// A frame sent to the hub core.
struct TesselMsgRequest {
  std::string Ver;  // "ver"
  MsgRequest Msg;   // "msg"
  friend bool operator==(const TesselMsgRequest&, const TesselMsgRequest&) = default;
};

// ---- Decoding and encoding -------------------------------------------------------------------

/// Decodes one frame into `out` (start from a fresh record). "ver" is taken as it stands and
/// "msg" by the message rule: a message holding a value of the wrong type (outside "param" and
/// "changes") becomes an entirely empty `Msg` without failure; a "request" is read a second
/// time into `Msg.Request`; then `UnmarshalDataParam`. Fails when the text is not JSON, is not
/// an object (null is an empty frame), nests deeper than 1000, has a "ver" that is not a
/// string, or when `UnmarshalDataParam` fails; what was read stays in `out` all the same, so
/// the reader can name the frame.
base::Error UnmarshalTesselMsg(std::string_view frame, TesselMsg& out);

/// Compact JSON of a record: keys in field order, the leave-out-when-empty keys left out,
/// nested records always written. Fails only for a NaN or infinite number.
template <typename T>
requires detail::HasRecordTable<T> base::Result<std::string> Marshal(const T& record);

// ---- Tables (the three forms of each record) -------------------------------------------------

const RecordTable<Kora>& RecordTableOf(const Kora*);
const RecordTable<model::Type>& RecordTableOf(const model::Type*);
const RecordTable<Client>& RecordTableOf(const Client*);
const RecordTable<Service>& RecordTableOf(const Service*);
const RecordTable<Device>& RecordTableOf(const Device*);
const RecordTable<RoomHeating>& RecordTableOf(const RoomHeating*);
const RecordTable<RoomParams>& RecordTableOf(const RoomParams*);
const RecordTable<Room>& RecordTableOf(const Room*);
const RecordTable<Area>& RecordTableOf(const Area*);
const RecordTable<ThingKora>& RecordTableOf(const ThingKora*);
const RecordTable<Thing>& RecordTableOf(const Thing*);
const RecordTable<Shortcut>& RecordTableOf(const Shortcut*);
const RecordTable<House>& RecordTableOf(const House*);
const RecordTable<FireAlarmService>& RecordTableOf(const FireAlarmService*);
const RecordTable<TessService>& RecordTableOf(const TessService*);
const RecordTable<Param>& RecordTableOf(const Param*);
const RecordTable<UserName>& RecordTableOf(const UserName*);
const RecordTable<UserInfo>& RecordTableOf(const UserInfo*);
const RecordTable<DataRequest>& RecordTableOf(const DataRequest*);
const RecordTable<Data>& RecordTableOf(const Data*);
const RecordTable<Msg>& RecordTableOf(const Msg*);
const RecordTable<TesselMsg>& RecordTableOf(const TesselMsg*);
const RecordTable<MsgRequest>& RecordTableOf(const MsgRequest*);
const RecordTable<TesselMsgRequest>& RecordTableOf(const TesselMsgRequest*);

template <typename T>
requires detail::HasRecordTable<T> base::Result<std::string> Marshal(const T& record) {
  return WriteCompact(ToJsonValue(record));
}

}  // namespace tesselkit::model
