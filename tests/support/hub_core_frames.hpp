#pragma once

// Hub core frames the way the hub core writes them, read back through the client's own decoder,
// for tests of what consumes them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/error.hpp"
#include "tesselkit/model/model.hpp"

namespace testsupport {

/// The "user" object of a frame.
inline nlohmann::json User(const std::string& uid, const std::string& fullname) {
  return {{"uuid", uid}, {"name", {{"fullname", fullname}}}};
}

/// A hub core frame; `data` is the message's "data" object. A test failure (and an empty frame)
/// when it does not decode.
inline tesselkit::model::TesselMsg Frame(const std::string& type, nlohmann::json data,
                                         nlohmann::json user = nlohmann::json::object()) {
  nlohmann::json frame = {
      {"ver", "1"},
      {"msg", {{"type", type}, {"src", "app"}, {"dst", "hub"}, {"data", data}, {"user", user}}}};
  tesselkit::model::TesselMsg out;
  base::Error err = tesselkit::model::UnmarshalTesselMsg(frame.dump(), out);
  EXPECT_FALSE(err) << err.text() << " in " << frame.dump();
  return out;
}

/// An app's request to the hub core, made by `user`.
inline tesselkit::model::TesselMsg Request(const std::string& cmd, const std::string& component,
                                           nlohmann::json param = nlohmann::json::object(),
                                           nlohmann::json user = User("u1", "Ann")) {
  return Frame("request", {{"cmd", cmd}, {"component", component}, {"param", param}}, user);
}

/// A hub core notification; `extra` adds keys to its "data".
inline tesselkit::model::TesselMsg Notification(const std::string& cmd,
                                                const std::string& component,
                                                nlohmann::json param = nlohmann::json::object(),
                                                nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json data = {{"cmd", cmd}, {"component", component}, {"param", param}};
  data.update(extra);
  return Frame("notify", data);
}

}  // namespace testsupport
