#pragma once

// What every fuzz target shares: log lines rendered and dropped, and a check that aborts with
// its reason so libFuzzer records the input.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "logging/logger.hpp"
#include "support/null_sink.hpp"

namespace fuzz_support {

// Lines are still formatted, so the log rendering of hostile text runs too.
inline void QuietLog() { testsupport::SilenceLogs(logging::Level::kTrace); }

inline void Require(bool ok, const char* target, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
  }
}

}  // namespace fuzz_support
