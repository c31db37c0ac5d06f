#pragma once

// The timeline's parts on the store's scripted fake client, for the fuzz targets that feed its
// handlers of app requests and adapter reports bus messages. Built once per process and reused:
// no loop runs, so each handler call returns with its store work done.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "fuzz_support.hpp"
#include "korakit/message.hpp"
#include "support/answers.hpp"
#include "support/clocks.hpp"
#include "support/fake_influx_client.hpp"
#include "support/timeline_parts.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"

namespace fuzz_support {

struct TimelineFixture {
  std::shared_ptr<timeline::db::fakes::FakeServer> server =
      std::make_shared<timeline::db::fakes::FakeServer>();
  testsupport::ManualClock clock{std::chrono::system_clock::time_point{}};
  tesselkit::infrastructure::Infrastructure infra;
  timeline::TimelineParts parts{
      server, clock, infra,
      config::InfluxDbSettings{"http://127.0.0.1:8086", "timeline", "u", "p"}};
  testsupport::Answers answers = testsupport::CollectAnswers(parts);

  /// Forgets what the store was asked and every answer not taken yet.
  void Reset() {
    std::lock_guard lock(server->mu);
    server->calls.clear();
    while (answers->try_recv()) {
    }
  }

  std::vector<korakit::KoraMessage> Answers() {
    std::vector<korakit::KoraMessage> out;
    while (std::optional<korakit::KoraMessage> m = answers->try_recv()) out.push_back(*m);
    return out;
  }

  /// Made once and never destroyed: fuzz inputs run until the process ends.
  static TimelineFixture& Get() {
    static TimelineFixture* f = new TimelineFixture();
    return *f;
  }
};

}  // namespace fuzz_support
