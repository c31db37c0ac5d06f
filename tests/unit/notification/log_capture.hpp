#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.hpp"

namespace notification_test {

struct LogLine {
  logging::Level level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << static_cast<int>(l.level) << ", \"" << l.message << "\"}";
}

/// Captures every log line (trace and up) while it lives. Lines may arrive from any thread.
class LogCapture {
 public:
  LogCapture() : store_(std::make_shared<Store>()) {
    logging::SetSink(std::make_unique<Sink>(store_), logging::Level::kTrace);
  }
  ~LogCapture() { logging::SetSink(std::make_unique<Sink>(nullptr), logging::Level::kInfo); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> All() const {
    std::lock_guard lock(store_->m);
    return store_->lines;
  }
  void Clear() {
    std::lock_guard lock(store_->m);
    store_->lines.clear();
  }

 private:
  struct Store {
    std::mutex m;
    std::vector<LogLine> lines;
  };
  class Sink final : public logging::Sink {
   public:
    explicit Sink(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    void Emit(const logging::Entry& e) override {
      if (!store_) return;
      std::lock_guard lock(store_->m);
      store_->lines.push_back({e.level, e.message});
    }

   private:
    std::shared_ptr<Store> store_;
  };
  std::shared_ptr<Store> store_;
};

}  // namespace notification_test
