#include "timeline/db_worker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/event.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace timeline {
namespace {

constexpr std::chrono::minutes kDroppedLogPeriod{1};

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

}  // namespace

DbWorker::DbWorker(std::size_t backlog) : work_(backlog) {
  thread_ = std::jthread([this] { run(); });
}

DbWorker::~DbWorker() {
  Close();
  Join();
}

void DbWorker::Close() { work_.close(); }

void DbWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

bool DbWorker::Settle(std::chrono::milliseconds within) {
  auto done = std::make_shared<base::Event>();
  if (!work_.send_for(Work{"time.Settle", [done] { done->Set(); }}, within)) return false;
  return done->WaitFor(within);
}

void DbWorker::run() {
  YieldToTheMessagePath();
  // Work already handed over is done even after a stop: it was taken in and counts as started.
  while (std::optional<Work> work = work_.recv()) {
    // A fault is that piece of work's alone; the thread goes on with the next.
    logging::Guard(work->origin, work->run);
  }
}

void DbWorker::Submit(const char* origin, std::function<void()> run) {
  if (work_.try_send(Work{origin, std::move(run)}) || work_.closed()) return;
  // History is what gives way under overload, never the message path; the count comes out at
  // most once a minute so the log does not grow with the overload.
  ++dropped_;
  const auto now = std::chrono::steady_clock::now();
  if (droppedLogged_ && now - *droppedLogged_ < kDroppedLogPeriod) return;
  logging::Errorf("[timeline] Database backlog full: %d events dropped", dropped_);
  dropped_ = 0;
  droppedLogged_ = now;
}

}  // namespace timeline
