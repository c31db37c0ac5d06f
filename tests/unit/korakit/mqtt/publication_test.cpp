// One publication read as the service reads it: the payload by the topic's payload type, and
// for one that does not read, the service's own lines and the part that failed.

#include "korakit/mqtt/publication.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korakit/mqtt/compressor.hpp"
#include "support/log_capture.hpp"

namespace korakit {
namespace {

using logging::Level;
using testsupport::LogLine;

// Callers keep the returned text in a variable and use it as both input and expected output, so
// one serialization serves for the comparison.
std::string Envelope() {
  return NewMessage("evt.alarm.report", "alarm_fire", "string", std::string("smoke"), std::nullopt,
                    std::nullopt)
      .SerializeToJson()
      .value();
}

// value() is taken unchecked: a failure to pack here is a broken test setup, not a case under
// test.
std::string Gzip(const std::string& text) { return MsgCompressor().CompressBinMsg(text).value(); }

// The lines the transport writes about a publication it drops.
std::vector<LogLine> DropLines(const testsupport::LogCapture& logs) {
  // Keeps the order of the log, and leaves out lines with other openings so that the exact
  // comparison below doesn't depend on them.
  std::vector<LogLine> out;
  for (const LogLine& l : logs.All()) {
    for (const char* prefix :
         {"[korakit] Processing", "[korakit] Unknown payload", "[korakit] Payload preview"}) {
      // None of the three prefixes begins another, so a line can match once at most and isn't
      // collected twice.
      if (testsupport::StartsWith(l.message, prefix)) out.push_back(l);
    }
  }
  return out;
}

TEST(DecodePublication, ReadsThePayloadByTheTopicsPayloadType) {
  const std::string kEnvelope = Envelope();
  // The three rows differ in how the payload travels, yet must give the same message: j1 is plain
  // JSON, j1c1 is gzip around that JSON.
  const struct {
    const char* topic;
    std::string payload;
  } cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:7_0", kEnvelope},
      {"mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:7_0", kEnvelope},  // no "pt": plain JSON
      {"pt:j1c1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:7_0", Gzip(kEnvelope)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    testsupport::LogCapture logs;
    auto got = DecodePublication(c.topic, c.payload);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->message.SerializeToJson().value(), kEnvelope);
    // The topics hold two "ad" parts. The one after "sv" is the service address, so 7_0 is
    // expected here and not 1.
    EXPECT_EQ(got->address.ServiceAddress, "7_0");
    // Compared with an empty list, not tested with empty(), so a failure prints the stray lines.
    EXPECT_EQ(logs.Warnings(), std::vector<LogLine>{});
  }
}

// A bad topic or an unknown payload type leaves one line, as the payload was not yet looked at. A
// payload that fails to unpack or parse leaves an error line and then a trace line with a preview.
// The returned error begins with the part that failed, while the log lines carry the full topic.
TEST(DecodePublication, WhatDoesNotReadIsLoggedInTheTransportsWordsAndSaysWhichPartFailed) {
  const std::string kEnvelope = Envelope();
  // At 59 bytes this is under the preview's 100-byte cut, so the expected trace line holds it
  // whole. The last case covers the cut: len= still gives the full size there.
  const std::string no_kind = R"({"type":"evt.alarm.report","serv":"alarm_fire","val_t":"x"})";
  const struct {
    const char* name;
    std::string topic;
    std::string payload;
    std::string error;
    // The exact lines in order, levels included: an extra, missing or swapped line fails the case.
    std::vector<LogLine> lines;
  } cases[] = {
      {"a topic that does not parse",
       "pt:j1/ad:1:2",
       kEnvelope,
       "topic: invalid address format key=[ad 1 2]",
       {{Level::kError,
         "[korakit] Processing topic=pt:j1/ad:1:2 err:invalid address format key=[ad 1 2]"}}},
      {"an unknown payload type",
       "pt:j2/mt:evt/rt:app/rn:x/ad:1",
       kEnvelope,
       "payload type j2",
       {{Level::kWarning,
         "[korakit] Unknown payload type=j2 topic=pt:j2/mt:evt/rt:app/rn:x/ad:1"}}},
      {"an envelope that does not parse",
       "pt:j1/mt:evt/rt:app/rn:x/ad:1",
       no_kind,
       "payload: Unknown value type",
       {{Level::kError,
         "[korakit] Processing payload from topic=pt:j1/mt:evt/rt:app/rn:x/ad:1 err: Unknown "
         "value type"},
        {Level::kTrace,
         "[korakit] Payload preview len=" + std::to_string(no_kind.size()) + ": " + no_kind}}},
      {"gzip cut short",
       "pt:j1c1/mt:evt/rt:app/rn:x/ad:1",
       "\x1f\x8b",
       "payload: unexpected EOF",
       {{Level::kError,
         "[korakit] Processing payload from topic=pt:j1c1/mt:evt/rt:app/rn:x/ad:1 err: unexpected "
         "EOF"},
        {Level::kTrace, "[korakit] Payload preview len=2: \x1f\x8b"}}},
      {"j1c1 that is not compressed is not read as JSON",
       "pt:j1c1/mt:evt/rt:app/rn:x/ad:1",
       kEnvelope,
       "payload: gzip: decompress: incorrect header check",
       {{Level::kError,
         "[korakit] Processing payload from topic=pt:j1c1/mt:evt/rt:app/rn:x/ad:1 err: gzip: "
         "decompress: incorrect header check"},
        {Level::kTrace, "[korakit] Payload preview len=" + std::to_string(kEnvelope.size()) + ": " +
                            kEnvelope.substr(0, 100)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so lines from an earlier one can't be counted again.
    testsupport::LogCapture logs;
    auto got = DecodePublication(c.topic, c.payload);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(DropLines(logs), c.lines);
  }
}

}  // namespace
}  // namespace korakit
