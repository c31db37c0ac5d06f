#pragma once

// Helpers for tests that talk to a real broker: a plain MQTT client that publishes and listens
// next to the code under test. The log capture and the clocks they use are the shared ones.

#include <chrono>
#include <optional>
#include <string>

#include <mqtt/async_client.h>

#include "base/chan.hpp"
#include "support/clocks.hpp"
#include "support/log_capture.hpp"

namespace testsupport {

inline constexpr std::chrono::seconds kWait{10};

/// A plain MQTT client beside the code under test: publishes (waiting for the broker's
/// acknowledgement, so order and arrival are known) and collects what it subscribed to.
class PlainClient {
 public:
  struct Received {
    std::string topic;
    std::string payload;
  };

  PlainClient(const std::string& uri, const std::string& id)
      : client_(uri, id, static_cast<mqtt::iclient_persistence*>(nullptr)) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      received_.try_send(Received{m->get_topic(), m->get_payload_str()});
    });
    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
  }
  ~PlainClient() {
    try {
      client_.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
  }

  void Publish(const std::string& topic, const std::string& payload, int qos = 1) {
    client_.publish(topic, payload.data(), payload.size(), qos, false)->wait();
  }
  void Subscribe(const std::string& topic) { client_.subscribe(topic, 1)->wait(); }

  std::optional<Received> Next(std::chrono::milliseconds timeout = kWait) {
    return received_.recv_for(timeout);
  }

 private:
  mqtt::async_client client_;
  base::Chan<Received> received_{10000};
};

}  // namespace testsupport
