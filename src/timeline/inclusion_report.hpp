#pragma once

// The Z-Wave adapter's inclusion and exclusion reports as the timeline reads them. Every key
// is typed, so a report with a value of the wrong kind anywhere is refused as a whole, even
// where the timeline does not use the value.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_decode.hpp"

namespace timeline {

struct ThingInterface {
  std::string Type;       // "intf_t"
  std::string MsgType;    // "msg_t"
  std::string ValueType;  // "val_t"
  std::string Version;    // "ver"
};

struct ThingService {
  std::string Name;                             // "name"
  std::string Alias;                            // "alias"
  std::string Address;                          // "address"
  bool Enabled = false;                         // "enabled"
  std::vector<std::string> Groups;              // "groups"
  std::map<std::string, nlohmann::json> Props;  // "props"
  std::vector<std::string> Tags;                // "tags"
  std::string PropSetRef;                       // "prop_set_ref"
  std::vector<ThingInterface> Interfaces;       // "interfaces"
};

/// The value of "evt.thing.inclusion_report".
struct ThingInclusionReport {
  std::string Address;                                                   // "address"
  std::vector<ThingService> Services;                                    // "services"
  std::vector<std::string> Groups;                                       // "groups"
  std::string ProductName;                                               // "product_name"
  std::string ProductHash;                                               // "product_hash"
  std::string ProductId;                                                 // "product_id"
  std::string ManufacturerId;                                            // "manufacturer_id"
  std::string DeviceId;                                                  // "device_id"
  std::string HwVersion;                                                 // "hw_ver"
  std::string SwVersion;                                                 // "sw_ver"
  std::string CommTech;                                                  // "comm_tech"
  std::string PowerSource;                                               // "power_source"
  std::string WakeupInterval;                                            // "wakeup_interval"
  std::string Security;                                                  // "security"
  std::map<std::string, std::string> TechSpecificProps;                  // "tech_specific_props"
  std::map<std::string, std::map<std::string, nlohmann::json>> PropSet;  // "prop_set"
};

/// The value of "evt.thing.exclusion_report".
struct ThingExclusionReport {
  std::string Address;  // "address"
};

const json_decode::Fields<ThingInterface>& JsonFields(const ThingInterface*);
const json_decode::Fields<ThingService>& JsonFields(const ThingService*);
const json_decode::Fields<ThingInclusionReport>& JsonFields(const ThingInclusionReport*);
const json_decode::Fields<ThingExclusionReport>& JsonFields(const ThingExclusionReport*);

}  // namespace timeline
