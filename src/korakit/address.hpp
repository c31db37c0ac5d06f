#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korakit {

/// A bus topic parsed into its key:value segments. A plain value.
struct Address {
  std::string GlobalPrefix;
  std::string PayloadType;      // "pt"
  std::string MsgType;          // "mt"
  std::string ResourceType;     // "rt"
  std::string ResourceName;     // "rn"
  std::string ResourceAddress;  // "ad" before "sv"
  std::string ServiceName;      // "sv"
  std::string ServiceAddress;   // "ad" after "sv"

  /// The topic text; fills an empty PayloadType with "j1" in the record itself.
  std::string Serialize();

  bool operator==(const Address&) const = default;
};

/// A topic published on again and again, read once rather than at each publication: its address
/// with the payload type settled and the topic text that goes out. A text that is no bus address
/// keeps the reason, for each publication refused on it to tell.
class PublishTopic {
 public:
  PublishTopic() : PublishTopic(std::string_view{}) {}
  explicit PublishTopic(std::string_view text);
  explicit PublishTopic(Address address);

  /// The text it was made from; the laid-out address when made from one.
  const std::string& text() const { return text_; }
  /// Why the text is no address; empty when it is one.
  const base::Error& error() const { return error_; }
  const Address& address() const { return address_; }
  /// The topic as published.
  const std::string& wire() const { return wire_; }

 private:
  std::string text_;
  base::Error error_;
  Address address_;
  std::string wire_;
};

base::Result<Address> NewAddressFromString(std::string_view topic);
/// `NewAddressFromString` into `out`, a default address, which the reading of a publication
/// fills in place; on an error `out` holds what was read before it.
base::Error NewAddressFromString(std::string_view topic, Address& out);

}  // namespace korakit
