/*
 * Feeds captured messages one by one to a notification engine and turns each outcome into a JSON
 * line. `Take` first advances the clock, which may run the engine's timers, then routes the
 * message by its topic to `TakeHubCore` or `TakeBus`. The engine's hooks collect reports and a
 * decision in `reports_` and `decision_`; `Write` uses and clears both, so each path ends in a
 * `Write` before the next message comes. Hub data lives as JSON in `hub_`, and `Load` carries it
 * into `infra_`, which the engine sees through `view_`.
 */
#include "replay/replayer.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "app/hub_link.hpp"
#include "base/json_decode.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/mqtt/publication.hpp"
#include "tesselkit/model/model.hpp"
#include "tesselkit/tessel/tessel.hpp"

namespace replay {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The hub core's answer to a "get" of `components`, as the hub core simulator gives it.
json GetResponse(const json& hub, const std::vector<std::string>& components) {
  // Starts as an object so that no match gives `{}`, not null. A component missing from `hub` is
  // left out.
  json param = json::object();
  for (const std::string& c : components) {
    if (hub.contains(c)) param[c] = hub[c];
  }
  return json{{"ver", "quillMarten"},
              {"msg",
               {{"type", "response"},
                {"src", "tessel"},
                {"dst", "app"},
                {"data",
                 {{"errors", nullptr},
                  {"cmd", "get"},
                  {"component", nullptr},
                  {"param", std::move(param)},
                  {"requestId", "1"},
                  {"success", true}}}}}};
}

}  // namespace

base::Result<std::unique_ptr<Replayer>> Replayer::New(const config::AppConfig& config,
                                                      nlohmann::json hub, ReplayOptions options,
                                                      std::function<void(std::string)> out) {
  if (!hub.is_object()) return base::Error::New("the hub data is not a JSON object");
  std::unique_ptr<Replayer> r(
      new Replayer(config, std::move(hub), std::move(options), std::move(out)));
  // The constructor has already built the engine, over an `infra_` with nothing loaded; this fills
  // it before the first message.
  if (base::Error err = r->Load(app::kHubComponents)) return err;
  // The hub core's decoder keeps an answer whose records do not decode, empty; a replay over
  // an empty house would say "device not found" to everything.
  const tesselkit::infrastructure::HubData data = r->view_->Data();
  const std::pair<const char*, std::size_t> loaded[] = {
      {"area", data.Area.size()}, {"room", data.Room.size()}, {"device", data.Device.size()}};
  for (const auto& [component, n] : loaded) {
    const json& given = r->hub_.contains(component) ? r->hub_[component] : json();
    // Only a non-empty array that gave no records at all is refused. A missing component reads as
    // null and passes, and so does `[]`: a house may have no areas.
    if (n == 0 && given.is_array() && !given.empty()) {
      return base::Error::New(std::string("the hub data's \"") + component +
                              "\" does not decode (the log says why)");
    }
  }
  return r;
}

Replayer::Replayer(const config::AppConfig& config, nlohmann::json hub, ReplayOptions options,
                   std::function<void(std::string)> out)
    : subscriptions_(config.Subscriptions),
      options_(std::move(options)),
      out_(std::move(out)),
      hub_(std::move(hub)),
      view_(devices::NewClient(infra_)) {
  // The hooks hold `this`, so the object must stay at its address: copying is deleted and `New`
  // hands it out by pointer.
  notification::EngineHooks hooks;
  hooks.report = [this](korakit::KoraMessage report) { reports_.push_back(std::move(report)); };
  // One decision is kept per line; a second one before the next `Write` replaces the first, while
  // reports add up.
  hooks.decided = [this](const std::string&, const notification::Decision& decision) {
    decision_ = decision;
  };
  engine_ =
      std::make_unique<notification::Notification>(*view_, config, clock_, loop_, std::move(hooks));
}

Replayer::~Replayer() = default;

base::Error Replayer::Load(const std::vector<std::string>& components) {
  tesselkit::model::TesselMsg answer;
  // The data goes through text so that it meets the same decoder as a captured frame. A failure
  // returns before `ApplyUpdate`, leaving `infra_` with what it had.
  if (base::Error err =
          tesselkit::model::UnmarshalTesselMsg(GetResponse(hub_, components).dump(), answer)) {
    return base::Errorf("the hub data does not decode: %w", err);
  }
  infra_.ApplyUpdate(tesselkit::infrastructure::UpdateEvent{std::move(answer), components});
  return {};
}

void Replayer::Take(const CaptureLine& line) {
  // An offline report whose delay ran out before this message went out before it, live too.
  clock_.AdvanceTo(line.at, [this](Time at) {
    // Called after each timer's task, so `reports_` holds what that task gave; a timer that gave
    // no report writes no line. Device 0 means no particular device, so a filter on another number
    // leaves the line out.
    if (!reports_.empty()) Write(at, "offline delay", "reported", "reported hub_offline", 0);
  });
  if (line.topic == kHubCoreTopic) {
    TakeHubCore(line);
  } else {
    TakeBus(line);
  }
}

void Replayer::TakeBus(const CaptureLine& line) {
  // Looked up before the checks because each line below passes it to `Write` for the device
  // filter.
  const std::int32_t device = view_->GetDeviceByTopic(devices::DeviceTopic(line.topic)).ID;
  if (!Subscribed(line.topic)) {
    Write(line.at, line.topic, "not subscribed", "not subscribed", device);
    return;
  }
  // Read exactly as the service reads it: what the bus client refuses never reaches the engine.
  auto read = korakit::DecodePublication(line.topic, line.payload);
  if (!read.ok()) {
    Write(line.at, line.topic, "not read", "not read: " + read.error().text(), device);
    return;
  }
  engine_->processInboundMsg(
      kora::NewExtendedKoraMsg(std::move(read->address), std::move(read->message)));
  // Copied before `Write` resets `decision_`. If the engine gave no decision, a default one
  // supplies the words, so the message still gets its line.
  const notification::Decision decision = decision_.value_or(notification::Decision{});
  Write(line.at, line.topic, notification::ReasonName(decision.reason), decision.Text(), device);
}

void Replayer::TakeHubCore(const CaptureLine& line) {
  constexpr std::string_view kPatch = "!patch ";
  // Tested before the general "!" case below, which it would match as well.
  if (line.payload.starts_with(kPatch)) {
    // The simulator's way of changing the hub data; a frame that makes the service reload
    // then finds the change, here as live.
    json patch = json::parse(line.payload.substr(kPatch.size()), nullptr, false);
    if (patch.is_discarded()) {
      Write(line.at, line.topic, "not read", "not read: the patch is not JSON", 0);
      return;
    }
    // A merge patch joins objects key by key, replaces arrays whole and removes a key set to null:
    // `{"room":null}` drops "room". Only `hub_` changes here; `infra_` keeps the old data until a
    // frame causes a reload.
    hub_.merge_patch(patch);
    Write(line.at, line.topic, "hub data", "hub data: patched", 0);
    return;
  }
  if (line.payload.starts_with("!")) {
    Write(line.at, line.topic, "hub data", "hub data: control line skipped", 0);
    return;
  }
  tesselkit::model::TesselMsg msg;
  if (base::Error err = tesselkit::model::UnmarshalTesselMsg(line.payload, msg)) {
    Write(line.at, line.topic, "not read", "not read: frame: " + err.text(), 0);
    return;
  }
  const tesselkit::model::Data& data = msg.Msg.Data;
  // The first device in the frame stands for the whole line: a frame with devices 5 and 7 passes a
  // filter on 5 but not on 7.
  const std::int32_t device =
      data.Component == "device" && !data.Param.Device.empty() ? data.Param.Device.front().ID : 0;
  // A captured answer is not applied, since `Load` makes the replay's answers from `hub_`.
  if (msg.Msg.Type == "response") {
    Write(line.at, line.topic, "hub data", "hub data: an answer nobody asked for", device);
    return;
  }
  // As the hub core client hands a frame on; the engine sees it before the reload it asks for
  // has come back.
  tesselkit::tessel::addExtraInfo(msg, infra_);
  engine_->processTessMsg(msg);
  const bool reload = tesselkit::tessel::NeedsReload(msg.Msg);
  if (reload) {
    // Loads just the component the frame names, with any earlier patches to it. On failure the
    // line tells of the reload instead of the engine's decision, but still carries the reports the
    // engine gave.
    if (base::Error err = Load({data.Component})) {
      Write(line.at, line.topic, "not read", "not read: reload: " + err.text(), device);
      return;
    }
  }
  if (decision_) {
    Write(line.at, line.topic, notification::ReasonName(decision_->reason), decision_->Text(),
          device);
    return;
  }
  Write(line.at, line.topic, "hub data",
        "hub data: " + data.Cmd + " " + data.Component + (reload ? ", reloaded" : ""), device);
}

void Replayer::Write(Time at, std::string_view topic, std::string_view words,
                     const std::string& decision, std::int32_t device) {
  // Emptied before the device filter can return; otherwise the reports and decision of a skipped
  // message would show up on the next line.
  std::vector<korakit::KoraMessage> reports = std::move(reports_);
  reports_.clear();
  decision_.reset();
  if (options_.device && device != *options_.device) return;
  // Counted after the filter, so the counts cover just the lines written.
  ++counts_[std::string(words)];

  ordered_json line;
  line["time"] = TimeText(at);
  line["topic"] = topic;
  line["decision"] = decision;
  ordered_json written = ordered_json::array();
  for (const korakit::KoraMessage& report : reports) {
    auto text = report.SerializeToJson();
    // A report that cannot be serialized leaves its error text in its place, so the line is still
    // written.
    ordered_json r = text.ok() ? ordered_json::parse(*text, nullptr, false)
                               : ordered_json("unwritable report: " + text.error().text());
    // The check is needed because erasing by key throws on a value that is not an object, such as
    // the error text above.
    if (options_.stable && r.is_object()) {
      r.erase("uid");
      r.erase("ctime");
    }
    written.push_back(std::move(r));
  }
  // One report gives "report", several give the array "reports", and none gives neither key.
  if (written.size() == 1) line["report"] = std::move(written[0]);
  if (written.size() > 1) line["reports"] = std::move(written);
  // Bytes that are not valid UTF-8, say in a topic, are replaced; the default handler would throw.
  out_(line.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool Replayer::Subscribed(std::string_view topic) const {
  for (const std::string& filter : subscriptions_) {
    if (TopicMatches(filter, topic)) return true;
  }
  return false;
}

// Compares one level per round, then cuts it off both sides. For "a/+/c" and "a/b/c": "a" equals
// "a", "+" takes "b", "c" equals "c", and both end together, so they match.
bool TopicMatches(std::string_view filter, std::string_view topic) {
  for (;;) {
    const std::size_t f_end = filter.find('/');
    const std::size_t t_end = topic.find('/');
    // On the last level `f_end` is `npos`, and `substr` then takes all that is left.
    const std::string_view level = filter.substr(0, f_end);
    if (level == "#") return true;
    if (level != "+" && level != topic.substr(0, t_end)) return false;
    // At least one side is on its last level, so equal positions mean that both are. "a/b" against
    // "a" fails here, as does "a" against "a/b".
    if (f_end == std::string_view::npos || t_end == std::string_view::npos) {
      // "a/#" also matches "a" itself.
      return f_end == t_end || (t_end == std::string_view::npos && filter.substr(f_end) == "/#");
    }
    filter.remove_prefix(f_end + 1);
    topic.remove_prefix(t_end + 1);
  }
}

base::Error ApplySetting(nlohmann::json& config, std::string_view assignment) {
  // The first "=" splits, so the value may hold more of them: "a.b=x=y" sets a.b to "x=y".
  const std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return base::Error::New("\"" + std::string(assignment) + "\" is not KEY=VALUE");
  }
  const std::string_view path = assignment.substr(0, eq);
  const std::string_view text = assignment.substr(eq + 1);
  // "n=5" sets a number and "on=true" a boolean; "name=hall" is not JSON and becomes a string, as
  // does the empty text of "name=". To get the string 5, the value needs its own quotes.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) value = std::string(text);

  json* at = &config;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = path.find('.', from);
    const std::string_view key =
        path.substr(from, dot == std::string_view::npos ? dot : dot - from);
    if (key.empty()) return base::Error::New("\"" + std::string(path) + "\" has an empty key");
    // A key that was missing was added as null by the round before; making it an object here lets
    // "a.b.c=1" build the whole path in an empty document.
    if (at->is_null()) *at = json::object();
    // A plain value in the way is not overwritten: with "a" at 3, "a.b=1" has `from` at 2, and the
    // error names the first 1 character, "a".
    if (!at->is_object()) {
      return base::Error::New("\"" + std::string(path.substr(0, from ? from - 1 : 0)) +
                              "\" is not an object");
    }
    // The key the configuration reader would take: an exact match first, then any spelling.
    const std::optional<std::string> picked = json_decode::PickKey(*at, key);
    // A reference into the document, so that both the assignment and the next round work in place.
    json& next = (*at)[picked ? *picked : std::string(key)];
    if (dot == std::string_view::npos) {
      next = std::move(value);
      return {};
    }
    at = &next;
    from = dot + 1;
  }
}

std::string TimeText(Time t) {
  // By the calendar, not time_t: a 32-bit time_t ends in 2038.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date{day};
  // `day` is rounded down, so `t - day` is not negative even before 1970 and no field prints a
  // minus sign. Anything finer than a microsecond is cut off.
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::microseconds>(t - day)};
  char buf[64];
  // The zero padding keeps the fraction's value: 250 microseconds must print as .000250.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return buf;
}

}  // namespace replay
