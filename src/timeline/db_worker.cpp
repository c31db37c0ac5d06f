#include "timeline/db_worker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/event.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"
#include "timeline/db/line_protocol.hpp"

namespace timeline {
namespace {

constexpr std::chrono::minutes kDroppedLogPeriod{1};
// Retries while the service stops: the grace is short, the server may be back any moment.
constexpr std::chrono::milliseconds kStopRetryPause{200};

// History gives way to alarms: on a hub whose cores are busy, the scheduler runs the event loop
// and the bus before this thread, and so before the database work it asks for.
constexpr int kNiceStep = 10;

void YieldToTheMessagePath() {
  // On Linux a thread is a task of its own: this lowers only the calling thread.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  if (::setpriority(PRIO_PROCESS, self, std::min(nice + kNiceStep, 19)) != 0) {
    logging::Debugf("[timeline] Database thread keeps its priority: errno %d", errno);
  }
}

// At most once a minute, with the count since the last line: an outage or an overload must not
// make the log grow with it.
struct DropLine {
  std::uint64_t& count;
  std::optional<std::chrono::steady_clock::time_point>& last;

  std::optional<std::uint64_t> Due(std::chrono::steady_clock::time_point now) {
    if (last && now - *last < kDroppedLogPeriod) return std::nullopt;
    last = now;
    return std::exchange(count, 0);
  }
};

}  // namespace

DbWorker::DbWorker(db::Influx& store, DbWorkerOptions options) : store_(store), options_(options) {
  // Before the threads start: what an earlier run left goes first, ahead of anything recorded
  // from now on.
  loadSpool();
  if (spool_) spoolThread_ = std::jthread([this] { runSpool(); });
  thread_ = std::jthread([this] { run(); });
}

DbWorker::~DbWorker() {
  Close();
  Join();
}

void DbWorker::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // What waits for a retry gets its chance within the grace.
    if (retryAt_) retryAt_ = Clock::now();
    const auto within = options_.stop_grace + options_.stop_report_after;
    stopWatch_ = std::jthread([this, within] { watchStop(within); });
  }
  wake_.notify_all();
}

void DbWorker::watchStop(std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  if (endedCv_.wait_for(lock, within, [this] { return ended_; })) return;
  reportStop(lock);
}

void DbWorker::reportStop(std::unique_lock<std::mutex>& lock) {
  if (stopReported_) return;
  stopReported_ = true;
  const std::size_t left = inMemory();
  lock.unlock();
  if (left > 0) {
    logging::Errorf("[timeline] %d events not stored at stop: the database did not take them",
                    left);
  }
  lock.lock();
  std::size_t kept = 0;
  if (spool_) {
    // The spool thread writes what is left and ends; bounded, as the process ends soon.
    spoolFinal_ = true;
    spoolWake_.notify_all();
    if (spoolWake_.wait_for(lock, options_.stop_spool_wait, [this] { return spoolEnded_; }) &&
        spoolOn_) {
      kept = spooled_;
    }
  }
  const WriteCounters counters = counters_;
  lock.unlock();
  if (kept > 0) logging::Warnf("[timeline] %d events kept in the spool for the next start", kept);
  if (counters != WriteCounters{}) logCounters(counters);
  lock.lock();
}

void DbWorker::Join() {
  if (thread_.joinable()) thread_.join();
  if (spoolThread_.joinable()) spoolThread_.join();
}

bool DbWorker::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool DbWorker::Settle(std::chrono::milliseconds within) {
  auto done = std::make_shared<base::Event>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    work_.push_back(Work{"time.Settle", [done] { done->Set(); }, recorded_});
  }
  wake_.notify_all();
  return done->WaitFor(within);
}

void DbWorker::Record(const db::Point& point, std::function<void()> stored) {
  std::string line;
  if (base::Error err = db::AppendLine(line, point, "ns")) {
    logging::Errorf("<InfluxDb> %v", err);
    std::lock_guard lock(mu_);
    ++counters_.refused;
    return;
  }
  std::optional<std::uint64_t> dropped;
  bool toSpool = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    events_.push_back(Event{std::move(line), std::move(stored)});
    ++recorded_;
    if (events_.size() > options_.buffer) {
      dropOldest(events_.size() - options_.buffer);
      dropped = DropLine{droppedSinceLine_, droppedLogged_}.Due(Clock::now());
    }
    // Only while the server does not take writes, and only to wake a spool thread that waits
    // for nothing else: the steady state costs the spool nothing.
    toSpool = retryAt_ && spoolOn_ && spoolIdle_;
  }
  wake_.notify_all();
  if (toSpool) spoolWake_.notify_all();
  if (dropped) logging::Errorf("[timeline] Write buffer full: %d oldest events dropped", *dropped);
}

void DbWorker::Submit(const char* origin, std::function<void()> run) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (work_.size() < options_.backlog) {
      work_.push_back(Work{origin, std::move(run), recorded_});
      wake_.notify_all();
      return;
    }
  }
  // Answers give way under overload, never the message path.
  ++workDropped_;
  if (auto n = DropLine{workDropped_, workDroppedLogged_}.Due(Clock::now())) {
    logging::Errorf("[timeline] Database backlog full: %d events dropped", *n);
  }
}

void DbWorker::dropOldest(std::size_t n) {
  for (std::size_t i = 0; i < n && !events_.empty(); ++i) {
    events_.pop_front();
    leftMemory(inFlight_.size());
  }
  counters_.dropped += n;
  droppedSinceLine_ += n;
}

std::deque<DbWorker::Event> DbWorker::takeInFlight(std::size_t n) {
  std::deque<Event> out;
  for (std::size_t i = 0; i < n && !inFlight_.empty(); ++i) {
    out.push_back(std::move(inFlight_.front()));
    inFlight_.pop_front();
    leftMemory(0);
  }
  return out;
}

void DbWorker::run() {
  YieldToTheMessagePath();
  std::optional<Clock::time_point> graceEnd;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = Clock::now();
    if (closed_ && !graceEnd) graceEnd = now + options_.stop_grace;
    const bool graceOver = graceEnd && now >= *graceEnd;
    // Work runs once the events recorded before it have left the buffer (they leave oldest
    // first: written, refused or dropped), or at once while the server is not taking writes.
    if (!work_.empty() &&
        (recorded_ - events_.size() >= work_.front().after || retryAt_ || graceOver)) {
      Work work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      // A fault is that piece of work's alone; the thread goes on with the next.
      logging::Guard(work.origin, work.run);
      lock.lock();
      continue;
    }
    if (!events_.empty() && (!retryAt_ || now >= *retryAt_) && !graceOver) {
      std::size_t bytes = 0;
      while (!events_.empty() && inFlight_.size() < options_.batch_points &&
             (inFlight_.empty() || bytes + events_.front().line.size() <= options_.batch_bytes)) {
        bytes += events_.front().line.size();
        inFlight_.push_back(std::move(events_.front()));
        events_.pop_front();
      }
      lock.unlock();
      writeBatch();
      lock.lock();
      continue;
    }
    if (closed_ && work_.empty() && (events_.empty() || graceOver)) break;
    if (graceEnd) {
      wake_.wait_until(lock,
                       retryAt_ && !events_.empty() ? std::min(*retryAt_, *graceEnd) : *graceEnd);
    } else if (retryAt_ && !events_.empty()) {
      wake_.wait_until(lock, *retryAt_);
    } else {
      wake_.wait(lock);
    }
  }
  ended_ = true;
  endedCv_.notify_all();
  reportStop(lock);
}

void DbWorker::writeBatch() {
  // `inFlight_` is read here without the lock: no other thread changes it.
  std::string lines;
  for (const Event& e : inFlight_) lines += e.line;
  const base::Error err = store_.WriteLines(std::move(lines));
  if (!err) {
    stored(inFlight_.size());
  } else if (!err.Is(db::errRefused)) {
    keep(err);
  } else if (inFlight_.size() > 1) {
    writeOneByOne();
  } else {
    refused(err);
  }
}

void DbWorker::writeOneByOne() {
  // Sending the accepted ones again is harmless: the server keeps one point per measurement,
  // tag set and time.
  while (!inFlight_.empty()) {
    const base::Error err = store_.WriteLines(inFlight_.front().line);
    if (err && !err.Is(db::errRefused)) {
      keep(err);
      return;
    }
    if (err) {
      refused(err);
    } else {
      stored(1);
    }
  }
}

void DbWorker::stored(std::size_t n) {
  bool recovered = false;
  std::deque<Event> batch;
  {
    std::lock_guard lock(mu_);
    batch = takeInFlight(n);
    counters_.stored += batch.size();
    ++counters_.batches;
    recovered = retryAt_.has_value();
    retryAt_.reset();
    retryPause_ = {};
  }
  if (recovered) logging::Infof("[timeline] The database takes writes again");
  for (Event& e : batch) {
    if (e.stored) e.stored();
  }
}

void DbWorker::refused(const base::Error& err) {
  logging::Errorf("<InfluxDb> %v", err);
  std::lock_guard lock(mu_);
  takeInFlight(1);
  ++counters_.refused;
  // It answered: whatever pause ran is over.
  retryAt_.reset();
  retryPause_ = {};
}

void DbWorker::keep(const base::Error& err) {
  // Not taken: the batch goes back to the front, in order, and is sent again after a pause.
  bool first = false;
  std::chrono::milliseconds pause{};
  std::size_t kept = 0;
  std::optional<std::uint64_t> dropped;
  {
    std::lock_guard lock(mu_);
    first = !retryAt_.has_value();
    retryPause_ = first ? options_.retry_first : std::min(retryPause_ * 2, options_.retry_max);
    pause = closed_ ? std::min(retryPause_, kStopRetryPause) : retryPause_;
    retryAt_ = Clock::now() + pause;
    ++counters_.retries;
    // The order of the events does not change: the spooled ones stay the oldest.
    for (auto it = inFlight_.rbegin(); it != inFlight_.rend(); ++it) {
      events_.push_front(std::move(*it));
    }
    inFlight_.clear();
    if (events_.size() > options_.buffer) {
      dropOldest(events_.size() - options_.buffer);
      dropped = DropLine{droppedSinceLine_, droppedLogged_}.Due(Clock::now());
    }
    kept = events_.size();
  }
  // These events have now waited for the database: they belong in the spool.
  spoolWake_.notify_all();
  if (first) {
    logging::Errorf("<InfluxDb> %v", err);
    logging::Warnf("[timeline] Database not taking writes: %d events kept, next try in %d ms", kept,
                   pause.count());
  } else {
    logging::Debugf("[timeline] Database still not taking writes (%d events kept): %v", kept, err);
  }
  if (dropped) logging::Errorf("[timeline] Write buffer full: %d oldest events dropped", *dropped);
}

WriteCounters DbWorker::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void DbWorker::logCounters(const WriteCounters& c) {
  logging::Infof(
      "[timeline] Database writes: stored=%d batches=%d retries=%d dropped=%d refused=%d", c.stored,
      c.batches, c.retries, c.dropped, c.refused);
}

void DbWorker::loadSpool() {
  if (options_.spool_dir.empty()) return;
  auto spool = std::make_unique<Spool>(options_.spool_dir);
  base::Result<SpoolContents> found = spool->Open(options_.buffer);
  if (!found) {
    spoolOff(found.error());
    return;
  }
  counters_.torn = found->torn;
  counters_.replayed = found->lines.size();
  if (!found->lines.empty()) {
    logging::Infof("[timeline] %d events from the spool go to the database first",
                   found->lines.size());
  }
  if (found->events > found->lines.size()) {
    // Appends went on while the buffer dropped its oldest; those were counted then.
    logging::Infof(
        "[timeline] The spool held %d events: the newest %d are kept, as the buffer "
        "would",
        found->events, found->lines.size());
  }
  for (std::string& line : found->lines) events_.push_back(Event{std::move(line), {}});
  recorded_ = events_.size();
  spooled_ = events_.size();
  spool_ = std::move(spool);
  spoolOn_ = true;
}

void DbWorker::spoolOff(const base::Error& err) {
  if (std::exchange(spoolOffSaid_, true)) return;
  logging::Errorf(
      "[timeline] Spool off (%v): events the database does not take wait in memory only", err);
}

void DbWorker::leftMemory(std::size_t at) {
  if (at >= spooled_) return;
  if (--spooled_ == 0) {
    // Every spooled event is stored (or dropped and counted): the file has done its work.
    spoolClear_ = true;
    spoolWake_.notify_all();
  }
}

const std::string& DbWorker::lineAt(std::size_t i) const {
  return i < inFlight_.size() ? inFlight_[i].line : events_[i - inFlight_.size()].line;
}

void DbWorker::runSpool() {
  YieldToTheMessagePath();
  std::unique_lock lock(mu_);
  for (;;) {
    if (spoolClear_) {
      spoolClear_ = false;
      lock.unlock();
      const base::Error err = spool_->Clear();
      if (err) spoolOff(err);
      lock.lock();
      if (err) spoolOn_ = false;
      continue;
    }
    // Events that have waited for the database: while it does not take writes, or at stop.
    const bool waiting = spoolOn_ && inMemory() > spooled_ && (retryAt_ || spoolFinal_);
    if (waiting && (spoolFinal_ || Clock::now() >= spoolNext_)) {
      spoolWaiting(lock);
      continue;
    }
    if (spoolFinal_) break;
    spoolIdle_ = !waiting;
    if (waiting) {
      spoolWake_.wait_until(lock, spoolNext_);
    } else {
      spoolWake_.wait(lock);
    }
    spoolIdle_ = false;
  }
  spoolEnded_ = true;
  spoolWake_.notify_all();
}

void DbWorker::spoolWaiting(std::unique_lock<std::mutex>& lock) {
  const std::size_t total = inMemory();
  const std::size_t from = spooled_;
  // Events dropped from memory stay in the append-only file: past twice the buffer's cap, the
  // file is written anew with only what memory still holds.
  const bool rewrite = spool_->events() + (total - from) > 2 * options_.buffer;
  std::vector<std::string> lines;
  lines.reserve(rewrite ? total : total - from);
  for (std::size_t i = rewrite ? 0 : from; i < total; ++i) lines.push_back(lineAt(i));
  spooled_ = total;
  spoolNext_ = Clock::now() + options_.spool_every;
  lock.unlock();
  const base::Error err = rewrite ? spool_->Rewrite(lines) : spool_->Append(lines);
  if (err) spoolOff(err);
  lock.lock();
  if (err) {
    spoolOn_ = false;
  } else {
    counters_.spooled += total - from;
  }
}

}  // namespace timeline
