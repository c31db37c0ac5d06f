// The counters of the engine's decisions: the line, when it is written, and the last decisions.

#include "app/tally.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/clocks.hpp"
#include "support/log_capture.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using notification::Decision;
using notification::Reason;

// The tally's callbacks read overflows_ and writes_ at the time of the call, so a test changes the
// counters by assigning to them. The tally is declared last and so destroyed first, while the
// loop, the clock and the counters it uses still exist.
class TallyTest : public testing::Test {
 protected:
  // Runs what is due on the loop (the test thread is the loop's).
  void RunLoop() {
    // A loop that ran out of work counts as stopped, and poll would then return without running
    // anything until restart clears that.
    io_.restart();
    io_.poll();
  }
  std::vector<std::string> StatsLines() const {
    std::vector<std::string> out;
    for (const std::string& m : log_.Messages()) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      if (m.rfind("[stats] ", 0) == 0) out.push_back(m);
    }
    return out;
  }

  testsupport::LogCapture log_;
  boost::asio::io_context io_;
  // 2026-12-16T10:00:00Z
  testsupport::ManualClock clock_{std::chrono::system_clock::time_point{} + 1'765'879'200s +
                                  365 * 24h};
  std::uint64_t overflows_ = 0;
  timeline::WriteCounters writes_;
  Tally tally_{io_, clock_,
               Tally::Sources{[this] { return overflows_; }, [this] { return writes_; }}};
};

TEST_F(TallyTest, TheLineCountsEveryDecisionByReasonBesideTheBusAndTheTimeline) {
  // The six calls add up as in=6: one reported, one delayed, three dropped (two for the house
  // mode, one repeat) and one timeline request.
  tally_.Count("a", {Reason::kReported, "smoke_detected"});
  tally_.Count("b", {Reason::kHouseMode, "home"});
  tally_.Count("b", {Reason::kHouseMode, "home"});
  tally_.Count("c", {Reason::kRepeat, "smoke_detected"});
  tally_.Count("d", {Reason::kDelayed, ""});
  // The engine handles no app request: its decision is not a drop.
  tally_.CountTimelineRequest("app", {Reason::kNotHandled, "slate_kite cmd.timeline.get"});
  overflows_ = 3;
  writes_ = {.stored = 5,
             .batches = 4,
             .retries = 1,
             .dropped = 0,
             .refused = 2,
             .spooled = 7,
             .replayed = 6,
             .torn = 1};
  EXPECT_EQ(tally_.Line(),
            "[stats] Messages: in=6 reported=1 delayed=1 dropped=3 (house mode=2, repeat of=1) "
            "timeline requests=1 bus overflows=3; timeline stored=5 batches=4 retries=1 "
            "dropped=0 refused=2 spooled=7 replayed=6 torn=1");
  // The first 24 characters are the wall time, from the year to the Z. The entry says dropped even
  // though the line leaves this request out of its dropped count.
  EXPECT_EQ(tally_.Recent().back().substr(24),
            " app dropped: not handled (slate_kite cmd.timeline.get)");
}

TEST_F(TallyTest, EveryPeriodOnlyWhenSomethingChangedAndAtStop) {
  tally_.Start();
  // Moving the clock only makes the timer due; its handler runs in RunLoop, so the two calls go
  // together in this order.
  clock_.Advance(10min);
  RunLoop();
  EXPECT_TRUE(StatsLines().empty()) << "nothing happened yet";

  tally_.Count("a", {Reason::kReported, "smoke_detected"});
  // The first of these two periods writes the line for the new decision, and the second finds the
  // same counters and stays silent.
  clock_.Advance(10min);
  RunLoop();
  clock_.Advance(10min);
  RunLoop();
  EXPECT_EQ(StatsLines().size(), 1u) << "once for the change, not again without one";

  writes_.stored = 1;  // the timeline's counters are changes too
  clock_.Advance(10min);
  RunLoop();
  EXPECT_EQ(StatsLines().size(), 2u);

  tally_.Count("b", {Reason::kNoRoom, ""});
  // The last change has not waited for a period, and the loop is not run before the check, so Stop
  // itself must write the line.
  tally_.Stop();
  ASSERT_EQ(StatsLines().size(), 3u);
  EXPECT_NE(StatsLines().back().find("(no room=1)"), std::string::npos) << StatsLines().back();
  clock_.Advance(10min);
  RunLoop();
  EXPECT_EQ(StatsLines().size(), 3u) << "no line after the stop";
}

TEST_F(TallyTest, TheDumpHasTheLineAndTheLastHundredDecisionsOldestFirst) {
  // Decision i is counted i times 1.5 s after the start: number 5 at 7.5 s and number 104 at 156
  // s, which is 2 min 36 s.
  for (int i = 0; i < 105; ++i) {
    tally_.Count("topic/" + std::to_string(i), {Reason::kIgnored, "battery level 80"});
    clock_.Advance(1500ms);
  }
  log_.Clear();
  tally_.Dump();
  const std::vector<std::string> lines = StatsLines();
  // Two heading lines come before the kept decisions. The first still counts all 105, as only the
  // list is limited.
  ASSERT_EQ(lines.size(), 2u + Tally::kRecent);
  EXPECT_EQ(lines[0].rfind("[stats] Messages: in=105 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[stats] Last 100 decisions:");
  // The first five gave way; each line has its wall time, topic and decision.
  EXPECT_EQ(lines[2],
            "[stats]   2026-12-16T10:00:07.500Z topic/5 dropped: ignored (battery level 80)");
  EXPECT_EQ(lines.back(),
            "[stats]   2026-12-16T10:02:36.000Z topic/104 dropped: ignored (battery level 80)");
}

}  // namespace
}  // namespace app
