// Captures are files people record and edit by hand: reading one must never crash, and a line
// that reads is written back by its own parts: written again with its payload in hex, as
// mosquitto_sub's %x writes it, it reads as the same line, whatever bytes the payload holds.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "replay/capture.hpp"

namespace {

// The line again, its time in nanoseconds and its payload in hex.
std::string InHex(const replay::CaptureLine& line) {
  const auto ns = line.at.time_since_epoch().count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%lld.%09lld", static_cast<long long>(ns / 1'000'000'000),
                static_cast<long long>(ns % 1'000'000'000));
  std::string text = std::string(stamp) + " " + line.topic + " ";
  for (unsigned char c : line.payload) {
    constexpr char kDigits[] = "0123456789abcdef";
    text += kDigits[c >> 4];
    text += kDigits[c & 0xf];
  }
  return text;
}

}  // namespace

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
        auto again = replay::ParseCaptureLine(InHex(line));
        if (!again || !again->ok() || again->value() != line) {
          std::fprintf(stderr, "capture_fuzz: a line written in hex reads differently\n");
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
