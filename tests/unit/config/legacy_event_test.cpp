/*
 * Decodes JSON rows into LegacyEvent records and checks key matching, missing keys and the error
 * text for a wrong type.
 */
#include "config/legacy_event.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/json_decode.hpp"

namespace config {
namespace {

TEST(LegacyEventTest, LegacyEventRowsDecodeWithCaseInsensitiveKeys) {
  std::vector<LegacyEvent> rows;
  ASSERT_FALSE(json_decode::DecodeText(
      R"([{"name": "smoke", "SERVICE": "alarm_fire", "Event": "smoke",
           "reporttype": "evt.alarm.report", "extra": 1},
          {"Name": "presence"}])",
      rows));
  // name, SERVICE and reporttype match despite their letter case, extra is skipped, and keys
  // absent from the second row leave empty texts.
  EXPECT_EQ(rows, (std::vector<LegacyEvent>{{"smoke", "alarm_fire", "smoke", "evt.alarm.report"},
                                            {"presence", "", "", ""}}));
  EXPECT_EQ(json_decode::DecodeText(R"([{"Event": true}])", rows).text(),
            "json: cannot unmarshal bool into Go struct field LegacyEvent.Event of type string");
}

}  // namespace
}  // namespace config
