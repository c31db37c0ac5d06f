/*
 * Puts the hub data cache behind the Client interface, so users of the interface do not depend on
 * the cache class. Calls pass straight through to the Infrastructure object, which the adapter
 * refers to but does not own. The file also cuts the service topic out of a full bus topic, in the
 * form the topic lookup expects.
 */
#include "devices/hub_view.hpp"

namespace devices {
namespace {

class client final : public Client {
 public:
  explicit client(tesselkit::infrastructure::Infrastructure& infra) : infra_(infra) {}

  tesselkit::infrastructure::HubData Data() const override { return infra_.Data(); }
  // Overrides the default, which would fetch the whole HubData snapshot to read one string.
  std::string HouseMode() const override { return infra_.HouseMode(); }
  tesselkit::model::Area GetAreaById(std::int32_t id) const override {
    return infra_.GetAreaById(id);
  }
  tesselkit::model::Device GetDeviceById(std::int32_t id) const override {
    return infra_.GetDeviceById(id);
  }
  tesselkit::model::Device GetDeviceByResourceAddr(std::string_view addr) const override {
    return infra_.GetDeviceByResourceAddr(addr);
  }
  tesselkit::model::Device GetDeviceByTopic(std::string_view topic) const override {
    return infra_.GetDeviceByTopic(topic);
  }
  tesselkit::model::Room GetRoomById(std::int32_t id) const override {
    return infra_.GetRoomById(id);
  }
  void SetDeviceTempState(std::int32_t device_id, const events::Alarm& alarm) override {
    infra_.SetDeviceTempState(device_id, alarm);
  }

 private:
  tesselkit::infrastructure::Infrastructure& infra_;
};

}  // namespace

std::unique_ptr<Client> NewClient(tesselkit::infrastructure::Infrastructure& infra) {
  return std::make_unique<client>(infra);
}

std::string_view DeviceTopic(std::string_view topic) {
  constexpr std::string_view kDevicePart = "/rt:dev/";
  const auto start = topic.find(kDevicePart);
  if (start == std::string_view::npos) return {};
  // The search starts behind the first marker, or it would find that one again and give a length
  // of 0. In "x/rt:dev/a/rt:dev/b" start is 1 and next is 10, so 9 characters remain: "/rt:dev/a".
  const auto next = topic.find(kDevicePart, start + kDevicePart.size());
  return topic.substr(start, next == std::string_view::npos ? next : next - start);
}

}  // namespace devices
