#include "korakit/address.hpp"

#include <vector>

#include "base/gofmt.hpp"

namespace korakit {
namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

void AppendSegment(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '/';
  // Wildcards stand alone so a pattern stays a valid subscription filter.
  if (value == "+" || value == "#") {
    out += value;
    return;
  }
  out += key;
  out += ':';
  out += value;
}

}  // namespace

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  std::string out;
  int segments = 0;
  if (ResourceType == "dev") {
    segments = 7;
  } else if (ResourceType == "app" || ResourceType == "ad" || ResourceType == "cloud") {
    segments = 5;
  } else if (ResourceType == "discovery") {
    segments = 3;
  }
  if (segments > 0) {
    out.reserve(64);
    AppendSegment(out, "pt", PayloadType);
    AppendSegment(out, "mt", MsgType);
    AppendSegment(out, "rt", ResourceType);
  }
  if (segments >= 5) {
    AppendSegment(out, "rn", ResourceName);
    AppendSegment(out, "ad", ResourceAddress);
  }
  if (segments == 7) {
    AppendSegment(out, "sv", ServiceName);
    AppendSegment(out, "ad", ServiceAddress);
  }
  if (!GlobalPrefix.empty()) return GlobalPrefix + "/" + out;
  return out;
}

base::Result<Address> NewAddressFromString(std::string_view topic) {
  // Every bus message's topic is read here, so the segments are looked at in place; only a
  // topic that does not read is split into parts, for its error text.
  Address a;
  bool first = true;
  for (;;) {
    const std::size_t slash = topic.find('/');
    const std::string_view segment = topic.substr(0, slash);
    const std::size_t colon = segment.find(':');
    if (first && colon == std::string_view::npos) {
      a.GlobalPrefix = segment;
    } else if (colon == std::string_view::npos ||
               segment.find(':', colon + 1) != std::string_view::npos) {
      return base::Errorf("invalid address format key=%v", Split(segment, ':'));
    } else {
      const std::string_view key = segment.substr(0, colon);
      const std::string_view value = segment.substr(colon + 1);
      if (key == "pt") {
        a.PayloadType = value;
      } else if (key == "mt") {
        a.MsgType = value;
      } else if (key == "rt") {
        a.ResourceType = value;
      } else if (key == "rn") {
        a.ResourceName = value;
      } else if (key == "sv") {
        a.ServiceName = value;
      } else if (key == "ad") {
        (a.ServiceName.empty() ? a.ResourceAddress : a.ServiceAddress) = value;
      }
    }
    first = false;
    if (slash == std::string_view::npos) return a;
    topic.remove_prefix(slash + 1);
  }
}

}  // namespace korakit
