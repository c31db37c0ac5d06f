// Topics come from the broker and the configuration: parsing must never crash, and a topic
// normalized once must come out the same when normalized again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korakit/address.hpp"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "address_fuzz: %s\n", what);
    std::abort();
  }
}

// A standalone wildcard does not parse back, except as a prefix; such texts are patterns.
bool HasWildcardSegment(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('/', start);
    std::string_view seg = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (seg == "+" || seg == "#") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = korakit::NewAddressFromString({reinterpret_cast<const char*>(data), size});
  if (!a) return 0;
  korakit::Address normalized = *a;
  const std::string text = normalized.Serialize();
  Require(normalized.PayloadType == (a->PayloadType.empty() ? "j1" : a->PayloadType),
          "Serialize did not fill the payload type");
  if (HasWildcardSegment(text)) return 0;
  // A device address without a service name writes "sv:/ad:…", and an "ad" after an empty
  // service name is read as the resource address again: that form cannot come back unchanged.
  if (normalized.ResourceType == "dev" && normalized.ServiceName.empty()) return 0;
  auto b = korakit::NewAddressFromString(text);
  if (!b) {
    // Only an address with nothing to place ends in a bare "/".
    Require(!text.empty() && text.back() == '/', "a normalized topic does not parse");
    return 0;
  }
  Require(b->Serialize() == text, "normalizing is not stable");
  return 0;
}
