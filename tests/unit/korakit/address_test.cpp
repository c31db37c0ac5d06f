/*
 * Parses slash-separated topics of key:value parts into an Address and turns an Address back into
 * text. The way back normalizes: it supplies a missing payload type, drops unknown keys and writes
 * just the parts that belong to the resource type. Parsing fails on a part that is not one key and
 * one value, unless it is the prefix, and the error quotes that part.
 */
#include "korakit/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korakit {
namespace {

Address A(std::string prefix, std::string pt, std::string mt, std::string rt, std::string rn,
          std::string rad, std::string sv, std::string sad) {
  return Address{std::move(prefix), std::move(pt),  std::move(mt), std::move(rt),
                 std::move(rn),     std::move(rad), std::move(sv), std::move(sad)};
}

TEST(AddressTest, ParseAndNormalize) {
  struct Case {
    std::string topic;
    Address want;
    std::string serialized;
  };
  // The resource type decides the shape of the output: dev ends with the service and its address,
  // app, ad and cloud stop at the resource address, and discovery ends right after rt. A type
  // outside these, such as Dev or unknown, leaves just the prefix or nothing.
  const Case cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:a1/ad:1/sv:sensor_temp/ad:2_1",
       A("", "j1", "evt", "dev", "a1", "1", "sensor_temp", "2_1"),
       "pt:j1/mt:evt/rt:dev/rn:a1/ad:1/sv:sensor_temp/ad:2_1"},
      {"mt:cmd/rt:app/rn:x/ad:1", A("", "", "cmd", "app", "x", "1", "", ""),
       "pt:j1/mt:cmd/rt:app/rn:x/ad:1"},
      // "ad" after a service is the service's address.
      {"sv:s/ad:5/rt:dev", A("", "", "", "dev", "", "", "s", "5"),
       "pt:j1/mt:/rt:dev/rn:/ad:/sv:s/ad:5"},
      // An empty service name does not count as one.
      {"pt:j1/sv:/ad:5/rt:ad", A("", "j1", "", "ad", "", "5", "", ""), "pt:j1/mt:/rt:ad/rn:/ad:5"},
      {"home/pt:j1/mt:evt/rt:discovery", A("home", "j1", "evt", "discovery", "", "", "", ""),
       "home/pt:j1/mt:evt/rt:discovery"},
      {"pt:j1c1/mt:evt/rt:cloud/rn:bridge/ad:1/sv:x/ad:2",
       A("", "j1c1", "evt", "cloud", "bridge", "1", "x", "2"),
       "pt:j1c1/mt:evt/rt:cloud/rn:bridge/ad:1"},
      // Unknown keys vanish, a repeated key overwrites, keys are case-sensitive.
      {"pt:j1/x:9/mt:evt/mt:cmd/RT:dev/rt:app/rn:r/ad:1",
       A("", "j1", "cmd", "app", "r", "1", "", ""), "pt:j1/mt:cmd/rt:app/rn:r/ad:1"},
      {"pt:j1/mt:evt/rt:Dev/rn:r", A("", "j1", "evt", "Dev", "r", "", "", ""), ""},
      {"site/pt:j1/mt:evt/rt:unknown", A("site", "j1", "evt", "unknown", "", "", "", ""), "site/"},
      {"", A("", "", "", "", "", "", "", ""), ""},
      {"/pt:j1/mt:evt/rt:discovery", A("", "j1", "evt", "discovery", "", "", "", ""),
       "pt:j1/mt:evt/rt:discovery"},
      {"+/pt:j1/mt:evt/rt:discovery", A("+", "j1", "evt", "discovery", "", "", "", ""),
       "+/pt:j1/mt:evt/rt:discovery"},
      {"pt:/mt:/rt:app/rn:/ad:", A("", "", "", "app", "", "", "", ""), "pt:j1/mt:/rt:app/rn:/ad:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto a = NewAddressFromString(c.topic);
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(*a, c.want);
    EXPECT_EQ(a->Serialize(), c.serialized);
    // Serialize stores the default j1 in the address itself when no payload type was given, so the
    // comparison with want has to come before it.
    EXPECT_EQ(a->PayloadType, c.want.PayloadType.empty() ? "j1" : c.want.PayloadType);
  }
}

TEST(AddressTest, ParseErrors) {
  // The message shows the part split at its colons and joined with spaces: pt:: splits into pt and
  // two empty texts. A part without a colon passes as the prefix in first place only, so
  // home/prefix/pt:j1 fails on prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"pt:j1/mt:evt/", "invalid address format key=[]"},
      {"pt:j1/ad:1:2", "invalid address format key=[ad 1 2]"},
      {"pt:j1/mt:evt/rt:dev/+", "invalid address format key=[+]"},
      {"pt:j1/#", "invalid address format key=[#]"},
      {"home/prefix/pt:j1", "invalid address format key=[prefix]"},
      {"pt:j1//mt:evt", "invalid address format key=[]"},
      {"pt::", "invalid address format key=[pt  ]"},
  };
  for (const auto& [topic, want] : cases) {
    auto a = NewAddressFromString(topic);
    ASSERT_FALSE(a.ok()) << topic;
    EXPECT_EQ(a.error().text(), want) << topic;
  }
}

TEST(AddressTest, WildcardsStandAlone) {
  struct Case {
    Address address;
    std::string want;
  };
  // A value of exactly + or # replaces its whole key:value part, while ++ and #1 are ordinary
  // values and keep their key.
  const Case cases[] = {
      {A("", "", "evt", "dev", "+", "+", "+", "+"), "pt:j1/mt:evt/rt:dev/+/+/+/+"},
      {A("", "j1", "evt", "app", "timeline", "#", "", ""), "pt:j1/mt:evt/rt:app/rn:timeline/#"},
      {A("", "+", "+", "discovery", "", "", "", ""), "+/+/rt:discovery"},
      {A("", "j1", "evt", "dev", "++", "#1", "", ""), "pt:j1/mt:evt/rt:dev/rn:++/ad:#1/sv:/ad:"},
  };
  // Copied because Serialize may change the address.
  for (auto c : cases) EXPECT_EQ(c.address.Serialize(), c.want);
}

}  // namespace
}  // namespace korakit
