#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tesselkit/model/model.hpp"

namespace timeline {

/// One buffered hub core request, waiting for the notification that says it happened.
struct Request {
  tesselkit::model::DataRequest Data;  // the typed data of the request message
  tesselkit::model::UserInfo User;     // who sent it
  bool Renamed = false;                // its rename event has been recorded
  bool Moved = false;                  // its move event has been recorded
};

/// The hub core requests waiting for their notifications, keyed by the time each was taken in
/// (ns since the Unix epoch). A request taken in at the same nanosecond as another replaces it.
///
/// Thread-safety: none; only the taking-in thread touches it.
class RequestBuffer {
 public:
  static constexpr std::int64_t kSecond = 1'000'000'000;
  /// Mode and room requests and renames answer within a second; device value changes (a
  /// shutter running to its position) may take up to two minutes.
  static constexpr std::int64_t kPairingAge = kSecond;
  static constexpr std::int64_t kStaleAge = 120 * kSecond;

  /// Handlers walk a copy, since they remove what they paired.
  using Snapshot = std::vector<std::pair<std::int64_t, std::shared_ptr<Request>>>;

  RequestBuffer();

  /// Nanoseconds from a request's arrival to a notification's.
  static std::int64_t Age(std::int64_t takenIn, std::int64_t notifiedAt) {
    return notifiedAt - takenIn;
  }

  void Add(std::int64_t takenIn, Request request);
  void Erase(std::int64_t takenIn);
  /// The buffered requests; they are shared, so marks set on them stay in the buffer.
  Snapshot Copy() const;
  std::size_t Size() const { return requests_.size(); }

 private:
  std::unordered_map<std::int64_t, std::shared_ptr<Request>> requests_;
};

}  // namespace timeline
