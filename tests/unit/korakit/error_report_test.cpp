/*
 * Checks that GenErrorReport builds a string message whose value is the error text, whose service
 * is the last argument and whose props name the source.
 */
#include "korakit/error_report.hpp"

#include <gtest/gtest.h>

namespace korakit {
namespace {

TEST(GenErrorReport, CarriesTheTextAndItsSources) {
  const auto plain =
      GenErrorReport("delete failed", base::Error{}, "cmd.timeline.delete", "slate_kite");
  EXPECT_EQ(plain.Interface, "evt.error.report");
  EXPECT_EQ(plain.Service, "slate_kite");
  EXPECT_EQ(plain.ValueType, "string");
  EXPECT_EQ(plain.GetStringValue().value(), "delete failed");
  // An empty Error adds no "msg" entry at all, whereas the "disk full" cause below adds one beside
  // "src".
  EXPECT_EQ(plain.Properties, (Props{{"src", "cmd.timeline.delete"}}));
  EXPECT_FALSE(plain.Tags);
  EXPECT_EQ(plain.CorrelationID, "");

  const auto with_cause = GenErrorReport("factory reset failed", base::Error::New("disk full"),
                                         "evt.gateway.factory_reset", "gateway");
  EXPECT_EQ(with_cause.Properties,
            (Props{{"src", "evt.gateway.factory_reset"}, {"msg", "disk full"}}));
}

}  // namespace
}  // namespace korakit
