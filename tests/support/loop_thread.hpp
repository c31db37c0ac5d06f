#pragma once

// An event loop on a thread of its own, as the service runs one, for tests of the parts that
// live on it: the test thread hands work over and waits (bounded) for the result.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace testsupport {

class LoopThread {
 public:
  LoopThread() = default;
  ~LoopThread() { Stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  /// Runs `f` on the loop and returns its result; throws when the loop does not get to it
  /// within 10 s.
  template <typename F>
  auto Call(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    boost::asio::post(io, [task] { (*task)(); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      throw std::runtime_error("the loop did not run the call");
    }
    return result.get();
  }

  /// Ends the loop and waits for its thread; what is still queued is not run. Idempotent.
  void Stop() {
    idle_.reset();
    io.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::thread::id id() const { return thread_.get_id(); }

  boost::asio::io_context io;

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idle_{
      boost::asio::make_work_guard(io)};
  std::thread thread_{[this] { io.run(); }};
};

}  // namespace testsupport
