// Delivery to the subscriber queues: who gets which copy, and what a full queue costs.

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
  std::vector<Line> Lines(Level at_or_above = Level::kTrace) const {
    std::vector<Line> out;
    for (const Line& l : log_.All()) {
      if (l.level <= at_or_above) out.push_back(l);
    }
    return out;
  }

  testsupport::LogCapture log_;
};

KoraMessage Answer() {
  KoraMessage m = BusMessage("slate_kite", "evt.timeline.report", std::string("x"), "");
  m.Version = "1";
  m.CreationTime = "t";
  m.UID = "u1";
  return m;
}

TEST_F(OutboundTest, AQueueThatStaysFullLosesOnlyItsCopy) {
  struct Case {
    std::string name;
    std::function<void(Outbound&)> send;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"answer", [](Outbound& out) { out.deliverAnswer(Answer()); },
       "[timeline] Outbound msg channel full drop msg="
       "{evt.timeline.report slate_kite string x  [] map[] <nil> 1    t u1 }"},
      {"delete error", [](Outbound& out) { out.deliverDeleteError(base::Error::New("gone")); },
       "[timeline] Outbound msg channel full"},
      {"reset error",
       [](Outbound& out) {
         out.deliverFreshReports([] {
           return korakit::GenErrorReport("factory reset failed", base::Error::New("no"),
                                          "evt.gateway.factory_reset", "gateway");
         });
       },
       "<Site> Msg dropped channel full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outbound out;
    Outbound::Subscriber full = out.Register();
    Outbound::Subscriber free = out.Register();
    while (full->try_send(BusMessage("filler", "f"))) {
    }
    log_.Clear();

    c.send(out);

    EXPECT_EQ(Lines(), (std::vector<Line>{{Level::kWarning, c.warning}}));
    EXPECT_EQ(free->size(), 1u);
    EXPECT_EQ(full->size(), full->capacity());
    while (auto m = full->try_recv()) EXPECT_EQ(m->Service, "filler");
  }
}

TEST_F(OutboundTest, AnswersAndDeleteErrorsShareOneMessageResetErrorsAreBuiltPerQueue) {
  Outbound out;
  Outbound::Subscriber a = out.Register();
  Outbound::Subscriber b = out.Register();

  out.deliverDeleteError(base::Error::New("no such point"));
  auto da = a->try_recv();
  auto db = b->try_recv();
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->UID, db->UID);
  EXPECT_EQ(da->Interface, "evt.error.report");
  EXPECT_EQ(da->Service, "slate_kite");
  EXPECT_EQ(std::get<std::string>(da->Value), "delete failed");
  ASSERT_TRUE(da->Properties);
  EXPECT_EQ(*da->Properties,
            (korakit::Props{{"src", "cmd.timeline.delete"}, {"msg", "no such point"}}));

  out.deliverAnswer(Answer());
  EXPECT_EQ(a->try_recv()->UID, "u1");
  EXPECT_EQ(b->try_recv()->UID, "u1");

  int built = 0;
  out.deliverFreshReports([&built] {
    ++built;
    return korakit::GenErrorReport("factory reset failed", {}, "evt.gateway.factory_reset",
                                   "gateway");
  });
  EXPECT_EQ(built, 2);
  auto ra = a->try_recv();
  auto rb = b->try_recv();
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra->UID, rb->UID);
  EXPECT_TRUE(Lines(Level::kWarning).empty());
}

TEST_F(OutboundTest, WithoutSubscribersNothingIsSentOrKeptForLater) {
  Outbound out;
  int built = 0;
  out.deliverDeleteError(base::Error::New("no such point"));
  out.deliverAnswer(Answer());
  out.deliverFreshReports([&built] {
    ++built;
    return Answer();
  });
  EXPECT_EQ(built, 0);
  EXPECT_EQ(out.Register()->size(), 0u);
  EXPECT_TRUE(Lines(Level::kWarning).empty());
}

}  // namespace
}  // namespace timeline::outbound_test
