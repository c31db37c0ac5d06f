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
  Address a;
  bool first = true;
  for (std::string_view segment : Split(topic, '/')) {
    std::vector<std::string_view> kv = Split(segment, ':');
    if (first && kv.size() == 1) {
      a.GlobalPrefix = segment;
      first = false;
      continue;
    }
    first = false;
    if (kv.size() != 2) {
      return base::Errorf("invalid address format key=%v", kv);
    }
    std::string_view key = kv[0], value = kv[1];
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
  return a;
}

}  // namespace korakit
