// The database thread on its own: hand-over order, faults, the bounded backlog and closing.

#include "timeline/db_worker.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "support/log_capture.hpp"

namespace timeline {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // no wait below should come anywhere near this

class DbWorkerTest : public testing::Test {
 protected:
  int Count(const std::string& message) const {
    int n = 0;
    for (const auto& l : log_.All()) n += l.message == message;
    return n;
  }
  // What ran, in the order it ran; written on the worker's thread.
  void Ran(int i) {
    std::lock_guard lock(mu_);
    ran_.push_back(i);
  }
  std::vector<int> RanSoFar() {
    std::lock_guard lock(mu_);
    return ran_;
  }

  testsupport::LogCapture log_;
  std::mutex mu_;
  std::vector<int> ran_;
};

TEST_F(DbWorkerTest, WorkRunsInHandOverOrderAndAFaultIsThatWorksAlone) {
  DbWorker worker(8);
  worker.Submit("time.record", [this] { Ran(1); });
  worker.Submit("time.record", [] { throw std::runtime_error("write refused"); });
  worker.Submit("time.processKoraMessage", [] { throw 7; });
  worker.Submit("time.record", [this] { Ran(2); });
  ASSERT_TRUE(worker.Settle(kBound));

  EXPECT_EQ(RanSoFar(), (std::vector<int>{1, 2}));
  EXPECT_EQ(Count("panic in time.record: write refused"), 1);
  EXPECT_EQ(Count("panic in time.processKoraMessage: unknown fault"), 1);
}

// Under a lasting overload the count comes out once, not once per dropped event.
TEST_F(DbWorkerTest, AFullBacklogDropsTheNewestAndCountsAtMostOnceAMinute) {
  base::Event gate;
  base::Event inside;
  DbWorker worker(1);
  struct OpenGate {
    base::Event& gate;
    ~OpenGate() { gate.Set(); }  // a failed assertion must not leave the thread stuck
  } open_gate{gate};
  worker.Submit("time.record", [&] {
    inside.Set();
    gate.WaitFor(kBound);
  });
  ASSERT_TRUE(inside.WaitFor(kBound));
  log_.Clear();

  worker.Submit("time.record", [this] { Ran(1); });  // fills the backlog
  for (int i = 2; i <= 4; ++i) worker.Submit("time.record", [this, i] { Ran(i); });
  gate.Set();
  ASSERT_TRUE(worker.Settle(kBound));

  EXPECT_EQ(RanSoFar(), std::vector<int>{1});
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"[timeline] Database backlog full: 1 events dropped"});
}

TEST_F(DbWorkerTest, AfterClosingNewWorkIsRefusedQuietlyAndWhatWasHandedOverIsDone) {
  base::Event gate;
  DbWorker worker(4);
  worker.Submit("time.record", [&] { gate.WaitFor(kBound); });
  worker.Submit("time.record", [this] { Ran(1); });
  worker.Close();
  worker.Close();
  worker.Submit("time.record", [this] { Ran(2); });
  EXPECT_FALSE(worker.Settle(1ms));
  gate.Set();
  worker.Join();

  EXPECT_EQ(RanSoFar(), std::vector<int>{1});
  EXPECT_TRUE(log_.Messages().empty());
}

// The database thread runs below the thread that made it, so that under load the scheduler
// prefers the message path.
TEST_F(DbWorkerTest, TheThreadRunsAtALowerPriorityThanItsMaker) {
  const int mine = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  std::atomic<int> theirs{-100};
  DbWorker worker(4);
  worker.Submit("time.record",
                [&] { theirs = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  ASSERT_TRUE(worker.Settle(kBound));
  EXPECT_EQ(theirs.load(), std::min(mine + 10, 19));
  // Only that thread: this one keeps its own.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), mine);
}

}  // namespace
}  // namespace timeline
