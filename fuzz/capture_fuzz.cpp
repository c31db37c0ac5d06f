// Captures are files people record and edit by hand: reading one must never crash, and a line
// that reads is written back by its own parts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "replay/capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::size_t last_bad = 0;
  replay::ReadCapture(
      in,
      [](replay::CaptureLine line) {
        if (line.topic.empty() || line.topic.find(' ') != std::string::npos ||
            line.at.time_since_epoch().count() < 0) {
          std::fprintf(stderr, "capture_fuzz: a line read into impossible parts\n");
          std::abort();
        }
      },
      [&last_bad](std::size_t n, const base::Error& err) {
        if (n <= last_bad || err.text().empty()) {
          std::fprintf(stderr, "capture_fuzz: bad lines out of order or unnamed\n");
          std::abort();
        }
        last_bad = n;
      });
  return 0;
}
