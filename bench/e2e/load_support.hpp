#pragma once

// Pieces of the end-to-end drivers (the load driver, the cost benchmark) that do not depend on
// what is measured: the service's topics and configuration, the generated 200-device fixture
// hub, the figures a process shows in /proc, a paced QoS 1 publisher, a receiver that counts
// what comes back per topic, a keep-alive HTTP connection to influxd and the plain relay that
// every bus figure is compared with.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/chan.hpp"
#include "tcp_nodelay.hpp"

namespace loadbench {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// ---- the service's topics and configuration ---------------------------------------------------

inline const std::string kCloudBridgeTopic = "pt:j1/mt:evt/rt:app/rn:cloud_bridge/ad:1";
inline const std::string kAppResponseTopic = "pt:j1/mt:rsp/rt:app/rn:slate_kite/ad:1";
inline const std::string kAppCommandTopic = "pt:j1/mt:cmd/rt:app/rn:amber_kite/ad:1";
// The relay listens outside the service's subscriptions, on topics of the same length.
inline const std::string kRelayInPrefix = "pt:j1/mt:evt/rt:ref/";
inline const std::string kRelayOutTopic = "pt:j1/mt:evt/rt:app/rn:bench/ad:1";

/// The service's configuration for a private stack.
inline std::string ServiceConfig(const std::string& broker_uri, const std::string& hub_core,
                                 const std::string& influx_addr, const std::string& client_id) {
  // The level a hub runs at: lines per report and errors, no per-message debug lines.
  return R"({
  "logLevelString": "info",
  "CloudBridgeTopic": ")" +
         kCloudBridgeTopic + R"(",
  "AppResponseTopic": ")" +
         kAppResponseTopic + R"(",
  "HubMQTT": {"serverURI": ")" +
         broker_uri + R"(", "clientID": ")" + client_id + R"(",
              "cleanSession": true, "subQos": "1", "pubQos": "1"},
  "MQTTSub": ["pt:j1/mt:evt/rt:dev/+/+/+/+", ")" +
         kAppCommandTopic + R"("],
  "TesselEndpoint": ")" +
         hub_core + R"(",
  "InfluxDb": {"DbAddr": ")" +
         influx_addr + R"(", "DbName": "timeline", "DbUser": "", "DbPass": ""},
  "TemperatureThreshold": {"High": 30, "Low": 10, "CriticalHigh": 40, "CriticalLow": 5,
                           "Hysteresis": 0.5}
}
)";
}

// ---- the fixture hub ------------------------------------------------------------------------

/// Device kinds of the generated hub, 50 of each, in this order of identifiers.
enum class Kind { kSmoke = 0, kContact = 1, kTemperature = 2, kMotion = 3 };
inline constexpr int kPerKind = 50;
inline constexpr int kDevices = 4 * kPerKind;

/// The bus topic a device of the generated hub publishes on (index 0..49 within its kind).
inline std::string DeviceTopic(Kind kind, int index) {
  switch (kind) {
    case Kind::kSmoke:
      return "pt:j1/mt:evt/rt:dev/rn:zwave/ad:1/sv:alarm_fire/ad:" + std::to_string(100 + index) +
             "_0";
    case Kind::kContact:
      return "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_contact/ad:" +
             std::to_string(200 + index) + "_1";
    case Kind::kTemperature:
      return "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:" + std::to_string(300 + index) +
             "_1";
    case Kind::kMotion:
      return "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_presence/ad:" +
             std::to_string(400 + index) + "_1";
  }
  return {};
}

/// A hub in house mode "home" with 2 areas, 20 rooms, 200 devices (smoke, contact,
/// temperature, motion), a thing per device and a few shortcuts, as the hub core serves it.
inline Json GenerateHub() {
  Json hub;
  hub["house"] = {{"learning", nullptr}, {"mode", "home"}, {"time", "2026-12-01T10:00:00Z"}};
  hub["area"] = Json::array(
      {{{"id", 1}, {"name", "Ground floor"}, {"type", "residential"}, {"props", Json::object()}},
       {{"id", 2}, {"name", "First floor"}, {"type", "residential"}, {"props", Json::object()}}});
  hub["room"] = Json::array();
  for (int r = 1; r <= 20; ++r) {
    hub["room"].push_back({{"id", r},
                           {"alias", "room" + std::to_string(r)},
                           {"client", {{"name", "Room " + std::to_string(r)}}},
                           {"type", "room"},
                           {"area", r <= 10 ? 1 : 2},
                           {"outside", false},
                           {"param", {{"heating", Json::object()}}}});
  }
  hub["device"] = Json::array();
  hub["thing"] = Json::array();
  struct Shape {
    const char* name;
    const char* adapter;
    int base;
    const char* group;
    const char* service;
    const char* intf;
    const char* type;
    const char* subtype;
  };
  const Shape shapes[] = {
      {"Smoke", "zwave", 100, "ch_0", "alarm_fire", "evt.alarm.report", "sensor", "smoke"},
      {"Door", "zigbee", 200, "ch_1", "sensor_contact", "evt.open.report", "sensor", "contact"},
      {"Thermometer", "zigbee", 300, "ch_1", "sensor_temp", "evt.sensor.report", "sensor",
       "temperature"},
      {"Motion", "zigbee", 400, "ch_1", "sensor_presence", "evt.presence.report", "sensor",
       "presence"},
  };
  int id = 0;
  for (int k = 0; k < 4; ++k) {
    const Shape& s = shapes[k];
    for (int i = 0; i < kPerKind; ++i) {
      ++id;
      const std::string addr = std::to_string(s.base + i);
      const std::string suffix = std::string(s.group).substr(2);  // "_0" / "_1"
      const std::string base_topic =
          std::string("/rt:dev/rn:") + s.adapter + "/ad:1/sv:" + s.service + "/ad:" + addr + suffix;
      Json services;
      services[s.service] = {{"addr", base_topic},
                             {"enabled", true},
                             {"intf", Json::array({s.intf})},
                             {"props", Json::object()}};
      services["battery"] = {
          {"addr", std::string("/rt:dev/rn:") + s.adapter + "/ad:1/sv:battery/ad:" + addr + suffix},
          {"enabled", true},
          {"intf", Json::array({"evt.lvl.report"})},
          {"props", Json::object()}};
      const int room = (id - 1) % 20 + 1;
      const std::string name = std::string(s.name) + " " + std::to_string(i + 1);
      hub["device"].push_back(
          {{"id", id},
           {"client", {{"name", name}}},
           {"functionality", "safety"},
           {"kora", {{"adapter", s.adapter}, {"address", addr}, {"group", s.group}}},
           {"lrn", false},
           {"model", std::string(s.subtype) + "-model"},
           {"param", Json::object()},
           {"problem", false},
           {"room", room},
           {"type", {{"type", s.type}, {"subtype", s.subtype}}},
           {"services", services}});
      hub["thing"].push_back({{"id", id},
                              {"addr", addr},
                              {"name", name},
                              {"devices", Json::array({id})},
                              {"props", Json::object()},
                              {"room", room},
                              {"added_at", "2026-11-01T09:00:00Z"},
                              {"kora", {{"adapter_service", s.adapter}, {"address", addr}}}});
    }
  }
  hub["shortcut"] = Json::array({{{"id", 1}, {"client", {{"name", "Good night"}}}},
                                 {{"id", 2}, {"client", {{"name", "Leaving home"}}}}});
  return hub;
}

// ---- bus payloads ---------------------------------------------------------------------------

inline std::string Envelope(const std::string& serv, const std::string& type,
                            const std::string& val_t, const Json& val, const Json& props, int uid) {
  Json m = {{"serv", serv},
            {"type", type},
            {"val_t", val_t},
            {"val", val},
            {"props", props},
            {"tags", Json::array()},
            {"ctime", "2026-12-15T10:00:00Z"},
            {"uid", "load-" + std::to_string(uid)}};
  return m.dump();
}

struct Publication {
  std::string topic;
  std::string payload;
};

/// A smoke alarm of device `index` (0..49): detected or cleared.
inline Publication SmokeAlarm(int index, bool detected, int uid) {
  return {DeviceTopic(Kind::kSmoke, index),
          Envelope("alarm_fire", "evt.alarm.report", "str_map",
                   {{"event", "smoke"}, {"status", detected ? "activ" : "deactiv"}}, Json::object(),
                   uid)};
}

/// A door contact report, which house mode "home" drops on purpose.
inline Publication ContactReport(int index, bool open, int uid) {
  return {DeviceTopic(Kind::kContact, index),
          Envelope("sensor_contact", "evt.open.report", "bool", open, Json::object(), uid)};
}

inline Publication MotionReport(int index, bool present, int uid) {
  return {DeviceTopic(Kind::kMotion, index),
          Envelope("sensor_presence", "evt.presence.report", "bool", present, Json::object(), uid)};
}

/// A temperature inside every configured band: analysed, never reported.
inline Publication TemperatureReport(int index, double celsius, int uid) {
  return {DeviceTopic(Kind::kTemperature, index),
          Envelope("sensor_temp", "evt.sensor.report", "float", celsius, {{"unit", "C"}}, uid)};
}

/// Smoke detectors 0..39 take the alarm floods; 48 is the drop path's marker, 49 the latency
/// probe, so that each keeps its own alternation of states.
inline constexpr int kFloodAlarms = 40;
inline constexpr int kMarkerAlarm = 48;
inline constexpr int kProbeAlarm = 49;

/// Smoke alarms that each become a report: every device alternates detected and cleared, so
/// repeat suppression never holds one back. A cycle of 80; repeat it for more.
inline std::vector<Publication> AlarmCycle() {
  std::vector<Publication> out;
  for (int k = 0; k < 2 * kFloodAlarms; ++k) {
    out.push_back(SmokeAlarm(k % kFloodAlarms, (k / kFloodAlarms) % 2 == 0, k));
  }
  return out;
}

/// The same messages on the plain relay's input topics.
inline std::vector<Publication> ForRelay(std::vector<Publication> cycle) {
  for (auto& p : cycle) p.topic = kRelayInPrefix + p.topic.substr(p.topic.find("rt:dev/") + 7);
  return cycle;
}

// ---- /proc figures ----------------------------------------------------------------------------

struct ProcFigures {
  long vm_rss_kb = 0;
  long rss_anon_kb = 0;
  long rss_file_kb = 0;  // shared-library and binary pages
  // Pages no other process maps (Private_Clean + Private_Dirty of smaps_rollup): what the hub
  // gets back when the service ends, unlike VmRSS, which counts shared libraries in full.
  long uss_kb = 0;
  int threads = 0;
  int fds = 0;
};

inline int CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

inline ProcFigures ReadProc(pid_t pid) {
  ProcFigures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.vm_rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) f.rss_anon_kb = std::atol(line.c_str() + 8);
    if (line.rfind("RssFile:", 0) == 0) f.rss_file_kb = std::atol(line.c_str() + 8);
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  while (std::getline(rollup, line)) {
    if (line.rfind("Private_Clean:", 0) == 0) f.uss_kb += std::atol(line.c_str() + 14);
    if (line.rfind("Private_Dirty:", 0) == 0) f.uss_kb += std::atol(line.c_str() + 14);
  }
  f.threads = CountEntries("/proc/" + std::to_string(pid) + "/task");
  f.fds = CountEntries("/proc/" + std::to_string(pid) + "/fd");
  return f;
}

/// CPU time a process has spent so far, all its threads, user and system (utime + stime of
/// /proc/PID/stat, which count in clock ticks), in microseconds; -1 when it is gone.
inline double CpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the command name: state is field 3, utime field 14, stime field 15.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) rest >> field;
  unsigned long long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// A descendant of this process whose command name is `comm` (the service may run under a
/// wrapper); -1 when there is none.
inline pid_t FindDescendant(const std::string& comm) {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> named;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
    if (stat.substr(open + 1, close - open - 1) == comm) named.push_back(pid);
  }
  ::closedir(d);
  for (pid_t pid : named) {
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == ::getpid()) return pid;
    }
  }
  return -1;
}

// ---- MQTT -------------------------------------------------------------------------------------

/// Room for every publication of a flood: the library's default of 100 queued publications
/// throws in the middle of one.
inline mqtt::create_options CreateOptions() {
  mqtt::create_options opts(MQTTVERSION_3_1_1);
  opts.set_max_buffered_messages(1'000'000);
  return opts;
}

inline void ConnectPlain(mqtt::async_client& client) {
  mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_clean_session(true);
  opts.set_max_inflight(4096);
  client.connect(opts)->wait();
}

/// Publishes at QoS 1 with at most `window` publications waiting for the broker's
/// acknowledgement, optionally paced to a rate.
class Publisher {
 public:
  Publisher(const std::string& uri, const std::string& id)
      : client_(uri, id, CreateOptions(), static_cast<mqtt::iclient_persistence*>(nullptr)) {
    ConnectPlain(client_);
  }
  ~Publisher() {
    try {
      Flush();
      client_.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
  }

  void Publish(const Publication& p, std::size_t window = 256) {
    while (inflight_.size() >= window) {
      inflight_.front()->wait();
      inflight_.pop_front();
    }
    inflight_.push_back(client_.publish(p.topic, p.payload.data(), p.payload.size(), 1, false));
  }

  /// Waits for every acknowledgement.
  void Flush() {
    for (auto& t : inflight_) t->wait();
    inflight_.clear();
  }

  /// Publishes `n` messages from `cycle` (repeated) at `rate` per second (0: as fast as the
  /// window lets); with `topic` they all go there instead. Returns the seconds it took.
  /// With `arrived`, at most `window` messages are between this publisher and their arrival
  /// at the far end (`arrived()` counts them from 0), as a relay that keeps no queue needs.
  double Offer(const std::vector<Publication>& cycle, std::size_t n, double rate,
               std::size_t window = 256, const std::string& topic = "",
               const std::function<std::uint64_t()>& arrived = nullptr) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      if (arrived) {
        while (i >= window && i - window >= arrived()) std::this_thread::yield();
      }
      if (rate > 0) {
        const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(i) / rate));
        if (Clock::now() < due) std::this_thread::sleep_until(due);
      }
      const Publication& p = cycle[i % cycle.size()];
      if (topic.empty()) {
        Publish(p, window);
      } else {
        Publish({topic, p.payload}, window);
      }
    }
    Flush();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  mqtt::async_client client_;
  std::deque<mqtt::delivery_token_ptr> inflight_;
};

/// Counts what arrives per subscribed topic; keeps arrival times on a queue for waits on one
/// message at a time.
class Receiver {
 public:
  struct Arrival {
    std::string topic;
    Clock::time_point at;
    std::string payload;
  };

  Receiver(const std::string& uri, const std::string& id, const std::vector<std::string>& topics)
      : client_(uri, id, CreateOptions(), static_cast<mqtt::iclient_persistence*>(nullptr)) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      const auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        auto& c = counts_[m->get_topic()];
        ++c.count;
        c.last = now;
      }
      if (keep_.load()) arrivals_.try_send(Arrival{m->get_topic(), now, m->get_payload_str()});
    });
    ConnectPlain(client_);
    for (const auto& t : topics) client_.subscribe(t, 1)->wait();
  }

  std::uint64_t Count(const std::string& topic) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(topic);
    return it == counts_.end() ? 0 : it->second.count;
  }
  Clock::time_point Last(const std::string& topic) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(topic);
    return it == counts_.end() ? Clock::time_point{} : it->second.last;
  }

  /// Whether arrivals are queued for `Next` (off during floods).
  void Keep(bool on) {
    keep_ = on;
    while (arrivals_.try_recv()) {
    }
  }
  std::optional<Arrival> Next(std::chrono::milliseconds limit) { return arrivals_.recv_for(limit); }

  /// Waits until `topic` has seen `n` messages in all, or nothing arrived on it for `quiet`.
  bool WaitCount(const std::string& topic, std::uint64_t n, std::chrono::milliseconds quiet) {
    auto last_change = Clock::now();
    std::uint64_t seen = Count(topic);
    while (seen < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::uint64_t now_seen = Count(topic);
      if (now_seen != seen) {
        seen = now_seen;
        last_change = Clock::now();
      } else if (Clock::now() - last_change > quiet) {
        return false;
      }
    }
    return true;
  }

  mqtt::async_client& client() { return client_; }

 private:
  struct Counter {
    std::uint64_t count = 0;
    Clock::time_point last;
  };
  mqtt::async_client client_;
  mutable std::mutex mu_;
  std::map<std::string, Counter> counts_;
  std::atomic<bool> keep_{false};
  base::Chan<Arrival> arrivals_{100000};
};

// ---- the plain relay -------------------------------------------------------------------------

/// The reference for every bus figure: a bare Paho client that publishes each message it gets
/// on its input topics to one output topic, QoS 1 both ways. Runs until it is killed (a driver
/// runs it in a child process of its own).
[[noreturn]] inline void RunPlainRelay(const std::string& uri) {
  mqtt::async_client client(uri, "relay-plain", CreateOptions(),
                            static_cast<mqtt::iclient_persistence*>(nullptr));
  client.set_message_callback([&client](mqtt::const_message_ptr m) {
    client.publish(kRelayOutTopic, m->get_payload().data(), m->get_payload().size(), 1, false);
  });
  ConnectPlain(client);
  bench::SetTcpNoDelayToBroker(uri);
  client.subscribe(kRelayInPrefix + "#", 1)->wait();
  for (;;) ::pause();
}

// ---- InfluxDB over one kept connection ----------------------------------------------------------

class KeepAliveHttp {
 public:
  explicit KeepAliveHttp(int port) : stream_(ioc_) {
    stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                   static_cast<unsigned short>(port)));
    stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true));
  }

  /// The status and body of one request.
  std::pair<int, std::string> Post(const std::string& target, const std::string& body,
                                   const std::string& content_type = "") {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    return {res.result_int(), std::move(res.body())};
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

// ---- statistics -----------------------------------------------------------------------------

inline double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}
inline double Median(const std::vector<double>& v) { return Pct(v, 0.5); }

}  // namespace loadbench
