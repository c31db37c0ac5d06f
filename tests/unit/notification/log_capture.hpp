#pragma once

#include <memory>
#include <mutex>
#include <optional>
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
    store_->fields.clear();
  }
  /// The structured field `name` of the first line with text `message`, if there is one.
  std::optional<std::string> Field(const std::string& message, const std::string& name) const {
    std::lock_guard lock(store_->m);
    for (std::size_t i = 0; i < store_->lines.size(); ++i) {
      if (store_->lines[i].message != message) continue;
      for (const auto& f : store_->fields[i]) {
        if (f.name == name) return f.value;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }
  /// The lines at `level` or more severe, in order.
  std::vector<LogLine> AtLeast(logging::Level level) const {
    std::vector<LogLine> out;
    for (auto& l : All()) {
      if (l.level <= level) out.push_back(l);
    }
    return out;
  }

 private:
  struct Store {
    std::mutex m;
    std::vector<LogLine> lines;
    std::vector<std::vector<logging::Field>> fields;  // per line
  };
  class Sink final : public logging::Sink {
   public:
    explicit Sink(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    void Emit(const logging::Entry& e) override {
      if (!store_) return;
      std::lock_guard lock(store_->m);
      store_->lines.push_back({e.level, e.message});
      store_->fields.push_back(e.fields);
    }

   private:
    std::shared_ptr<Store> store_;
  };
  std::shared_ptr<Store> store_;
};

}  // namespace notification_test
