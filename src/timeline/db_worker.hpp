#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "timeline/db/influx.hpp"
#include "timeline/spool.hpp"

namespace timeline {

/// How the database thread batches, keeps and retries; production takes the defaults.
struct DbWorkerOptions {
  /// Pages, deletions, resets and inclusion reports that may wait for the thread.
  std::size_t backlog = 4096;
  /// Events kept for writing while the database is slow or gone; the oldest give way. About
  /// 330 bytes of heap each on amd64 (the point as line protocol, and what to log once it is
  /// stored): 3.2 MB when full. That is 100 s of alarms at 100/s, or a busy day of a house.
  std::size_t buffer = 10'000;
  /// One write request holds at most this many events, or this many bytes of line protocol.
  std::size_t batch_points = 5'000;
  std::size_t batch_bytes = 1 << 20;
  /// Pauses before writing again after the server did not take a batch: the first, doubled
  /// up to the last.
  std::chrono::milliseconds retry_first{1'000};
  std::chrono::milliseconds retry_max{30'000};
  /// After `Close`, how long buffered events may still be written.
  std::chrono::milliseconds stop_grace{1'500};
  /// After the grace, how long a write still under way may hold up the stop's account of what
  /// was not stored: a hung server keeps a request for its whole time-out (30 s), far past the
  /// process's end. Grace and this together stay inside the service's 2 s stop pause.
  std::chrono::milliseconds stop_report_after{250};
  /// Where the events the database did not take wait on flash, so that a crash, a watchdog
  /// restart, an upgrade or a power cut does not lose them; made when missing. Empty: they wait
  /// in memory only (the tests of other behaviour keep it so).
  std::string spool_dir = std::string(kSpoolDir);
  /// While the database does not take writes, how often at most what came in meanwhile is
  /// appended to the spool and synced: what a power cut may lose, against the flash's wear.
  std::chrono::milliseconds spool_every{1'000};
  /// At stop, how long the account waits for the spool to take what is left: the account comes
  /// 1.75 s after the stop began, and the process ends at 2 s.
  std::chrono::milliseconds stop_spool_wait{200};
};

/// What the database thread has done with events since it started.
struct WriteCounters {
  std::uint64_t stored = 0, batches = 0, retries = 0, dropped = 0, refused = 0;
  /// Events appended to the spool, loaded from it at start, and lost in a torn or corrupt tail
  /// of it.
  std::uint64_t spooled = 0, replayed = 0, torn = 0;
  friend bool operator==(const WriteCounters&, const WriteCounters&) = default;
};

/// The one thread that talks to the store. Events (`Record`) wait in a bounded buffer and go to
/// the server in batches: one alone when nothing is being written, else together with what came
/// in meanwhile, so the server syncs once per batch rather than per event. A batch the server
/// did not take (no answer, a time-out, a 5xx) stays in the buffer, in order, and is sent again
/// after a growing pause; InfluxDB keeps one point per measurement, tag set and time, so a batch
/// sent twice is stored once. Events the server refuses (a 4xx) are logged with its words and
/// not sent again. Other work (`Submit`) runs in the order it was handed over, after the events
/// recorded before it were written, so a page asked after an event was taken in lists it;
/// while the server does not take writes, it runs without waiting for them.
///
/// The buffer outlives the process in a spool (`spool_dir`, see `Spool`), written only when it
/// must be: while the server takes writes nothing goes there. Once a write was not taken, a
/// second thread appends the waiting events, and from then on what comes in, at most once per
/// `spool_every`, each append synced; at stop, what is left after the grace goes there too. A
/// spool that cannot be written is logged once and the buffer goes on in memory. When every
/// spooled event is stored the file goes. The constructor loads what an earlier run left (the
/// newest `buffer` events) to the front of the buffer, to be written first with their own
/// times; one that was stored before a crash could remove it is stored once all the same.
///
/// The caller (the event loop) never waits: a full buffer drops its oldest event, a full
/// backlog the newest work, both counted. After `Close` the thread writes what is buffered for
/// at most `stop_grace`, then logs what it could not, spools it and logs the counters; when a
/// write to a hung server is still under way `stop_report_after` later, a watcher started by
/// `Close` does so instead (the events of that write among those not stored and spooled), so
/// that the account comes, and the events reach the spool, before the process ends, once.
///
/// Thread-safety: `Record` and `Submit` are called from one thread; `Close` and `Settle` from
/// any.
class DbWorker {
 public:
  /// Loads the spool, then starts the thread; `store` must outlive it.
  explicit DbWorker(db::Influx& store, DbWorkerOptions options = {});
  /// Closes, then waits for the thread to finish.
  ~DbWorker();
  DbWorker(const DbWorker&) = delete;
  DbWorker& operator=(const DbWorker&) = delete;

  /// Buffers one event for writing; `stored` runs on the thread once the server has it. A
  /// point that cannot be written as line protocol is logged and counted as refused.
  void Record(const db::Point& point, std::function<void()> stored = {});

  /// Hands `run` to the thread; a fault inside is logged under `origin` and the thread goes on.
  /// Dropped and counted when the backlog is full; dropped silently once closed.
  void Submit(const char* origin, std::function<void()> run);

  /// Takes no more work; what was handed over is still done, and buffered events are written
  /// within the stop grace. Idempotent.
  void Close();

  /// Waits for the threads to end; call after `Close`.
  void Join();

  /// Whether the thread has left its loop after `Close`, so that `Join` waits for no more than
  /// its account of the stop; from any thread.
  bool Ended() const;

  /// Waits until the thread has done everything handed to it before the call, events
  /// included unless the server is not taking writes; false when that took longer than
  /// `within` or the worker is closed.
  bool Settle(std::chrono::milliseconds within);
  /// The counters so far; from any thread.
  WriteCounters Counters() const;

 private:
  using Clock = std::chrono::steady_clock;

  // One event on its way: its line and what to do once stored.
  struct Event {
    std::string line;
    std::function<void()> stored;
  };
  // One piece of other work, with the number of events recorded before it.
  struct Work {
    const char* origin;
    std::function<void()> run;
    std::uint64_t after;
  };

  void run();
  // Writes one batch from the front of the buffer, held in `inFlight_`; called without the lock.
  void writeBatch();
  // Each event of a refused batch alone, to learn which ones the server refuses.
  void writeOneByOne();
  // The outcomes of a write: stored (counted, `stored` callbacks run), refused by the server
  // (logged with its words), or not taken (back to the buffer's front, next try after a pause).
  void stored(std::size_t n);
  void refused(const base::Error& err);
  void keep(const base::Error& err);
  // With the lock held: the oldest buffered events give way; the first `n` in flight leave.
  void dropOldest(std::size_t n);
  std::deque<Event> takeInFlight(std::size_t n);
  // The account at stop, once, from whichever of the thread and the stop watcher comes first.
  void reportStop(std::unique_lock<std::mutex>& lock);
  void watchStop(std::chrono::milliseconds within);
  void logCounters(const WriteCounters& c);

  // The spool. Its file is the spool thread's alone; the lock guards the rest. The spooled
  // events are always the oldest ones, in flight and then buffered: `spooled_` counts them.
  void loadSpool();
  void runSpool();
  // With the lock held: one event at position `at` of (in flight, buffered) left memory.
  void leftMemory(std::size_t at);
  std::size_t inMemory() const { return inFlight_.size() + events_.size(); }
  const std::string& lineAt(std::size_t i) const;
  // Appends what is not spooled yet (or rewrites the file when it would pass twice the
  // buffer's cap); called on the spool thread, which it returns with the lock held.
  void spoolWaiting(std::unique_lock<std::mutex>& lock);
  void spoolOff(const base::Error& err);

  db::Influx& store_;
  const DbWorkerOptions options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Event> events_;  // oldest first
  std::deque<Work> work_;
  std::uint64_t recorded_ = 0;                // events ever recorded
  std::optional<Clock::time_point> retryAt_;  // set while the server does not take writes
  std::chrono::milliseconds retryPause_{0};
  bool closed_ = false;
  bool ended_ = false;         // the thread has left its loop
  bool stopReported_ = false;  // the account at stop has been written
  // The events of the write under way: only the thread changes it, under the lock, so others
  // may read the lines under the lock and the thread without.
  std::deque<Event> inFlight_;
  std::condition_variable endedCv_;
  WriteCounters counters_;
  std::uint64_t droppedSinceLine_ = 0;
  std::optional<Clock::time_point> droppedLogged_;
  std::uint64_t workDropped_ = 0;  // only the submitting thread
  std::optional<Clock::time_point> workDroppedLogged_;

  std::unique_ptr<Spool> spool_;  // null: no spool
  std::condition_variable spoolWake_;
  std::size_t spooled_ = 0;
  bool spoolOn_ = false;     // appends go to the file
  bool spoolClear_ = false;  // every spooled event has left memory: remove the file
  bool spoolFinal_ = false;  // stopping: spool what is left, then end
  bool spoolEnded_ = false;
  bool spoolIdle_ = false;     // the spool thread waits for nothing but a wake-up
  bool spoolOffSaid_ = false;  // the constructor's and then the spool thread's alone
  Clock::time_point spoolNext_{};

  std::jthread spoolThread_;
  std::jthread thread_;
  std::jthread stopWatch_;  // from the first `Close` on
};

}  // namespace timeline
