// The timeline as apps use it over the bus, against the real stack: custom messages, pages,
// deletions, and a house mode change attributed to the user who asked for it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include "e2e/bus_messages.hpp"
#include "e2e/service_harness.hpp"
#include "e2e/stack.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using e2e::Kora;
using e2e::NextOn;

class TimelineE2E : public testing::Test {
 protected:
  void SetUp() override {
    svc_.WriteConfig(stack_.Config());
    svc_.Start();
    ASSERT_TRUE(e2e::Service::WaitForText(svc_.log_path(), "Amber-Kite started!", 30s));
    app_.Subscribe(e2e::kAppResponseTopic);
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << e2e::Service::Read(svc_.log_path());
    svc_.Signal(SIGTERM);
    EXPECT_EQ(svc_.WaitExit(15s), 0);
  }

  void Command(const std::string& type, const std::string& val_t, const Json& val) {
    app_.Publish(e2e::kAppCommandTopic, Kora("slate_kite", type, val_t, val));
  }

  // Asks for the newest page until `ok` accepts it (points are stored after the request that
  // made them has been answered or reported); the last page seen.
  Json PageUntil(const std::function<bool(const Json&)>& ok) {
    Json page;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      Command("cmd.timeline.get", "object", {{"start", 0}, {"limit", 10}});
      page = NextOn(app_, e2e::kAppResponseTopic)["val"];
    } while (!ok(page) && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(ok(page)) << page;
    return page;
  }

  static bool HasNote(const Json& page, const std::string& note) {
    if (!page["events"].is_array()) return false;
    for (const auto& e : page["events"]) {
      if (e["data"]["note_en"] == note) return true;
    }
    return false;
  }

  e2e::Stack stack_;
  e2e::Service svc_;
  testsupport::PlainClient app_{stack_.broker.uri(), "e2e-app"};
};

TEST_F(TimelineE2E, CustomMessageListedThenDeleted) {
  Command(
      "cmd.timeline.set", "str_map",
      {{"message_en", "Water the plants"}, {"message_no", "Vann plantene"}, {"sender", "Anna"}});
  Json page = PageUntil([](const Json& p) { return HasNote(p, "Water the plants"); });
  const Json& event = page["events"][0];
  EXPECT_EQ(event["event_id"], 74);
  EXPECT_EQ(event["data"]["note_no"], "Vann plantene");
  EXPECT_EQ(event["data"]["actor"], Json::parse(R"({"name":{"fullname":"Anna"}})"));

  // A deletion that works answers nothing; the event is gone from the next page.
  Command("cmd.timeline.delete", "str_map",
          {{"timestamp", event["timestamp"]}, {"event_id", std::to_string(74)}});
  PageUntil([](const Json& p) { return !HasNote(p, "Water the plants"); });

  // One that fails is answered with an error report.
  Command("cmd.timeline.delete", "str_map", {{"timestamp", "7a"}, {"event_id", "74"}});
  auto got = app_.Next(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, e2e::kAppResponseTopic);
  EXPECT_NE(got->payload.find("delete failed"), std::string::npos) << got->payload;
}

TEST_F(TimelineE2E, ModeChangeStoredWithTheUserWhoAskedForIt) {
  stack_.sim.Send(R"({"ver":"quillMarten","msg":{"type":"request","src":"app","dst":"tessel",)"
                  R"("data":{"cmd":"set","component":"mode","param":{"current":"away"}},)"
                  R"("user":{"uuid":"u-anna","name":{"fullname":"Anna Berg"}}}})");
  stack_.sim.Send(
      R"({"ver":"quillMarten","msg":{"type":"notify","src":"tessel","dst":"app",)"
      R"("data":{"cmd":"set","component":"hub","id":"mode","param":{"current":"away"}}}})");
  Json page = PageUntil([](const Json& p) { return p["events"].is_array(); });
  const Json& event = page["events"][0];
  EXPECT_EQ(event["data"]["value"], "away") << page;
  EXPECT_EQ(event["data"]["actor"],
            Json::parse(R"({"uuid":"u-anna","name":{"fullname":"Anna Berg"}})"))
      << page;
}

}  // namespace
