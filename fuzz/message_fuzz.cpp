// Bus payloads come from any process on the hub: parsing must never crash or throw, and what
// parsed must serialize, parse again, and serialize to the same bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "korakit/message.hpp"
#include "logging/logger.hpp"
#include "support/null_sink.hpp"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "message_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool kQuiet = [] {
    // Lines are still rendered, so the log formatting of hostile text runs too; then dropped.
    testsupport::SilenceLogs(logging::Level::kTrace);
    return true;
  }();
  (void)kQuiet;

  auto m = korakit::NewMessageFromBytes({reinterpret_cast<const char*>(data), size});
  if (!m) return 0;
  (void)m->GetStringValue();
  (void)m->GetBoolValue();
  (void)m->GetIntValue();
  (void)m->GetStrMapValue();
  (void)m->GetBoolMapValue();

  auto first = m->SerializeToJson();
  Require(first.ok(), "a parsed message does not serialize");
  auto again = korakit::NewMessageFromBytes(*first);
  Require(again.ok(), "a serialized message does not parse");
  auto second = again->SerializeToJson();
  Require(second.ok(), "a reparsed message does not serialize");
  Require(*second == *first, "serialization is not stable");
  return 0;
}
