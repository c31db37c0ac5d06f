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
  const std::size_t left = events_.size() + inFlight_;
  const WriteCounters counters = counters_;
  lock.unlock();
  if (left > 0) {
    logging::Errorf("[timeline] %d events not stored at stop: the database did not take them",
                    left);
  }
  if (counters != WriteCounters{}) logCounters(counters);
  lock.lock();
}

void DbWorker::Join() {
  if (thread_.joinable()) thread_.join();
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
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    events_.push_back(Event{std::move(line), std::move(stored)});
    ++recorded_;
    if (events_.size() > options_.buffer) {
      dropOldest(events_.size() - options_.buffer);
      dropped = DropLine{droppedSinceLine_, droppedLogged_}.Due(Clock::now());
    }
  }
  wake_.notify_all();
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
  for (std::size_t i = 0; i < n && !events_.empty(); ++i) events_.pop_front();
  counters_.dropped += n;
  droppedSinceLine_ += n;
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
      std::deque<Event> batch;
      std::size_t bytes = 0;
      while (!events_.empty() && batch.size() < options_.batch_points &&
             (batch.empty() || bytes + events_.front().line.size() <= options_.batch_bytes)) {
        bytes += events_.front().line.size();
        batch.push_back(std::move(events_.front()));
        events_.pop_front();
      }
      inFlight_ = batch.size();
      lock.unlock();
      writeBatch(std::move(batch));
      lock.lock();
      inFlight_ = 0;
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

void DbWorker::writeBatch(std::deque<Event> batch) {
  std::string lines;
  for (const Event& e : batch) lines += e.line;
  const base::Error err = store_.WriteLines(std::move(lines));
  if (!err) {
    stored(batch);
  } else if (!err.Is(db::errRefused)) {
    keep(std::move(batch), err);
  } else if (batch.size() > 1) {
    writeOneByOne(std::move(batch));
  } else {
    refused(err);
  }
}

void DbWorker::writeOneByOne(std::deque<Event> batch) {
  // Sending the accepted ones again is harmless: the server keeps one point per measurement,
  // tag set and time.
  while (!batch.empty()) {
    const base::Error err = store_.WriteLines(batch.front().line);
    if (err && !err.Is(db::errRefused)) {
      keep(std::move(batch), err);
      return;
    }
    std::deque<Event> one;
    one.push_back(std::move(batch.front()));
    batch.pop_front();
    if (err) {
      refused(err);
    } else {
      stored(one);
    }
  }
}

void DbWorker::stored(std::deque<Event>& batch) {
  bool recovered = false;
  {
    std::lock_guard lock(mu_);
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
  ++counters_.refused;
  // It answered: whatever pause ran is over.
  retryAt_.reset();
  retryPause_ = {};
}

void DbWorker::keep(std::deque<Event> batch, const base::Error& err) {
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
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) events_.push_front(std::move(*it));
    if (events_.size() > options_.buffer) {
      dropOldest(events_.size() - options_.buffer);
      dropped = DropLine{droppedSinceLine_, droppedLogged_}.Due(Clock::now());
    }
    kept = events_.size();
  }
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

}  // namespace timeline
