// Delivery to the answer sink: what reaches it, and that nothing is kept without one.

#include "timeline/outbound.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korakit/error_report.hpp"
#include "support/kora_messages.hpp"
#include "support/log_capture.hpp"

namespace timeline::outbound_test {
namespace {

using korakit::KoraMessage;
using logging::Level;
using testsupport::BusMessage;
using Line = testsupport::LogLine;

class OutboundTest : public testing::Test {
 protected:
  // A lower level value is more severe, hence the <=: Lines(kWarning) gives warnings and worse,
  // and the default kTrace gives everything.
  std::vector<Line> Lines(Level at_or_above = Level::kTrace) const {
    std::vector<Line> out;
    for (const Line& l : log_.All()) {
      if (l.level <= at_or_above) out.push_back(l);
    }
    return out;
  }

  testsupport::LogCapture log_;
};

// Version, creation time and UID are fixed so that two calls serialise to the same JSON; the
// comparison of sent[1] with a second Answer() depends on it.
KoraMessage Answer() {
  KoraMessage m = BusMessage("slate_kite", "evt.timeline.report", std::string("x"), "");
  m.Version = "1";
  m.CreationTime = "t";
  m.UID = "u1";
  return m;
}

TEST_F(OutboundTest, AnswersDeleteErrorsAndResetErrorsReachTheSinkAsBuilt) {
  Outbound out;
  std::vector<KoraMessage> sent;
  out.SetSink([&sent](KoraMessage m) { sent.push_back(std::move(m)); });

  // The sink has run by the time the call returns, so the size can be checked at once. The cause
  // ends up in "msg", while the value stays the fixed "delete failed".
  out.deliverDeleteError(base::Error::New("no such point"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Interface, "evt.error.report");
  EXPECT_EQ(sent[0].Service, "slate_kite");
  EXPECT_EQ(std::get<std::string>(sent[0].Value), "delete failed");
  ASSERT_TRUE(sent[0].Properties);
  EXPECT_EQ(*sent[0].Properties,
            (korakit::Props{{"src", "cmd.timeline.delete"}, {"msg", "no such point"}}));

  out.deliverAnswer(Answer());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].UID, "u1");
  EXPECT_EQ(sent[1].SerializeToJson().value(), Answer().SerializeToJson().value());

  // The report is passed as a function to build it. With a sink it runs exactly once; the next
  // test shows that without one it does not run.
  int built = 0;
  out.deliverFreshReport([&built] {
    ++built;
    return korakit::GenErrorReport("factory reset failed", {}, "evt.gateway.factory_reset",
                                   "gateway");
  });
  EXPECT_EQ(built, 1);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].Service, "gateway");
  EXPECT_TRUE(Lines(Level::kWarning).empty());
}

TEST_F(OutboundTest, WithoutASinkNothingIsBuiltSentOrKeptForLater) {
  Outbound out;
  int built = 0;
  out.deliverDeleteError(base::Error::New("no such point"));
  out.deliverAnswer(Answer());
  out.deliverFreshReport([&built] {
    ++built;
    return Answer();
  });
  EXPECT_EQ(built, 0);
  std::vector<KoraMessage> sent;
  // Setting a sink afterwards would bring out any message that had been held back.
  out.SetSink([&sent](KoraMessage m) { sent.push_back(std::move(m)); });
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(Lines(Level::kWarning).empty());
}

}  // namespace
}  // namespace timeline::outbound_test
