#include "timeline/request_buffer.hpp"

namespace timeline {
namespace {

// A burst of requests waiting for their notifications rarely exceeds this.
constexpr std::size_t kRoom = 16;

}  // namespace

RequestBuffer::RequestBuffer() { requests_.reserve(kRoom); }

void RequestBuffer::Add(std::int64_t takenIn, Request request) {
  requests_[takenIn] = std::make_shared<Request>(std::move(request));
}

void RequestBuffer::Erase(std::int64_t takenIn) { requests_.erase(takenIn); }

RequestBuffer::Snapshot RequestBuffer::Copy() const {
  return Snapshot(requests_.begin(), requests_.end());
}

}  // namespace timeline
