/*
 * Times the message and address codec on fixed inputs, with no broker or I/O: parsing a JSON
 * payload, writing it back, building a message from parts, and a topic's round trip. Each
 * benchmark stands alone and shares only the constant inputs.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "korakit/address.hpp"
#include "korakit/message.hpp"

namespace {

// A device report as the adapters publish it, about 300 bytes.
const std::string kStrMapPayload =
    R"({"type":"evt.alarm.report","serv":"alarm_fire","val_t":"str_map",)"
    R"("val":{"event":"smoke","status":"activ","zone":"hall"},"tags":null,)"
    R"("props":{"src_ep":"1","unit":""},"ver":"1","corid":"",)"
    R"("ctime":"2024-05-01T13:45:10.12+02:00","uid":"0b7f3c1e-2a4d-4f6b-9c8e-1d2f3a4b5c6d",)"
    R"("src":"zigbee"})";

const std::string kDeviceTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:alarm_fire/ad:12_1";

void BM_ParseStrMap(benchmark::State& state) {
  for (auto _ : state) {
    auto m = korakit::NewMessageFromBytes(kStrMapPayload);
    benchmark::DoNotOptimize(m);
  }
  // Counts the JSON text read, so the rate is input bytes parsed per second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStrMapPayload.size()));
}
BENCHMARK(BM_ParseStrMap);

void BM_SerializeStrMap(benchmark::State& state) {
  // Parsed once outside the timed loop, so only serializing is measured; the payload must stay
  // parseable, as the result is dereferenced directly.
  auto m = korakit::NewMessageFromBytes(kStrMapPayload);
  for (auto _ : state) {
    auto json = m->SerializeToJson();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_SerializeStrMap);

// Serializes a freshly parsed message each time, whereas the benchmark above reuses one.
void BM_ParseAndSerializeStrMap(benchmark::State& state) {
  for (auto _ : state) {
    auto m = korakit::NewMessageFromBytes(kStrMapPayload);
    auto json = m->SerializeToJson();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_ParseAndSerializeStrMap);

// The one-entry map is built inside the loop, so its cost counts too.
void BM_NewMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto m = korakit::NewMessage("evt.notification.report", "notification", "str_map",
                                 std::map<std::string, std::string>{{"event", "smoke_detected"}},
                                 std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_NewMessage);

// The topic must stay parseable, since the address is dereferenced unconditionally.
void BM_ParseAndSerializeDeviceTopic(benchmark::State& state) {
  for (auto _ : state) {
    auto a = korakit::NewAddressFromString(kDeviceTopic);
    auto text = a->Serialize();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ParseAndSerializeDeviceTopic);

}  // namespace
