#pragma once

// Bus messages for tests of what consumes them: built field by field, or decoded from the text a
// publisher sends, the way the bus client reads it off the broker.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "korakit/message.hpp"

namespace testsupport {

/// A message with its envelope fields set directly; the value type is "string" whatever `val`
/// holds, as the consumers under test never read it.
inline korakit::KoraMessage BusMessage(std::string serv, std::string type,
                                       korakit::Value val = std::string("v"),
                                       std::string src = "app") {
  korakit::KoraMessage m;
  m.Service = std::move(serv);
  m.Interface = std::move(type);
  m.ValueType = "string";
  m.Value = std::move(val);
  m.Source = std::move(src);
  return m;
}

/// The envelope a publisher sends. `val` and `props` are JSON text, put in as they are; an
/// optional key left empty is not sent at all, which the decoder reads otherwise than "".
struct BusEnvelope {
  std::string serv{};
  std::string type{};
  std::string val_t{};
  std::string val{};
  std::string props = "null";
  std::optional<std::string> src = "app";
  std::string ctime{};
  std::string uid = "u";
  std::optional<std::string> resp_to{};
  std::optional<std::string> topic{};
};

/// The message `NewMessageFromBytes` reads from the envelope's text; a test failure (and an
/// empty message) when it does not decode.
inline korakit::KoraMessage BusMessageFromBroker(const BusEnvelope& e) {
  const auto text = [](const std::string& s) { return nlohmann::json(s).dump(); };
  std::string payload = R"({"type":)" + text(e.type) + R"(,"serv":)" + text(e.serv) +
                        R"(,"val_t":)" + text(e.val_t) + R"(,"val":)" + e.val +
                        R"(,"tags":null,"props":)" + e.props + R"(,"ver":"1","corid":"","ctime":)" +
                        text(e.ctime) + R"(,"uid":)" + text(e.uid);
  if (e.src) payload += R"(,"src":)" + text(*e.src);
  if (e.resp_to) payload += R"(,"resp_to":)" + text(*e.resp_to);
  if (e.topic) payload += R"(,"topic":)" + text(*e.topic);
  payload += "}";
  auto m = korakit::NewMessageFromBytes(payload);
  EXPECT_TRUE(m.ok()) << m.error().text() << " in " << payload;
  return m.ok() ? *m : korakit::KoraMessage{};
}

}  // namespace testsupport
