/*
 * Drives the timeline's handling of inclusion, exclusion and gateway messages, and checks both
 * what is logged and what is stored. Reports are built in the shape an adapter publishes, handed
 * to a process method of the object under test, and judged through the log capture, Writes() and
 * the fake server's statement list. The device cache is filled before the reports go in, because
 * it decides whether an inclusion is recorded and which name an exclusion gets. Tests that compare
 * writes or statements around a call first take a count and look only past it. The last test goes
 * through the loop instead and must settle before it reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "korakit/message.hpp"
#include "support/answers.hpp"
#include "support/kora_messages.hpp"
#include "unit/timeline/capture_fixture.hpp"

namespace timeline::capture_test {
namespace {

using logging::Level;

// A bus message as an adapter publishes it, every header present; `val` is its JSON value, which
// the message keeps as the received text.
korakit::KoraMessage FromAdapter(const std::string& serv, const std::string& type, const json& val,
                                 const std::string& val_t = "object") {
  // dump() turns the value into JSON text, so a string keeps its quotes and nullptr becomes null.
  // Nothing derives val_t from the value: a caller passing something other than an object must
  // name the type itself, or the label and the content differ.
  return testsupport::BusMessageFromBroker({.serv = serv,
                                            .type = type,
                                            .val_t = val_t,
                                            .val = val.dump(),
                                            .src = "zwave-ad",
                                            .ctime = "2024-03-01T10:00:00.000+0000",
                                            .uid = "u-1",
                                            .resp_to = "rt",
                                            .topic = "pt"});
}

// The label stays "object" even for null or an array, which is how the tests below send a value
// that does not match its label.
korakit::KoraMessage Inclusion(const json& report) {
  return FromAdapter("zwave-ad", "evt.thing.inclusion_report", report);
}

korakit::KoraMessage Exclusion(const json& report) {
  return FromAdapter("zwave-ad", "evt.thing.exclusion_report", report);
}

// Each address sits under a different adapter: 12 under zwave-ad, 13 under zigbee. Address 13
// therefore tells a lookup that also compares the adapter (inclusion) from one that goes by the
// address alone (exclusion). Tests rely on these exact pairs.
json CachedDevices() {
  return {{{"id", 1},
           {"kora", {{"adapter", "zwave-ad"}, {"address", "12"}}},
           {"client", {{"name", "Hall sensor"}}},
           {"type", {{"type", "sensor_motion"}}}},
          {{"id", 2},
           {"kora", {{"adapter", "zigbee"}, {"address", "13"}}},
           {"client", {{"name", "Plug"}}},
           {"type", {{"type", "appliance"}}}}};
}

// A device counts as known only if its address is cached under zwave-ad: 12 is skipped, while 13,
// cached for zigbee, is recorded. The recorded name is the product_id, or the product_hash when
// the id is empty, so the third case is stored as "h1".
TEST_F(CaptureTest, AnInclusionReportIsRecordedUnlessTheHubKnowsTheZWaveDevice) {
  struct Case {
    std::string name;
    json report;
    std::string device_name;  // empty: nothing recorded
    std::vector<std::string> info;
  };
  const std::vector<Case> cases = {
      {"known to the hub", {{"address", "12"}, {"product_id", "p"}, {"comm_tech", "zw"}}, "", {}},
      {"the address on another adapter",
       {{"address", "13"}, {"product_id", "p1"}, {"product_hash", "h1"}, {"comm_tech", "zw"}},
       "p1",
       {"[timeline] New inclusion report tech=zw addr=13",
        "[timeline] New device=p1 event=device_added val= user={ {}}"}},
      {"no product id",
       {{"address", "14"}, {"product_id", ""}, {"product_hash", "h1"}, {"comm_tech", "zw"}},
       "h1",
       {"[timeline] New inclusion report tech=zw addr=14",
        "[timeline] New device=h1 event=device_added val= user={ {}}"}},
  };
  // Without the cached entry for 12 the first case would have nothing to match and could not show
  // the skip.
  Cache("device", CachedDevices());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make();
    // Taken after Make(), so that the checks see only what this report wrote, whatever was stored
    // before it.
    const std::size_t before = Writes().size();
    t->processInclusionReport(Inclusion(c.report));
    // The whole log is compared, so a line left over from an earlier case, or an extra one at
    // another level, fails here too.
    EXPECT_EQ(log_.Messages(), c.info);
    std::vector<Stored> writes = Writes();
    // Earlier writes stand in front, so dropping the first `before` entries leaves this report's
    // own.
    writes.erase(writes.begin(), writes.begin() + before);
    if (c.device_name.empty()) {
      EXPECT_TRUE(writes.empty());
      continue;
    }
    // Fatal on purpose: the lines below index writes[0], which must exist.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Tag("event_id"), IdOf("device_added"));
    EXPECT_EQ(writes[0].Tag("device_name"), c.device_name);
    EXPECT_EQ(writes[0].Tag("room_name"), "");  // the store leaves empty tags out
    EXPECT_EQ(writes[0].Text("type"), "zw");
    EXPECT_EQ(writes[0].Text("value"), "");
    EXPECT_EQ(writes[0].Text("user_fullname"), "");
    // The id must be present as a 64-bit zero, not left out like the empty tags; at() fails the
    // test if the field is missing.
    EXPECT_EQ(writes[0].fields.at("device_id"), db::FieldValue(std::int64_t{0}));
  }
}

// A report lacking the key and a JSON null end at the same warning: null is no decoding error but
// reads as a report with nothing set. An array in the same place is an error, as the next test
// shows.
TEST_F(CaptureTest, AnInclusionReportWithoutAddressIsOnlyWarnedAbout) {
  auto t = Make();
  t->processInclusionReport(Inclusion({{"product_id", "p"}}));
  t->processInclusionReport(Inclusion(nullptr));
  // Two copies of the line, one for each report above.
  EXPECT_EQ(Messages(Level::kWarning),
            std::vector<std::string>(2, "[timeline] Inclusion report with empty address"));
  EXPECT_TRUE(Writes().empty());
}

// One value of the wrong type rejects the whole report, even under a key the timeline makes no use
// of: address 13 is fine in the "services" case, yet "enabled" given as "yes" stops it.
TEST_F(CaptureTest, AReportThatDoesNotDecodeIsLoggedAndNotRecorded) {
  struct Case {
    std::string name;
    korakit::KoraMessage msg;
    std::string error;  // empty: any text
  };
  // The expected texts follow the wording of Go's encoding/json: the JSON kind found, the path of
  // the field, the type wanted. Where the text is left empty, only the level and the number of
  // lines are checked.
  const std::vector<Case> cases = {
      {"inclusion address a number", Inclusion({{"address", 12}}),
       "json: cannot unmarshal number into Go struct field ThingInclusionReport.address of type "
       "string"},
      {"a key it does not use of the wrong type",
       Inclusion({{"address", "13"}, {"services", {{{"name", "x"}, {"enabled", "yes"}}}}}),
       "json: cannot unmarshal string into Go struct field Service.services.enabled of type "
       "bool"},
      {"tech_specific_props not strings",
       Inclusion({{"address", "13"}, {"tech_specific_props", {{"a", 1}}}}), ""},
      {"inclusion not an object", Inclusion(json::array({1})), ""},
      {"inclusion value not an object",
       FromAdapter("zwave-ad", "evt.thing.inclusion_report", "13", "string"), ""},
      {"exclusion address a number", Exclusion({{"address", 12}}),
       "json: cannot unmarshal number into Go struct field ThingExclusionReport.address of type "
       "string"},
      {"exclusion value not an object",
       FromAdapter("zwave-ad", "evt.thing.exclusion_report", "13", "string"), ""},
  };
  // 13 is cached for zigbee only, so an inclusion that slipped past decoding would be recorded as
  // new and the unchanged count below would catch it.
  Cache("device", CachedDevices());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make();
    const std::size_t before = Writes().size();
    // The handlers are called directly, without the dispatch of processKoraMessage, so the test
    // has to choose by message type itself.
    if (c.msg.Interface == "evt.thing.inclusion_report") {
      t->processInclusionReport(c.msg);
    } else {
      t->processExclusionReport(c.msg);
    }
    const auto lines = log_.All();
    // Exactly one line: the error ends the handling, so neither the empty address warning nor a
    // "New inclusion report" line may follow it.
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log_.Messages());
    EXPECT_EQ(lines[0].level, Level::kError);
    if (!c.error.empty()) {
      EXPECT_EQ(lines[0].message, c.error);
    }
    EXPECT_EQ(Writes().size(), before);
  }
}

// An exclusion is recorded whether or not the address is cached. The adapter is not compared: 13
// reported by zwave-ad takes the name "Plug" from the zigbee device. 77 matches nothing and gets
// the name "Unknown(addr=77)" with an empty type.
TEST_F(CaptureTest, AnExclusionIsNamedByTheFirstCachedDeviceAtItsAddress) {
  struct Case {
    std::string address;
    std::string device_name, type;
  };
  const std::vector<Case> cases = {
      {"12", "Hall sensor", "sensor_motion"},
      {"13", "Plug", "appliance"},  // any adapter
      {"77", "Unknown(addr=77)", ""},
  };
  Cache("device", CachedDevices());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto t = Make();
    const std::size_t before = Writes().size();
    t->processExclusionReport(Exclusion({{"address", c.address}}));
    const std::vector<std::string> info = Messages(Level::kInfo);
    ASSERT_FALSE(info.empty());
    // Only the first info line is pinned; the handler may log more after it.
    EXPECT_EQ(info[0], "[timeline] Exclusion report for " + c.device_name + " addr=" + c.address);
    const std::vector<Stored> writes = Writes();
    // Fatal, because back() below must be this report's write and not an earlier one.
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back().Tag("event_id"), IdOf("device_deleted"));
    EXPECT_EQ(writes.back().Tag("device_name"), c.device_name);
    EXPECT_EQ(writes.back().Text("type"), c.type);
    EXPECT_EQ(writes.back().Text("user_fullname"), "");
  }
}

TEST_F(CaptureTest, AFactoryResetDropsAndRecreatesTheStoreAndNothingElse) {
  auto t = Make();
  testsupport::Answers out = testsupport::CollectAnswers(*t);
  // Leaves one request waiting in the buffer; the last check of the test needs it to show that the
  // reset does not clear it.
  t->processTessMessage(Request("set", "mode"));
  const std::size_t before = server_->Statements().size();

  // Another gateway message must cause no statement and no log line. It goes first because the log
  // is expected to be still empty here.
  t->processGatewayMessage(FromAdapter("gateway", "evt.gateway.other", nullptr, "null"));
  EXPECT_EQ(server_->Statements().size(), before);
  EXPECT_TRUE(log_.Messages().empty());

  t->processGatewayMessage(FromAdapter("gateway", "evt.gateway.factory_reset", nullptr, "null"));
  std::vector<std::string> statements = server_->Statements();
  statements.erase(statements.begin(), statements.begin() + before);
  // The drop has to come before the create. The remaining two statements are counted but their
  // text is not checked.
  ASSERT_EQ(statements.size(), 4u);
  EXPECT_EQ(statements[0], "DROP DATABASE timeline");
  EXPECT_EQ(statements[1], "CREATE DATABASE timeline");
  EXPECT_EQ(log_.Messages().at(0), "[timeline] Factory reset");
  EXPECT_TRUE(Messages(Level::kError).empty());
  // A reset that succeeds is not reported to anyone; only a failure sends a message, as the next
  // test shows.
  EXPECT_EQ(out->size(), 0u);
  // The requests waiting for their notifications belong to the hub, not to the history.
  EXPECT_EQ(t->reqBufferSize(), 1u);
}

TEST_F(CaptureTest, AFailedDropSendsItsReport) {
  auto t = Make();
  // Installed after Make(), so the script applies from here on. Only the drop fails; any other
  // statement would get an empty response without error, so a create sent after the failure would
  // go through and show in the count.
  server_->on_query = [](const db::fakes::Call& call) -> base::Result<db::Response> {
    if (call.statement == "DROP DATABASE timeline") return base::Error::New("connection refused");
    return db::Response{};
  };
  testsupport::Answers out = testsupport::CollectAnswers(*t);
  const std::size_t before = server_->Statements().size();

  t->processGatewayMessage(FromAdapter("gateway", "evt.gateway.factory_reset", nullptr, "null"));

  EXPECT_EQ(server_->Statements().size(), before + 1);  // nothing recreated
  EXPECT_EQ(Messages(Level::kError), std::vector<std::string>{"Could not perform factory reset"});
  EXPECT_TRUE(Messages(Level::kWarning).empty());
  std::optional<korakit::KoraMessage> m = out->try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Interface, "evt.error.report");
  EXPECT_EQ(m->Service, "gateway");
  // The value is a fixed text; the store's own error travels in the "msg" property, and "src"
  // names the message that asked for the reset.
  EXPECT_EQ(m->Value, korakit::Value(std::string("factory reset failed")));
  ASSERT_TRUE(m->Properties);
  EXPECT_EQ(m->Properties->at("src"), "evt.gateway.factory_reset");
  EXPECT_EQ(m->Properties->at("msg"), "connection refused");
  // One failure gives one report, with nothing queued behind it.
  EXPECT_EQ(out->size(), 0u);
}

// Hub core requests and inclusion reports taken in alternately on the loop: each is recorded
// once, in the order it came.
TEST_F(CaptureTest, CaptureAndInclusionRecordInTheOrderTakenIn) {
  auto t = MakeTimeline();
  Cache("device", CachedDevices());
  constexpr int kEach = 40;
  for (int i = 0; i < kEach; ++i) {
    t->processTessMessage(Request("add", "device"));
    // Addresses a0 to a39 match neither 12 nor 13, so each of these reports is recorded.
    t->processKoraMessage(Inclusion({{"address", "a" + std::to_string(i)}}));
    t->processKoraMessage(Inclusion({{"address", "12"}}));  // known: nothing
  }
  // Writes() may be read only once the loop has worked off all that was taken in; read earlier, it
  // could come up short.
  ASSERT_TRUE(t->Settle(10s));
  const std::vector<Stored> writes = Writes();
  // Of the 120 messages taken in, the 40 for the known address 12 leave nothing, which makes 80
  // writes.
  ASSERT_EQ(writes.size(), 2u * kEach);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // Each round writes the hub request first and the report second, so even indexes are
    // device_inclusion and odd ones device_added. A single swap breaks the pattern.
    EXPECT_EQ(writes[i].Tag("event_id"), IdOf(i % 2 ? "device_added" : "device_inclusion")) << i;
  }
}

}  // namespace
}  // namespace timeline::capture_test
