// Reading a bus capture: each line's time, topic and payload, and the lines that are not one.

#include "replay/capture.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace replay {
namespace {

using namespace std::chrono_literals;

// `ns` counts from the Unix epoch, so the expected times below are exact to the nanosecond.
Time At(std::int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

// Time and topic each end at the first space; the rest is the payload with its inner spaces kept.
// The fraction is padded on the right to nine digits: ".5" is 500'000'000 ns and ".05" is
// 50'000'000 ns. A missing payload and an empty one both read as "".
TEST(CaptureTest, LinesAsMosquittoSubWritesThem) {
  struct Case {
    const char* line;
    CaptureLine want;
  };
  const Case cases[] = {
      {"1765879200.123456789 pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:12_0 {\"val\":1}",
       {At(1'765'879'200'123'456'789), "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:12_0",
        "{\"val\":1}"}},
      {"1765879200 t/1 a payload  with spaces",
       {At(1'765'879'200'000'000'000), "t/1", "a payload  with spaces"}},
      {"1765879200.5 t/1", {At(1'765'879'200'500'000'000), "t/1", ""}},
      {"1765879200.05 t/1 ", {At(1'765'879'200'050'000'000), "t/1", ""}},
      {"0 hubcore {\"msg\":{}}\r", {At(0), "hubcore", "{\"msg\":{}}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The result has two layers: an empty optional for a line with nothing to read, and inside it
    // either the line or an error. The outer one has to be checked first.
    auto got = ParseCaptureLine(c.line);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok()) << got->error().text();
    EXPECT_EQ(got->value(), c.want);
  }
  // Blank lines and comments come back as no result, not as an error, so a reader does not count
  // them as bad.
  for (const char* skipped : {"", "   ", "\r", "# recorded at the Smiths'"}) {
    EXPECT_FALSE(ParseCaptureLine(skipped).has_value()) << skipped;
  }
}

// mosquitto_sub's %x writes the payload in hex; %p as it is. Each line says which by itself.
TEST(CaptureTest, HexPayloadsAreTheBytesTheySpellAndEverythingElseIsText) {
  const struct {
    const char* name;
    std::string field;  // the payload field as recorded
    // A std::string, since one payload starts with a NUL byte that would end a C string at once.
    std::string want;
  } cases[] = {
      {"hex, lower case as %x writes it", "7b2276616c223a317d", "{\"val\":1}"},
      {"hex, upper case as %X writes it", "1F8B08", "\x1f\x8b\x08"},
      {"bytes no text line can hold", "000a0d20", std::string("\0\n\r ", 4)},
      {"a recording with Windows line ends", "7b7d\r", "{}"},
      {"plain JSON", "{\"val\":1}", "{\"val\":1}"},
      {"a control line", "!patch {}", "!patch {}"},
      {"odd length: text", "7b7", "7b7"},
      {"a digit that is no hex digit: text", "7b7g", "7b7g"},
      {"hex with a space in it: text", "7b 7d", "7b 7d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCaptureLine("1765879200 t/1 " + c.field);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(got->value().payload, c.want);
  }
}

// Two spaces after the time leave an empty topic, which counts as none. Nanoseconds in 64 signed
// bits end at 9223372036.854775807 s. Second 9223372036 is refused as a whole, since its later
// fractions would overflow.
TEST(CaptureTest, MalformedLinesSayWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"1765879200", "no topic after the time"},
      {"1765879200  payload", "no topic after the time"},
      {"abc t x", "time \"abc\" is not a number"},
      {"-5 t x", "time \"-5\" is not a number"},
      {"1.2.3 t x", "time \"1.2.3\" is not a number"},
      {".5 t x", "no time"},
      {"1765879200. t x", "time \"1765879200.\" ends in its point"},
      {"1.1234567890 t x", "time \"1.1234567890\" has more than nine decimals"},
      {"9223372036 t x", "time \"9223372036\" is beyond 2262"},
      {"99999999999999999999999 t x", "time \"99999999999999999999999\" is beyond 2262"},
  };
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    auto got = ParseCaptureLine(line);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().text(), error);
  }
  // The last second before the limit still reads.
  auto last = ParseCaptureLine("9223372035.999999999 t x");
  ASSERT_TRUE(last && last->ok());
}

TEST(CaptureTest, AWholeCaptureInOrderWithTheBadLinesNamedByNumber) {
  std::istringstream in(
      "# a day in a house\n"
      "1765879200.1 a/1 one\n"
      "garbage\n"
      "\n"
      "1765879201.2 hubcore {}\n"
      "1765879202.3 a/2");
  std::vector<CaptureLine> taken;
  std::vector<std::pair<std::size_t, std::string>> bad;
  // Good lines and errors go to separate callbacks, and reading goes on after an error: two good
  // lines follow the bad one.
  ReadCapture(
      in, [&](CaptureLine l) { taken.push_back(std::move(l)); },
      [&](std::size_t n, const base::Error& e) { bad.emplace_back(n, e.text()); });
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].topic, "a/1");
  EXPECT_EQ(taken[1].topic, "hubcore");
  EXPECT_EQ(taken[2].at, At(1'765'879'202'300'000'000));
  EXPECT_EQ(bad,
            (std::vector<std::pair<std::size_t, std::string>>{{3, "no topic after the time"}}));
}

}  // namespace
}  // namespace replay
