// A capture runs through the whole replay: the bus client's reading, the engine, hub core
// frames and patches of the hub data. Whatever a capture holds, every message read gets its
// one line, and nothing crashes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "logging/logger.hpp"
#include "replay/replayer.hpp"
#include "support/null_sink.hpp"

namespace {

nlohmann::json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

struct House {
  House() {
    testsupport::SilenceLogs();
    if (json_decode::DecodeText(ReadJson(kDir + "config.json").dump(), config)) std::abort();
  }
  const std::string kDir = AK_GOLDEN_DIR "/day_in_a_house/";
  config::AppConfig config;
  nlohmann::json hub = ReadJson(kDir + "hub.json");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static House house;
  std::size_t written = 0;
  std::size_t timers = 0;
  auto replayer = replay::Replayer::New(house.config, house.hub, {}, [&](std::string line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("decision") || !j["decision"].is_string() ||
        j["decision"].get<std::string>().empty()) {
      std::fprintf(stderr, "replay_fuzz: a line without its decision: %s\n", line.c_str());
      std::abort();
    }
    ++written;
    if (j["topic"] == "offline delay") ++timers;
  });
  if (!replayer.ok()) std::abort();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::size_t taken = 0;
  replay::ReadCapture(
      in,
      [&](replay::CaptureLine line) {
        ++taken;
        (*replayer)->Take(line);
      },
      [](std::size_t, const base::Error&) {});
  if (written - timers != taken) {
    std::fprintf(stderr, "replay_fuzz: %zu messages, %zu lines\n", taken, written - timers);
    std::abort();
  }
  return 0;
}
