/*
 * Keeps one process-wide sink and severity threshold, and passes each accepted entry to that sink.
 * Write stamps the entry with the current time and calls Emit under a mutex, while Enabled reads
 * the threshold as an atomic without taking it. SetSink changes both under the same mutex, so a
 * sink is not replaced in the middle of an Emit.
 */
#include "logging/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

// Until SetupLogger runs, lines go to standard error in a plain default form.
class StderrSink final : public Sink {
 public:
  void Emit(const Entry& e) override {
    static const char* kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
    std::time_t t = std::chrono::system_clock::to_time_t(e.time);
    std::tm tm{};
    localtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string line = "time=";
    line += ts;
    line += " level=";
    // The clamp keeps the index inside the seven names: a level of 9 prints as "trace", and -1 as
    // "panic".
    line += kNames[std::clamp(static_cast<int>(e.level), 0, 6)];
    line += " msg=";
    line += e.message;
    for (const auto& f : e.fields) {
      line += ' ';
      line += f.name;
      line += '=';
      line += f.value;
    }
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
};

struct State {
  std::mutex mu;
  std::unique_ptr<Sink> sink = std::make_unique<StderrSink>();
  std::atomic<int> threshold{static_cast<int>(Level::kInfo)};
};

State& S() {
  static State* s = new State();  // never destroyed: threads may log during process exit
  return *s;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

bool Enabled(Level level) {
  // With the threshold at kInfo (4), kWarning (3) passes and kDebug (5) does not.
  return static_cast<int>(level) <= S().threshold.load(std::memory_order_relaxed);
}

void Write(Level level, std::string message, std::vector<Field> fields) {
  State& s = S();
  if (Enabled(level)) {
    Entry e{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
    std::lock_guard lock(s.mu);
    s.sink->Emit(e);
  }
  // Outside the threshold test, so a fatal call ends the process even when its line is filtered
  // out; Fatalf is noreturn and relies on that.
  if (level == Level::kFatal) std::_Exit(1);
}

void SetSink(std::unique_ptr<Sink> sink, Level threshold) {
  State& s = S();
  std::lock_guard lock(s.mu);
  // The old sink is destroyed here under the lock, when no Write can be inside it. The new one
  // must not be null, as Write calls it unchecked.
  s.sink = std::move(sink);
  s.threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

}  // namespace logging
