#pragma once

// Runs the service's notification engine over a capture, offline: the configuration and hub
// data given, the messages in the capture's order and at the capture's times.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "devices/hub_view.hpp"
#include "korakit/message.hpp"
#include "notification/notification.hpp"
#include "replay/capture.hpp"
#include "replay/replay_clock.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"

namespace replay {

struct ReplayOptions {
  /// Leave each report's "uid" and "ctime" out, so that two runs can be compared.
  bool stable = false;
  /// Write only the lines of this hub device (its hub identifier).
  std::optional<std::int32_t> device;
};

/// One replay. Each message taken gives one JSON line: {"time", "topic", "decision"} and the
/// "report" the service would have published for it; a report the offline delay sends later
/// gives a line of its own at its time, with the topic "offline delay". Messages outside the
/// configuration's subscriptions and hub core frames the engine does not look at have lines
/// too, so that every line of a capture is accounted for. Single-threaded.
class Replayer {
 public:
  /// Fails when the hub data (the hub core's answer to a full "get": an object keyed by
  /// component) does not decode.
  static base::Result<std::unique_ptr<Replayer>> New(const config::AppConfig& config,
                                                     nlohmann::json hub, ReplayOptions options,
                                                     std::function<void(std::string)> out);
  ~Replayer();
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  /// Replays one message of the capture; time starts at the first and never goes back.
  void Take(const CaptureLine& line);
  /// The lines written, by the fixed words of their decision, the detail left out.
  const std::map<std::string, std::uint64_t>& Counts() const { return counts_; }

 private:
  Replayer(const config::AppConfig& config, nlohmann::json hub, ReplayOptions options,
           std::function<void(std::string)> out);

  base::Error Load(const std::vector<std::string>& components);
  void TakeBus(const CaptureLine& line);
  void TakeHubCore(const CaptureLine& line);
  // Writes one line for what the engine or the replay made of a message, with the reports it
  // gave. `words` are the decision's fixed words, which the summary counts.
  void Write(Time at, std::string_view topic, std::string_view words, const std::string& decision,
             std::int32_t device);
  bool Subscribed(std::string_view topic) const;

  const std::vector<std::string> subscriptions_;
  const ReplayOptions options_;
  const std::function<void(std::string)> out_;
  nlohmann::json hub_;
  std::map<std::string, std::uint64_t> counts_;

  boost::asio::io_context loop_;
  ReplayClock clock_;
  tesselkit::infrastructure::Infrastructure infra_;
  std::unique_ptr<devices::Client> view_;
  // What the engine said of the message in hand.
  std::vector<korakit::KoraMessage> reports_;
  std::optional<notification::Decision> decision_;
  // Last: its offline delay reports through the members above.
  std::unique_ptr<notification::Notification> engine_;
};

/// Whether a bus topic matches a subscription's topic filter ("+" one level, "#" the rest).
bool TopicMatches(std::string_view filter, std::string_view topic);

/// Sets one value of a configuration document: `assignment` is "KEY=VALUE", KEY a dotted path
/// of object keys (matched to the document's keys without regard to case, as the configuration
/// is read), VALUE JSON or else taken as a string.
base::Error ApplySetting(nlohmann::json& config, std::string_view assignment);

/// "2026-12-15T08:00:00.250000Z".
std::string TimeText(Time t);

}  // namespace replay
