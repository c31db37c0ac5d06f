/*
 * Converts between the topic text of the bus and its address record. Reading walks the text one
 * slash at a time and fills the record by key, so segment order matters only for `ad`; writing
 * lays the record out in one fixed order, with a length that depends on the resource type.
 * `PublishTopic` runs both once at construction and keeps the result.
 */
#include "korakit/address.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "base/gofmt.hpp"

namespace korakit {
namespace {

// The parts are views into `s`, so its text must outlive them; empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool IsWildcard(std::string_view value) {
  return value.size() == 1 && (value[0] == '+' || value[0] == '#');
}

}  // namespace

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  // The resource type decides how many entries of `all` are written; any other type leaves 0, so
  // only the prefix and its slash come out.
  int segments = 0;
  if (ResourceType == "dev") {
    segments = 7;
  } else if (ResourceType == "app" || ResourceType == "ad" || ResourceType == "cloud") {
    segments = 5;
  } else if (ResourceType == "discovery") {
    segments = 3;
  }
  struct Segment {
    std::string_view key;
    std::string_view value;
  };
  // These are views of the members, so the payload type has to be settled before this point.
  const Segment all[7] = {{"pt", PayloadType},   {"mt", MsgType},         {"rt", ResourceType},
                          {"rn", ResourceName},  {"ad", ResourceAddress}, {"sv", ServiceName},
                          {"ad", ServiceAddress}};
  // Every received message's topic is written here again: sized once, then filled in.
  std::size_t size = GlobalPrefix.empty() ? 0 : GlobalPrefix.size() + 1;
  // Three is the two-letter key plus its colon: `pt:j1/mt:cmd/rt:discovery` counts 5 + 7 + 13 =
  // 25. The writing loop below must match this sum exactly.
  for (int i = 0; i < segments; ++i) {
    size += (i > 0 ? 1 : 0) + (IsWildcard(all[i].value) ? 1 : 3 + all[i].value.size());
  }
  std::string out;
  out.resize(size);
  char* p = out.data();
  auto put = [&p](std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  if (!GlobalPrefix.empty()) {
    put(GlobalPrefix);
    *p++ = '/';
  }
  for (int i = 0; i < segments; ++i) {
    if (i > 0) *p++ = '/';
    // Wildcards stand alone so a pattern stays a valid subscription filter.
    if (IsWildcard(all[i].value)) {
      put(all[i].value);
      continue;
    }
    put(all[i].key);
    *p++ = ':';
    put(all[i].value);
  }
  return out;
}

PublishTopic::PublishTopic(std::string_view text) : text_(text) {
  error_ = NewAddressFromString(text, address_);
  // After an error `wire_` stays empty. Otherwise it can differ from `text_`, since segments are
  // reordered and unknown keys dropped.
  if (!error_) wire_ = address_.Serialize();
}

PublishTopic::PublishTopic(Address address) : address_(std::move(address)) {
  wire_ = address_.Serialize();
  text_ = wire_;
}

base::Result<Address> NewAddressFromString(std::string_view topic) {
  Address a;
  if (base::Error err = NewAddressFromString(topic, a)) return err;
  return a;
}

base::Error NewAddressFromString(std::string_view topic, Address& a) {
  // Every bus message's topic is read here, so the segments are looked at in place; only a
  // topic that does not read is split into parts, for its error text.
  bool first = true;
  for (;;) {
    const std::size_t slash = topic.find('/');
    const std::string_view segment = topic.substr(0, slash);
    const std::size_t colon = segment.find(':');
    // Only the first segment may lack a colon; a later one, such as the empty segment after a
    // trailing slash, is an error.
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
        // A non-empty name here sends each later `ad` to the service address.
        a.ServiceName = value;
      } else if (key == "ad") {
        (a.ServiceName.empty() ? a.ResourceAddress : a.ServiceAddress) = value;
      }
    }
    first = false;
    if (slash == std::string_view::npos) return {};
    topic.remove_prefix(slash + 1);
  }
}

}  // namespace korakit
