/*
 * Maps the hub's records to JSON: for each record type, a table ties a field name and a JSON key
 * to a member, and the decoding in UnmarshalTesselMsg and Msg::UnmarshalDataParam works through
 * these tables. RecordTableOf is overloaded on a pointer whose value is never read; its type alone
 * selects the table. Each table is built on the first call and lives until the program ends, so
 * the returned reference can be kept. Fields entered with Unkeyed or KeyDecodedApart are not
 * filled by the ordinary pass but by separate steps, which depend on the message type and
 * component.
 */
#include "tesselkit/model/model.hpp"

namespace tesselkit::model {

// Both fields must match: the same Type with a different Subtype compares unequal.
bool operator==(const model::Type& a, const model::Type& b) {
  return a.Type == b.Type && a.Subtype == b.Subtype;
}

// Marks keys that are left out of written JSON while their field is empty. Whoever reads that JSON
// can't tell an empty field from one that was never set, so adding or removing the mark changes
// what goes over the wire.
constexpr Omit kOmitEmpty = Omit::kWhenEmpty;

const RecordTable<Kora>& RecordTableOf(const Kora*) {
  // Plain `auto` makes the table a value of its own. A reference could be left pointing at the
  // temporary that starts the chain, which is gone once the statement ends. The language also
  // guarantees that a local static is initialised once, even if several threads make the first
  // call together.
  static const auto table = RecordTable<Kora>("Kora")
                                .Key("Adapter", "adapter", &Kora::Adapter)
                                .Key("Address", "address", &Kora::Address)
                                .Key("Group", "group", &Kora::Group);
  return table;
}

// The record and its first field are both called Type, so the member pointer reads
// model::Type::Type.
const RecordTable<model::Type>& RecordTableOf(const model::Type*) {
  static const auto table = RecordTable<model::Type>("Type")
                                .Key("Type", "type", &model::Type::Type)
                                .Key("Subtype", "subtype", &model::Type::Subtype);
  return table;
}

const RecordTable<Client>& RecordTableOf(const Client*) {
  static const auto table = RecordTable<Client>("Client").Key("Name", "name", &Client::Name);
  return table;
}

// Interfaces is stored under the shortened key "intf". Addr is the value GetDeviceByTopic compares
// with a topic, so a service read without "addr" can't be found by a non-empty topic.
const RecordTable<Service>& RecordTableOf(const Service*) {
  static const auto table = RecordTable<Service>("Service")
                                .Key("Addr", "addr", &Service::Addr, kOmitEmpty)
                                .Key("Enabled", "enabled", &Service::Enabled, kOmitEmpty)
                                .Key("Interfaces", "intf", &Service::Interfaces)
                                .Key("Props", "props", &Service::Props);
  return table;
}

// Service is read from the plural key "services". Changes and Alarms have no key, so nothing
// inside a device object can set them: Changes is decoded from the "changes" text of a
// notification, and Alarms is filled by Infrastructure::SetDeviceTempState and carried over at
// each reload. Giving Alarms a key would let hub data write into that memory.
const RecordTable<Device>& RecordTableOf(const Device*) {
  static const auto table = RecordTable<Device>("Device")
                                .Key("Kora", "kora", &Device::Kora)
                                .Key("Client", "client", &Device::Client)
                                .Key("Functionality", "functionality", &Device::Functionality)
                                .Key("Service", "services", &Device::Service)
                                .Key("ID", "id", &Device::ID)
                                .Key("Lrn", "lrn", &Device::Lrn)
                                .Key("Model", "model", &Device::Model)
                                .Key("Param", "param", &Device::Param)
                                .Key("Problem", "problem", &Device::Problem)
                                .Key("Room", "room", &Device::Room)
                                .Key("Type", "type", &Device::Type)
                                .Unkeyed("Changes", &Device::Changes)
                                .Unkeyed("Alarms", &Device::Alarms);
  return table;
}

const RecordTable<RoomHeating>& RecordTableOf(const RoomHeating*) {
  static const auto table = RecordTable<RoomHeating>("RoomHeating")
                                .Key("Desired", "desired", &RoomHeating::Desired)
                                .Key("Target", "target", &RoomHeating::Target)
                                .Key("Actuator", "actuator", &RoomHeating::Actuator)
                                .Key("Power", "power", &RoomHeating::Power)
                                .Key("Temperature", "temperature", &RoomHeating::Temperature)
                                .Key("Thermostat", "thermostat", &RoomHeating::Thermostat);
  return table;
}

// A single level of nesting: with the tables for Room and RoomHeating, a room's target temperature
// setting is found under "param", then "heating", then "target".
const RecordTable<RoomParams>& RecordTableOf(const RoomParams*) {
  static const auto table =
      RecordTable<RoomParams>("RoomParams").Key("Heating", "heating", &RoomParams::Heating);
  return table;
}

// Area is the only key dropped when empty; the others, "outside" included, are written whatever
// they hold.
const RecordTable<Room>& RecordTableOf(const Room*) {
  static const auto table = RecordTable<Room>("Room")
                                .Key("ID", "id", &Room::ID)
                                .Key("Alias", "alias", &Room::Alias)
                                .Key("Param", "param", &Room::Param)
                                .Key("Client", "client", &Room::Client)
                                .Key("Type", "type", &Room::Type)
                                .Key("Area", "area", &Room::Area, kOmitEmpty)
                                .Key("Outside", "outside", &Room::Outside);
  return table;
}

// An area read without "id" keeps the identifier 0, which is also what GetAreaById returns for a
// miss.
const RecordTable<Area>& RecordTableOf(const Area*) {
  static const auto table = RecordTable<Area>("Area")
                                .Key("ID", "id", &Area::ID)
                                .Key("Name", "name", &Area::Name)
                                .Key("Type", "type", &Area::Type)
                                .Key("Props", "props", &Area::Props);
  return table;
}

// Differs from Kora in its keys: the adapter is under "adapter_service", and there is no group, so
// the address rule used for devices can't be applied to a thing.
const RecordTable<ThingKora>& RecordTableOf(const ThingKora*) {
  static const auto table =
      RecordTable<ThingKora>("ThingKora")
          .Key("AdapterService", "adapter_service", &ThingKora::AdapterService)
          .Key("Address", "address", &ThingKora::Address);
  return table;
}

// Several keys differ from their field names: Address is "addr", RoomID is "room" and AddedAt is
// "added_at". Only Devices and Props are dropped when empty.
const RecordTable<Thing>& RecordTableOf(const Thing*) {
  static const auto table = RecordTable<Thing>("Thing")
                                .Key("ID", "id", &Thing::ID)
                                .Key("Address", "addr", &Thing::Address)
                                .Key("Name", "name", &Thing::Name)
                                .Key("Devices", "devices", &Thing::Devices, kOmitEmpty)
                                .Key("Props", "props", &Thing::Props, kOmitEmpty)
                                .Key("RoomID", "room", &Thing::RoomID)
                                .Key("AddedAt", "added_at", &Thing::AddedAt)
                                .Key("Kora", "kora", &Thing::Kora);
  return table;
}

const RecordTable<Shortcut>& RecordTableOf(const Shortcut*) {
  static const auto table = RecordTable<Shortcut>("Shortcut")
                                .Key("ID", "id", &Shortcut::ID)
                                .Key("Client", "client", &Shortcut::Client);
  return table;
}

// Mode is what ApplyUpdate copies into HubData::State. A house object without "mode" leaves it
// empty, and the cached mode then stays as it was.
const RecordTable<House>& RecordTableOf(const House*) {
  static const auto table = RecordTable<House>("House")
                                .Key("Learning", "learning", &House::Learning)
                                .Key("Mode", "mode", &House::Mode)
                                .Key("Time", "time", &House::Time);
  return table;
}

// No key is dropped when empty, so a reader of the written form sees each setting, even one at its
// empty value.
const RecordTable<FireAlarmService>& RecordTableOf(const FireAlarmService*) {
  static const auto table =
      RecordTable<FireAlarmService>("FireAlarmService")
          .Key("AlarmState", "alarmState", &FireAlarmService::AlarmState)
          .Key("Confirmed", "confirmed", &FireAlarmService::Confirmed)
          .Key("Delay", "delay", &FireAlarmService::Delay)
          .Key("Enabled", "enabled", &FireAlarmService::Enabled)
          .Key("LastTested", "lastTested", &FireAlarmService::LastTested)
          .Key("LastTriggered", "lastTriggered", &FireAlarmService::LastTriggered)
          .Key("Supported", "supported", &FireAlarmService::Supported)
          .Key("Sirens", "sirens", &FireAlarmService::Sirens);
  return table;
}

const RecordTable<TessService>& RecordTableOf(const TessService*) {
  static const auto table = RecordTable<TessService>("TessService")
                                .Key("FireAlarm", "fireAlarm", &TessService::FireAlarm);
  return table;
}

// One record covers the parameters of many commands, so a given message fills only a few fields.
// Most are dropped when empty, but House, Service, Previous and Current are not: an untouched
// Param is still written with "house", "service", "prev" and "current". Among notifications, only
// component "hub" is decoded through this table. For "room", the raw parameter is a single room
// object: {"id": 7} goes through the Room table and becomes a list holding that one room.
const RecordTable<Param>& RecordTableOf(const Param*) {
  static const auto table = RecordTable<Param>("Param")
                                .Key("Id", "id", &Param::Id, kOmitEmpty)
                                .Key("Components", "components", &Param::Components, kOmitEmpty)
                                .Key("Device", "device", &Param::Device, kOmitEmpty)
                                .Key("Room", "room", &Param::Room, kOmitEmpty)
                                .Key("House", "house", &Param::House)
                                .Key("Area", "area", &Param::Area, kOmitEmpty)
                                .Key("Thing", "thing", &Param::Thing, kOmitEmpty)
                                .Key("Shortcut", "shortcut", &Param::Shortcut, kOmitEmpty)
                                .Key("Service", "service", &Param::Service)
                                .Key("Problem", "problem", &Param::Problem, kOmitEmpty)
                                .Key("Previous", "prev", &Param::Previous)
                                .Key("Current", "current", &Param::Current)
                                .Key("Rn", "rn", &Param::Rn, kOmitEmpty)
                                .Key("Autolock", "autolock", &Param::Autolock, kOmitEmpty)
                                .Key("Power", "power", &Param::Power, kOmitEmpty)
                                .Key("Position", "position", &Param::Position, kOmitEmpty)
                                .Key("MoveState", "moveState", &Param::MoveState, kOmitEmpty)
                                .Key("DimValue", "dimValue", &Param::DimValue, kOmitEmpty);
  return table;
}

const RecordTable<UserName>& RecordTableOf(const UserName*) {
  static const auto table = RecordTable<UserName>("UserName")
                                .Key("Fullname", "fullname", &UserName::Fullname, kOmitEmpty);
  return table;
}

// UID is stored under "uuid", not "uid".
const RecordTable<UserInfo>& RecordTableOf(const UserInfo*) {
  static const auto table = RecordTable<UserInfo>("UserInfo")
                                .Key("UID", "uuid", &UserInfo::UID, kOmitEmpty)
                                .Key("Name", "name", &UserInfo::Name);
  return table;
}

// Unlike in Data, Param is an ordinary key here and is decoded in the same pass as its neighbours.
// RequestID is also written when empty, whereas Data leaves it out.
const RecordTable<DataRequest>& RecordTableOf(const DataRequest*) {
  static const auto table = RecordTable<DataRequest>("DataRequest")
                                .Key("Errors", "errors", &DataRequest::Errors)
                                .Key("Cmd", "cmd", &DataRequest::Cmd)
                                .Key("Component", "component", &DataRequest::Component)
                                .Key("Param", "param", &DataRequest::Param)
                                .Key("RequestID", "requestId", &DataRequest::RequestID)
                                .Key("Success", "success", &DataRequest::Success)
                                .Key("Id", "id", &DataRequest::Id, kOmitEmpty);
  return table;
}

// "param" and "changes" are kept as text; the field table leaves them alone, so no value there
// can fail the first stage of the message rule.
const RecordTable<Data>& RecordTableOf(const Data*) {
  // Param is unkeyed because its shape depends on the message's Type and Component, known only
  // after this pass. KeepRawParams then stores the raw text, and UnmarshalDataParam decodes it
  // into Param, so Param is empty until both have run.
  static const auto table = RecordTable<Data>("Data")
                                .Key("Errors", "errors", &Data::Errors)
                                .Key("Cmd", "cmd", &Data::Cmd)
                                .Key("Component", "component", &Data::Component)
                                .KeyDecodedApart("ParamRaw", "param", &Data::ParamRaw)
                                .KeyDecodedApart("ChangesRaw", "changes", &Data::ChangesRaw)
                                .Unkeyed("Param", &Data::Param)
                                .Key("RequestID", "requestId", &Data::RequestID, kOmitEmpty)
                                .Key("Success", "success", &Data::Success)
                                .Key("Id", "id", &Data::Id, kOmitEmpty);
  return table;
}

const RecordTable<Msg>& RecordTableOf(const Msg*) {
  // A value of the wrong type under any ordinary key here, or in the nested records, makes
  // DecodeMsg replace the whole message with an empty one and report no error. Think of that
  // before adding a key or narrowing a field's type. Request has no key: DecodeMsg fills it by
  // decoding the same object again as MsgRequest, and only when Type is "request".
  static const auto table = RecordTable<Msg>("Msg")
                                .Key("Type", "type", &Msg::Type)
                                .Key("Src", "src", &Msg::Src)
                                .Key("Dst", "dst", &Msg::Dst)
                                .Key("Data", "data", &Msg::Data)
                                .Key("User", "user", &Msg::User)
                                .Unkeyed("Request", &Msg::Request);
  return table;
}

const RecordTable<TesselMsg>& RecordTableOf(const TesselMsg*) {
  // Because "msg" is decoded apart, the first pass in UnmarshalTesselMsg fills only Ver. A bad
  // "ver" therefore doesn't stop the message from being decoded, though its error is the one
  // returned if both fail.
  static const auto table = RecordTable<TesselMsg>("TesselMsg")
                                .Key("Ver", "ver", &TesselMsg::Ver)
                                .KeyDecodedApart("Msg", "msg", &TesselMsg::Msg);
  return table;
}

// The second view of a request message, with the keys of Msg except "user". If decoding it fails,
// DecodeMsg leaves Msg::Request at its default and keeps the rest of the message.
const RecordTable<MsgRequest>& RecordTableOf(const MsgRequest*) {
  static const auto table = RecordTable<MsgRequest>("MsgRequest")
                                .Key("Type", "type", &MsgRequest::Type)
                                .Key("Src", "src", &MsgRequest::Src)
                                .Key("Dst", "dst", &MsgRequest::Dst)
                                .Key("Data", "data", &MsgRequest::Data);
  return table;
}

// Here "msg" is an ordinary key, unlike in TesselMsg, so the frame and its message are handled in
// one pass and no raw parameter text is kept.
const RecordTable<TesselMsgRequest>& RecordTableOf(const TesselMsgRequest*) {
  static const auto table = RecordTable<TesselMsgRequest>("TesselMsgRequest")
                                .Key("Ver", "ver", &TesselMsgRequest::Ver)
                                .Key("Msg", "msg", &TesselMsgRequest::Msg);
  return table;
}

}  // namespace tesselkit::model
