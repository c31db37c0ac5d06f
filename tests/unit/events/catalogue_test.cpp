/*
 * Guards the constant table that maps event names to their type, state, severity and identifier.
 * The tests look at it both whole, through EventMap, and by name, through HasEvent and
 * LookupEvent. They fix the row count, the identifiers in use and the exact text of selected rows,
 * so adding a row means updating the count and the identifiers here as well.
 */
#include "events/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/gofmt.hpp"
#include "base/json_decode.hpp"

namespace {

using events::EventMap;
using events::HasEvent;
using events::LookupEvent;
using events::Sensor;

TEST(CatalogueTest, CatalogueHoldsTheNamedRowsAndTheEmptyOne) {
  // 115 identifiers between 1 and 120, then 999 and the row with the empty name, make 117.
  EXPECT_EQ(EventMap().size(), 117U);
  EXPECT_EQ(&EventMap(), &EventMap()) << "one constant table";

  EXPECT_TRUE(HasEvent(""));
  EXPECT_EQ(LookupEvent(""), Sensor{});
  EXPECT_FALSE(HasEvent("no_such_event"));
  // An unknown name gives the same blank Sensor as the empty name, so HasEvent is the way to tell
  // them apart.
  EXPECT_EQ(LookupEvent("no_such_event"), Sensor{});
  EXPECT_FALSE(HasEvent("Smoke_Detected")) << "names match exactly";
  EXPECT_FALSE(HasEvent("smoke_detected "));
}

TEST(CatalogueTest, IdentifiersAreUniqueAndRunOneTo120WithTheKnownGaps) {
  std::set<int> want;
  for (int id = 1; id <= 120; ++id) {
    if (id != 35 && id != 112 && id != 117 && id != 118 && id != 119) want.insert(id);
  }
  want.insert(999);

  std::set<int> got;
  for (const auto& [name, row] : EventMap()) {
    // The row with the empty name holds a blank Sensor and would fail the checks on type and
    // state.
    if (name.empty()) continue;
    EXPECT_TRUE(got.insert(row.Id).second) << "duplicate id " << row.Id << " at " << name;
    EXPECT_GE(row.Severity, 0) << name;
    EXPECT_LE(row.Severity, 3) << name;
    EXPECT_FALSE(row.Type.empty()) << name;
    EXPECT_FALSE(row.State.empty()) << name;
  }
  EXPECT_EQ(got, want);
}

TEST(CatalogueTest, RowsKeepTheirExactTexts) {
  struct Case {
    const char* name;
    Sensor want;
  };
  // Each row lists type, state, severity and identifier. Comparison is exact, so look-alike
  // characters count: gas_CO has the type gas_C0 with a digit zero and the state CO with a letter
  // O.
  const Case cases[] = {
      {"critical_high_temperature", {"temperature", "critical_high", 2, 1}},
      {"gas_CO", {"gas_C0", "CO", 2, 28}},
      {"gas_CO_ok", {"gas_C0", "CO_ok", 0, 29}},
      {"gas_CO2", {"gas_C02", "CO2", 2, 30}},
      {"gas_CO2_ok", {"gas_C02", "CO2_ok", 0, 31}},
      {"gas_toxic", {"gas_toxic", "toxic", 2, 34}},
      {"gas_toxic_ok", {"gas_toxic", "toxic_ok", 0, 36}},
      {"barrier_opened", {"barrier", "barrier", 0, 43}},
      {"barrier_closed", {"barrier", "barrier_ok", 0, 44}},
      {"autolock_on", {"lock", "autlock_on", 3, 70}},
      {"autolock_off", {"lock", "autolock_off", 3, 71}},
      {"smoke_sensor_tempered_safe_12h", {"smoke_tamper12h", "12h_off", 0, 86}},
      {"ota_error", {"ota", "error", 1, 111}},
      {"charger_session_started", {"charger_session", "started", 3, 113}},
      {"main_meter_missing_measurement", {"main_meter", "missing_measurement", 1, 120}},
      {"e2e_notification_test", {"notification_test", "test", 0, 999}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(HasEvent(c.name)) << c.name;
    EXPECT_EQ(LookupEvent(c.name), c.want) << c.name;
  }
  EXPECT_EQ(gofmt::Sprintf("%+v", LookupEvent("gas_CO")),
            "{Type:gas_C0 State:CO Severity:2 Id:28}");
}

TEST(CatalogueTest, FamiliesShareATypeAcrossTheirStates) {
  const std::vector<std::string> temperature = {
      "critical_high_temperature", "high_temperature",   "low_temperature",
      "critical_low_temperature",  "normal_temperature", "temperature_set"};
  const std::vector<std::string> device = {
      "device_moved",   "device_inclusion", "device_added", "device_exclusion",
      "device_deleted", "device_renamed",   "contact_lost", "contact_established"};
  for (const auto& n : temperature) EXPECT_EQ(LookupEvent(n).Type, "temperature") << n;
  for (const auto& n : device) EXPECT_EQ(LookupEvent(n).Type, "device") << n;

  // A set drops repeats, so equal sizes mean that the six temperature states are distinct.
  std::set<std::string> states;
  for (const auto& n : temperature) states.insert(LookupEvent(n).State);
  EXPECT_EQ(states.size(), temperature.size()) << "states within a family differ";
}

}  // namespace
