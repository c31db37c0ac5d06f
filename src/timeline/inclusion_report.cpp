/*
 * Maps the JSON keys of the adapter's two reports, and of the services and interfaces nested in an
 * inclusion report, to the struct members they fill. The pointer argument of JsonFields selects
 * the overload by its type and is not read. Each table is built on the first call and then shared,
 * so it holds nothing that belongs to one message.
 */
#include "timeline/inclusion_report.hpp"

namespace timeline {

const json_decode::Fields<ThingInterface>& JsonFields(const ThingInterface*) {
  // A local static is initialised once even when threads arrive together, and it lives until the
  // program ends, so the returned reference stays valid.
  static const auto fields = json_decode::Fields<ThingInterface>("Interface")
                                 .Field("intf_t", &ThingInterface::Type)
                                 .Field("msg_t", &ThingInterface::MsgType)
                                 .Field("val_t", &ThingInterface::ValueType)
                                 .Field("ver", &ThingInterface::Version);
  return fields;
}

// Props maps names to raw JSON, so a single property may be of any kind, unlike the typed keys
// around it.
const json_decode::Fields<ThingService>& JsonFields(const ThingService*) {
  static const auto fields = json_decode::Fields<ThingService>("Service")
                                 .Field("name", &ThingService::Name)
                                 .Field("alias", &ThingService::Alias)
                                 .Field("address", &ThingService::Address)
                                 .Field("enabled", &ThingService::Enabled)
                                 .Field("groups", &ThingService::Groups)
                                 .Field("props", &ThingService::Props)
                                 .Field("tags", &ThingService::Tags)
                                 .Field("prop_set_ref", &ThingService::PropSetRef)
                                 .Field("interfaces", &ThingService::Interfaces);
  return fields;
}

// InclusionHandler reads address, product_id, product_hash and comm_tech; the other keys still
// take part in type checking. "wakeup_interval" is text here, so a bare number such as 3600
// refuses the report.
const json_decode::Fields<ThingInclusionReport>& JsonFields(const ThingInclusionReport*) {
  static const auto fields =
      json_decode::Fields<ThingInclusionReport>("ThingInclusionReport")
          .Field("address", &ThingInclusionReport::Address)
          .Field("services", &ThingInclusionReport::Services)
          .Field("groups", &ThingInclusionReport::Groups)
          .Field("product_name", &ThingInclusionReport::ProductName)
          .Field("product_hash", &ThingInclusionReport::ProductHash)
          .Field("product_id", &ThingInclusionReport::ProductId)
          .Field("manufacturer_id", &ThingInclusionReport::ManufacturerId)
          .Field("device_id", &ThingInclusionReport::DeviceId)
          .Field("hw_ver", &ThingInclusionReport::HwVersion)
          .Field("sw_ver", &ThingInclusionReport::SwVersion)
          .Field("comm_tech", &ThingInclusionReport::CommTech)
          .Field("power_source", &ThingInclusionReport::PowerSource)
          .Field("wakeup_interval", &ThingInclusionReport::WakeupInterval)
          .Field("security", &ThingInclusionReport::Security)
          .Field("tech_specific_props", &ThingInclusionReport::TechSpecificProps)
          .Field("prop_set", &ThingInclusionReport::PropSet);
  return fields;
}

const json_decode::Fields<ThingExclusionReport>& JsonFields(const ThingExclusionReport*) {
  static const auto fields = json_decode::Fields<ThingExclusionReport>("ThingExclusionReport")
                                 .Field("address", &ThingExclusionReport::Address);
  return fields;
}

}  // namespace timeline
