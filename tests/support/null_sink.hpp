#pragma once

// A log destination that drops every line, apart from the capture so that benchmarks and fuzz
// targets need no test framework to use it.

#include <memory>

#include "logging/logger.hpp"

namespace testsupport {

/// Drops every line; for code whose logging would only slow a benchmark or a fuzz run down.
class NullSink final : public logging::Sink {
 public:
  void Emit(const logging::Entry&) override {}
};

/// Installs the null sink at `threshold` (a severe threshold also skips rendering the lines).
inline void SilenceLogs(logging::Level threshold = logging::Level::kPanic) {
  logging::SetSink(std::make_unique<NullSink>(), threshold);
}

}  // namespace testsupport
