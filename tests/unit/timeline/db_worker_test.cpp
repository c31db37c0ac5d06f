// The database thread on its own, over a scripted server: hand-over order, faults, the bounded
// backlog, batches, retries, refusals, the stop grace and the spool.

#include "timeline/db_worker.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "support/fake_influx_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace timeline::db_worker_test {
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

  // A worker over the scripted server; `options` shortened for tests by the caller. Without a
  // spool unless the test gives one.
  std::unique_ptr<DbWorker> Make(DbWorkerOptions options = {}, std::string spool_dir = "") {
    options.spool_dir = std::move(spool_dir);
    return std::make_unique<DbWorker>(store_, options);
  }
  static db::Point Event(int i) {
    return db::Point{"alarm",
                     {{"event_id", std::to_string(i)}},
                     {{"value", "v"}},
                     db::Time(std::chrono::seconds(1'700'000'000 + i))};
  }
  // The event ids of every write request, in order.
  std::vector<std::vector<std::string>> Requests() {
    std::vector<std::vector<std::string>> out;
    for (const db::fakes::Call& c : server_->Calls()) {
      if (c.op != "write") continue;
      out.emplace_back();
      for (const db::Point& p : c.batch.points) out.back().push_back(p.tags.at("event_id"));
    }
    return out;
  }
  // The points written from the `from`th write request on, in order.
  std::vector<db::Point> PointsWritten(std::size_t from = 0) {
    std::vector<db::Point> out;
    std::size_t i = 0;
    for (const db::fakes::Call& c : server_->Calls()) {
      if (c.op != "write" || i++ < from) continue;
      out.insert(out.end(), c.batch.points.begin(), c.batch.points.end());
    }
    return out;
  }
  static std::vector<std::string> Ids(const std::vector<db::Point>& points) {
    std::vector<std::string> out;
    for (const db::Point& p : points) out.push_back(p.tags.at("event_id"));
    return out;
  }
  // The spool thread says nothing when it appends: its counter is polled, bounded.
  static testing::AssertionResult Eventually(const std::function<bool()>& ok) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return testing::AssertionFailure() << "not within " << kBound.count() << " s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return testing::AssertionSuccess();
  }
  // The next start on `dir` with a server that takes every write: the points it wrote.
  std::vector<db::Point> StoredAtTheNextStart(const std::filesystem::path& dir,
                                              DbWorkerOptions options = {}) {
    server_->on_write = nullptr;
    const std::size_t before = Requests().size();
    auto w = Make(options, dir.string());
    EXPECT_TRUE(w->Settle(kBound));
    // Once every spooled event is stored, the spool thread removes the file.
    EXPECT_TRUE(Eventually([&] { return std::filesystem::is_empty(dir); }));
    return PointsWritten(before);
  }

  testsupport::LogCapture log_;
  std::shared_ptr<db::fakes::FakeServer> server_ = std::make_shared<db::fakes::FakeServer>();
  db::Influx store_{{"http://db:8086", "timeline", "", ""},
                    std::make_unique<db::fakes::FakeClientFactory>(server_)};
  std::mutex mu_;
  std::vector<int> ran_;
};

TEST_F(DbWorkerTest, WorkRunsInHandOverOrderAndAFaultIsThatWorksAlone) {
  auto w = Make({.backlog = 8});
  DbWorker& worker = *w;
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
  auto w = Make({.backlog = 1});
  DbWorker& worker = *w;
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
  auto w = Make({.backlog = 4});
  DbWorker& worker = *w;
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
  auto w = Make({.backlog = 4});
  DbWorker& worker = *w;
  worker.Submit("time.record",
                [&] { theirs = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  ASSERT_TRUE(worker.Settle(kBound));
  EXPECT_EQ(theirs.load(), std::min(mine + 10, 19));
  // Only that thread: this one keeps its own.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), mine);
}

// Group commit: one event alone when nothing is being written, then everything that came in
// meanwhile in one request, bounded by count, in order.
TEST_F(DbWorkerTest, EventsThatArriveDuringAWriteGoTogetherInTheNextOne) {
  base::Event gate;
  base::Event writing;
  server_->on_write = [&](const db::fakes::Call&) {
    writing.Set();
    gate.WaitFor(kBound);
    return base::Error{};
  };
  struct OpenGate {
    base::Event& gate;
    ~OpenGate() { gate.Set(); }
  } open_gate{gate};
  auto w = Make({.batch_points = 4});
  std::atomic<int> stored{0};
  w->Record(Event(1), [&] { ++stored; });
  ASSERT_TRUE(writing.WaitFor(kBound));
  for (int i = 2; i <= 7; ++i) w->Record(Event(i), [&] { ++stored; });
  gate.Set();
  ASSERT_TRUE(w->Settle(kBound));

  EXPECT_EQ(Requests(),
            (std::vector<std::vector<std::string>>{{"1"}, {"2", "3", "4", "5"}, {"6", "7"}}));
  EXPECT_EQ(stored.load(), 7);
  // Each point keeps the time it was given.
  EXPECT_EQ(server_->Calls().back().batch.points.back().time, Event(7).time);
}

// A server that does not answer, or answers 5xx: the batch is kept and sent again, in order,
// after pauses; nothing is lost and nothing is stored twice by the service's doing.
TEST_F(DbWorkerTest, ABatchTheServerDidNotTakeIsSentAgainInOrder) {
  std::atomic<int> attempts{0};
  server_->on_write = [&](const db::fakes::Call&) {
    return ++attempts <= 3 ? base::Error::New("POST http://db:8086/write: connect: refused")
                           : base::Error{};
  };
  auto w = Make(
      {.retry_first = std::chrono::milliseconds(1), .retry_max = std::chrono::milliseconds(4)});
  for (int i = 1; i <= 3; ++i) w->Record(Event(i));
  ASSERT_TRUE(w->Settle(kBound));  // runs without waiting while the server is gone
  for (int i = 0; i < 1000 && attempts.load() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  w->Close();
  w->Join();

  std::vector<std::vector<std::string>> requests = Requests();
  ASSERT_GE(requests.size(), 4u);
  // Whatever was retried together, the last request carries what the first three failed to,
  // and nothing comes after it.
  std::vector<std::string> sent_last;
  for (std::size_t i = 3; i < requests.size(); ++i) {
    sent_last.insert(sent_last.end(), requests[i].begin(), requests[i].end());
  }
  EXPECT_EQ(sent_last, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(Count("<InfluxDb> POST http://db:8086/write: connect: refused"), 1)
      << "logged once per outage";
  EXPECT_EQ(Count("[timeline] The database takes writes again"), 1);
  EXPECT_EQ(Count("[timeline] Database writes: stored=3 batches=1 retries=3 dropped=0 refused=0"),
            1);
}

// A refusal (4xx) is not sent again; in a batch, each event is tried alone so the others are
// stored and the refused one is named in the server's words.
TEST_F(DbWorkerTest, ARefusedEventIsLoggedAndTheOthersInItsBatchAreStored) {
  base::Event gate;
  base::Event writing;
  server_->on_write = [&](const db::fakes::Call& c) -> base::Error {
    if (!writing.IsSet()) {
      writing.Set();
      gate.WaitFor(kBound);
      return {};
    }
    for (const db::Point& p : c.batch.points) {
      if (p.tags.at("event_id") == "3") {
        return base::Error::Wrap(
            "partial write: field type conflict: input field \"value\" on measurement "
            "\"alarm\" is type integer, already exists as type string dropped=1",
            db::errRefused);
      }
    }
    return {};
  };
  struct OpenGate {
    base::Event& gate;
    ~OpenGate() { gate.Set(); }
  } open_gate{gate};
  auto w = Make();
  std::vector<int> stored;
  std::mutex stored_mu;
  auto note = [&](int i) {
    return [&, i] {
      std::lock_guard lock(stored_mu);
      stored.push_back(i);
    };
  };
  w->Record(Event(1), note(1));
  ASSERT_TRUE(writing.WaitFor(kBound));
  for (int i = 2; i <= 4; ++i) w->Record(Event(i), note(i));
  gate.Set();
  ASSERT_TRUE(w->Settle(kBound));
  w->Close();
  w->Join();

  EXPECT_EQ(stored, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(Requests(),
            (std::vector<std::vector<std::string>>{{"1"}, {"2", "3", "4"}, {"2"}, {"3"}, {"4"}}));
  EXPECT_EQ(Count("<InfluxDb> partial write: field type conflict: input field \"value\" on "
                  "measurement \"alarm\" is type integer, already exists as type string "
                  "dropped=1"),
            1);
  EXPECT_EQ(Count("[timeline] Database writes: stored=3 batches=3 retries=0 dropped=0 refused=1"),
            1);
}

// On stop, what is buffered gets the grace to be written; what the server still does not take
// is logged with its count.
TEST_F(DbWorkerTest, AtStopBufferedEventsAreWrittenWithinTheGraceOrCounted) {
  struct Case {
    const char* name;
    int failures;  // write attempts that fail before the server takes them
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the server is back within the grace",
       2,
       {"[timeline] Database writes: stored=2 batches=1 retries=2 dropped=0 refused=0"}},
      {"the server stays away",
       1'000'000,
       {"[timeline] 2 events not stored at stop: the database did not take them"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    std::atomic<int> attempts{0};
    server_->on_write = [&](const db::fakes::Call&) {
      return ++attempts <= c.failures ? base::Error::New("timeout") : base::Error{};
    };
    // A long pause that the stop cuts short, and a short grace.
    auto w = Make(
        {.retry_first = std::chrono::minutes(1), .stop_grace = std::chrono::milliseconds(600)});
    w->Record(Event(1));
    w->Record(Event(2));
    for (int i = 0; i < 1000 && attempts.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    w->Close();
    w->Join();
    for (const std::string& line : c.lines) EXPECT_EQ(Count(line), 1) << line;
  }
}

// A hung server holds a write for its whole time-out, far past the process's end: the account
// of what was not stored comes shortly after the grace all the same, the events of the write
// under way among them, and only once when the write ends after all.
TEST_F(DbWorkerTest, AtStopAWriteToAHungServerIsCountedAsNotStoredWithinTheGrace) {
  base::Event gate;
  base::Event writing;
  server_->on_write = [&](const db::fakes::Call&) {
    writing.Set();
    gate.WaitFor(kBound);
    return base::Error::New("timeout");
  };
  struct OpenGate {
    base::Event& gate;
    ~OpenGate() { gate.Set(); }
  } open_gate{gate};
  auto w = Make({.stop_grace = std::chrono::milliseconds(300),
                 .stop_report_after = std::chrono::milliseconds(100)});
  w->Record(Event(1));
  ASSERT_TRUE(writing.WaitFor(kBound));
  w->Record(Event(2));
  w->Record(Event(3));
  w->Close();
  // The write is still held here: the line cannot have waited for its end.
  const std::string line = "[timeline] 3 events not stored at stop: the database did not take them";
  ASSERT_TRUE(log_.WaitForLine(line));
  gate.Set();
  w->Join();
  EXPECT_EQ(Count(line), 1);
}

// Flash wear: while the server takes every write, the spool is not touched, not even by a file
// made and removed.
TEST_F(DbWorkerTest, WhileTheServerTakesWritesNothingIsWrittenToTheSpool) {
  testsupport::TempDir spool("ak-spool");
  const auto changed = std::filesystem::last_write_time(spool.path());
  auto w = Make({}, spool.path().string());
  for (int i = 1; i <= 20; ++i) w->Record(Event(i));
  ASSERT_TRUE(w->Settle(kBound));
  w->Close();
  w->Join();
  EXPECT_EQ(w->Counters().stored, 20u);
  EXPECT_EQ(w->Counters().spooled, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
  EXPECT_EQ(std::filesystem::last_write_time(spool.path()), changed);
}

// Once the server did not take a write, what waits reaches the spool within the sync period,
// not at the next try (a minute away here). A start on what a kill -9 leaves then writes those
// events first, in their order and with their own times, and removes the file once they are
// stored.
TEST_F(DbWorkerTest, EventsThatWaitReachTheSpoolSoonAndGoFirstAtTheNextStart) {
  testsupport::TempDir spool("ak-spool");
  testsupport::TempDir killed("ak-spool-killed");
  server_->on_write = [](const db::fakes::Call&) { return base::Error::New("connect: refused"); };
  {
    auto w = Make({.retry_first = std::chrono::minutes(1),
                   .stop_grace = std::chrono::milliseconds(100),
                   .spool_every = std::chrono::milliseconds(100)},
                  spool.path().string());
    w->Record(Event(1));
    ASSERT_TRUE(Eventually([&] { return w->Counters().spooled == 1; }));
    w->Record(Event(2));
    w->Record(Event(3));
    ASSERT_TRUE(Eventually([&] { return w->Counters().spooled == 3; }));
    std::filesystem::copy(spool.path(), killed.path());
  }
  log_.Clear();
  std::vector<db::Point> stored = StoredAtTheNextStart(killed.path());
  EXPECT_EQ(Ids(stored), (std::vector<std::string>{"1", "2", "3"}));
  for (const db::Point& p : stored) EXPECT_EQ(p.time, Event(std::stoi(p.tags.at("event_id"))).time);
  EXPECT_EQ(Count("[timeline] 3 events from the spool go to the database first"), 1);
}

// What the server has not taken when the grace ends goes to the spool, also when the server
// holds a write past the process's end (those events are still reachable), and the next start
// stores it all.
TEST_F(DbWorkerTest, AtStopWhatIsLeftGoesToTheSpoolAndTheNextStartStoresIt) {
  struct Case {
    const char* name;
    bool hung;  // else the server refuses connections
  };
  for (const Case& c : {Case{"the server away", false}, Case{"the server hung", true}}) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    testsupport::TempDir spool("ak-spool");
    base::Event gate;
    base::Event writing;
    struct OpenGate {
      base::Event& gate;
      ~OpenGate() { gate.Set(); }
    } open_gate{gate};
    server_->on_write = [&](const db::fakes::Call&) {
      writing.Set();
      if (c.hung) gate.WaitFor(kBound);
      return base::Error::New("timeout");
    };
    // Away: the first event is spooled at once, the next ones would wait a minute for the next
    // append but for the stop. Hung: nothing has failed before the stop.
    // The spool thread runs 10 nice steps down: on a machine this busy (the sanitizer tests
    // side by side) it may take longer than the service's 200 ms to be scheduled at all, which
    // is not what this case is about.
    auto w = Make({.retry_first = std::chrono::minutes(1),
                   .stop_grace = std::chrono::milliseconds(300),
                   .stop_report_after = std::chrono::milliseconds(100),
                   .spool_every = std::chrono::minutes(1),
                   .stop_spool_wait = kBound},
                  spool.path().string());
    w->Record(Event(1));
    ASSERT_TRUE(writing.WaitFor(kBound));
    if (!c.hung) {
      ASSERT_TRUE(Eventually([&] { return w->Counters().spooled == 1; }));
    }
    w->Record(Event(2));
    w->Record(Event(3));
    w->Close();
    ASSERT_TRUE(log_.WaitForLine("[timeline] 3 events kept in the spool for the next start"));
    EXPECT_EQ(Count("[timeline] 3 events not stored at stop: the database did not take them"), 1);
    gate.Set();
    w->Join();
    EXPECT_EQ(w->Counters().spooled, 3u);

    EXPECT_EQ(Ids(StoredAtTheNextStart(spool.path())), (std::vector<std::string>{"1", "2", "3"}));
  }
}

// The spool holds what the buffer holds: the oldest give way (counted), the append-only file is
// written anew before it passes twice the cap, and the next start stores only the newest.
TEST_F(DbWorkerTest, TheSpoolIsBoundedAsTheBufferIs) {
  testsupport::TempDir spool("ak-spool");
  server_->on_write = [](const db::fakes::Call&) { return base::Error::New("connect: refused"); };
  {
    auto w = Make({.buffer = 3,
                   .retry_first = std::chrono::minutes(1),
                   .stop_grace = std::chrono::milliseconds(100),
                   .spool_every = std::chrono::milliseconds(1)},
                  spool.path().string());
    for (int i = 1; i <= 10; ++i) {
      w->Record(Event(i));
      ASSERT_TRUE(Eventually([&] { return w->Counters().spooled == static_cast<unsigned>(i); }));
      // Read from a copy: the file is the spool thread's.
      testsupport::TempDir copy("ak-spool-copy");
      std::filesystem::copy(spool.path(), copy.path());
      Spool file(copy.path());
      base::Result<SpoolContents> held = file.Open(100);
      ASSERT_TRUE(held.ok());
      EXPECT_LE(held->events, 6u) << "after event " << i;
      EXPECT_EQ(held->lines.back().find("event_id=" + std::to_string(i) + " "), 6u);
    }
    EXPECT_EQ(w->Counters().dropped, 7u);
  }
  EXPECT_EQ(Ids(StoredAtTheNextStart(spool.path(), {.buffer = 3})),
            (std::vector<std::string>{"8", "9", "10"}));
}

TEST_F(DbWorkerTest, ASpoolThatCannotBeMadeIsSaidOnceAndTheBufferGoesOnInMemory) {
  testsupport::TempDir tmp("ak-spool");
  const std::string file = tmp.Write("state", "a file where a directory should be");
  std::atomic<int> attempts{0};
  server_->on_write = [&](const db::fakes::Call&) {
    return ++attempts <= 2 ? base::Error::New("connect: refused") : base::Error{};
  };
  auto w =
      Make({.retry_first = std::chrono::milliseconds(1), .retry_max = std::chrono::milliseconds(4)},
           file + "/spool");
  for (int i = 1; i <= 3; ++i) w->Record(Event(i));
  ASSERT_TRUE(log_.WaitForLine("[timeline] The database takes writes again"));
  ASSERT_TRUE(w->Settle(kBound));
  EXPECT_EQ(w->Counters().stored, 3u);
  EXPECT_EQ(log_.CountPrefix("[timeline] Spool off"), 1);
  EXPECT_EQ(Count("[timeline] Spool off (make " + file +
                  "/spool: not a directory): events the database does not take wait in memory "
                  "only"),
            1);
}

}  // namespace
}  // namespace timeline::db_worker_test
