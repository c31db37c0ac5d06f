// End-to-end bus benchmark on a private Mosquitto broker on loopback.
//
// A driver process publishes device reports and waits for them to come back on another topic.
// In between sits a relay in a process of its own, as the service would be:
//   plain - a bare Paho client that republishes every payload as it arrived;
//   kora  - the service's bus client: transport, decoding, receive loop, subscriber queue, and
//           a reader that publishes the envelope again through KoraClient::Publish.
// Both are measured in the same run: the round trip of one message at a time (median, p99)
// and the throughput with 64 messages in flight (kept under the transport's queue of 100 so
// nothing is dropped). The kora/plain ratio of throughputs and the added median round trip
// are the figures of interest. A first plain round trip without TCP_NODELAY on the clients
// shows what the option is worth. The kora relay logs at warning level only, so the bus path
// is measured rather than the log file.
//
//   bus_bench [messages]   (per throughput run, default 20000; round trips use 2000)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "base/chan.hpp"
#include "kora/kora_client.hpp"
#include "korakit/mqtt/mqtt_transport.hpp"
#include "logging/logger.hpp"
#include "support/bus_owner.hpp"
#include "support/mosquitto_fixture.hpp"
#include "support/null_sink.hpp"
#include "tcp_nodelay.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

// Each relay listens on its own topic, so both stay up and the rounds can alternate.
const std::string kPlainInTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:3_1";
const std::string kKoraInTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:3_2";
const std::string kOutTopic = "pt:j1/mt:evt/rt:app/rn:bench/ad:1";
constexpr int kWindow = 64;
constexpr int kRoundTrips = 2000;

// ---- relays (child processes) -------------------------------------------------------------

int RunPlainRelay(const std::string& uri, const std::string& in_topic, bool nodelay) {
  mqtt::async_client client(uri, "relay-plain", static_cast<mqtt::iclient_persistence*>(nullptr));
  client.set_message_callback([&client](mqtt::const_message_ptr m) {
    client.publish(kOutTopic, m->get_payload().data(), m->get_payload().size(), 1, false);
  });
  mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_clean_session(true);
  client.connect(opts)->wait();
  if (nodelay) bench::SetTcpNoDelayToBroker(uri);
  client.subscribe(in_topic, 1)->wait();
  for (;;) ::pause();
}

int RunKoraRelay(const std::string& uri) {
  testsupport::SilenceLogs(logging::Level::kWarning);
  config::AppConfig cfg;
  cfg.HubMQTT.ServerURI = uri;
  cfg.HubMQTT.ClientID = "relay-kora";
  cfg.HubMQTT.CleanSession = true;
  cfg.Subscriptions = {kKoraInTopic};
  // Published from a thread of its own, as the service publishes from its routing loop.
  base::Chan<kora::ExtendedKoraMsg> queue(16);
  const base::Event never;
  testsupport::BusOwner owner;
  kora::KoraClientOptions options;
  options.transport.on_incoming = owner.Waker();
  auto client = kora::NewKoraClient(
      cfg, [&](kora::ExtendedKoraMsg msg) { queue.send(std::move(msg), never); },
      std::move(options));
  if (!client) return 1;
  owner.Run([c = client.get()](std::size_t n) { return c->DeliverPending(n); });
  const korakit::PublishTopic out(kOutTopic);
  while (auto msg = queue.recv()) client->Publish(msg->Message, out);
  return 0;
}

// ---- driver ------------------------------------------------------------------------------

// The relays are this binary again, in a mode of their own.
void SpawnRelay(testsupport::ChildProcess& relay, const char* self,
                const std::vector<std::string>& args) {
  testsupport::ChildProcess::Options options;
  options.program = "/proc/self/exe";
  options.argv = {self};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  relay.Start(options);
}

class Driver {
 public:
  explicit Driver(const std::string& uri)
      : client_(uri, "driver", static_cast<mqtt::iclient_persistence*>(nullptr)) {
    client_.set_message_callback([this](mqtt::const_message_ptr) {
      const auto now = Clock::now();
      arrivals_.try_send(now);
      last_arrival_ = now.time_since_epoch().count();
      if (++arrived_ == expected_.load()) all_in_.try_send(1);
      window_.release();
    });
    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
    client_.subscribe(kOutTopic, 1)->wait();
    payload_ = korakit::NewMessage("evt.sensor.report", "sensor_temp", "float", 21.5,
                                   korakit::Props{{"unit", "C"}}, std::nullopt)
                   .SerializeToJson()
                   .value();
  }

  std::size_t PayloadSize() const { return payload_.size(); }

  void Send() { client_.publish(topic_, payload_.data(), payload_.size(), 1, false); }

  /// Where the following sends go: the input topic of one relay.
  void Target(const std::string& topic) { topic_ = topic; }

  // Sends until the relay answers, then drains stray answers.
  bool WaitForRelay() {
    for (int i = 0; i < 100; ++i) {
      Send();
      if (arrivals_.recv_for(std::chrono::milliseconds(200))) {
        while (arrivals_.recv_for(std::chrono::milliseconds(300))) {
        }
        return true;
      }
    }
    return false;
  }

  // Round trips of one message at a time, in microseconds, sorted.
  std::vector<double> RoundTrips(int n) {
    Reset();
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      Send();
      auto back = arrivals_.recv_for(std::chrono::seconds(5));
      if (!back) break;
      out.push_back(duration<double, std::micro>(*back - t0).count());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Messages per second with kWindow messages in flight.
  double Throughput(int n) {
    Reset();
    expected_ = n;
    std::thread drain([this] {
      while (arrivals_.recv_for(std::chrono::milliseconds(500))) {
      }
    });
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      window_.acquire();
      Send();
    }
    const bool ok = all_in_.recv_for(std::chrono::seconds(60)).has_value();
    drain.join();
    if (!ok) return 0;
    const Clock::time_point last{Clock::duration{last_arrival_.load()}};
    return n / duration<double>(last - t0).count();
  }

 private:
  void Reset() {
    while (arrivals_.try_recv()) {
    }
    while (window_.try_acquire()) {
    }
    window_.release(kWindow);
    while (all_in_.try_recv()) {
    }
    arrived_ = 0;
    expected_ = -1;
  }

  mqtt::async_client client_;
  std::string topic_ = kPlainInTopic;
  std::string payload_;
  base::Chan<Clock::time_point> arrivals_{100000};
  std::counting_semaphore<100000> window_{0};
  std::atomic<int> arrived_{0};
  std::atomic<int> expected_{-1};
  std::atomic<Clock::rep> last_arrival_{0};
  base::Chan<int> all_in_{1};
};

double Pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  std::size_t trips = 0;
  double msgs_per_s = 0;
};

Figures Measure(Driver& d, int messages, bool throughput = true, int trips = kRoundTrips) {
  Figures f;
  auto rt = d.RoundTrips(trips);
  f.trips = rt.size();
  f.median_us = Pct(rt, 0.5);
  f.p99_us = Pct(rt, 0.99);
  if (throughput) f.msgs_per_s = d.Throughput(messages);
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Pct(v, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--relay-plain") == 0) {
    return RunPlainRelay(argv[2], argv[3], argc < 5 || std::strcmp(argv[4], "--no-nodelay") != 0);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--relay-kora") == 0) return RunKoraRelay(argv[2]);
  const int messages = argc >= 2 ? std::max(1000, std::atoi(argv[1])) : 20000;
  constexpr int kRounds = 3;

  testsupport::SilenceLogs(logging::Level::kWarning);
  testsupport::Mosquitto broker;
  const std::string uri = broker.uri();
  Driver driver(uri);

  // Without TCP_NODELAY on either client socket (the broker has it).
  testsupport::ChildProcess relay;
  SpawnRelay(relay, argv[0], {"--relay-plain", uri, kPlainInTopic, "--no-nodelay"});
  if (!driver.WaitForRelay()) return 1;
  const Figures nagle = Measure(driver, messages, false, 50);
  relay.Stop();

  bench::SetTcpNoDelayToBroker(uri);
  testsupport::ChildProcess plain_relay;
  testsupport::ChildProcess kora_relay;
  SpawnRelay(plain_relay, argv[0], {"--relay-plain", uri, kPlainInTopic});
  SpawnRelay(kora_relay, argv[0], {"--relay-kora", uri});
  driver.Target(kPlainInTopic);
  if (!driver.WaitForRelay()) return 1;
  driver.Target(kKoraInTopic);
  if (!driver.WaitForRelay()) return 1;

  // Rounds alternate between the relays so that load from elsewhere on the machine falls on
  // both alike; the figures are medians over the rounds.
  std::vector<double> plain_med, kora_med, plain_p99, kora_p99, plain_tp, kora_tp, ratios;
  for (int r = 0; r < kRounds; ++r) {
    driver.Target(kPlainInTopic);
    const Figures plain = Measure(driver, messages);
    driver.Target(kKoraInTopic);
    const Figures kora = Measure(driver, messages);
    plain_med.push_back(plain.median_us);
    kora_med.push_back(kora.median_us);
    plain_p99.push_back(plain.p99_us);
    kora_p99.push_back(kora.p99_us);
    plain_tp.push_back(plain.msgs_per_s);
    kora_tp.push_back(kora.msgs_per_s);
    ratios.push_back(plain.msgs_per_s > 0 ? kora.msgs_per_s / plain.msgs_per_s : 0);
    std::printf("round %d: plain %.0f msgs/s median %.1f us, kora %.0f msgs/s median %.1f us\n",
                r + 1, plain.msgs_per_s, plain.median_us, kora.msgs_per_s, kora.median_us);
  }
  plain_relay.Stop();
  kora_relay.Stop();

  std::printf("bus_bench: %d messages per round, %d rounds, window %d, %zu-byte envelope\n",
              messages, kRounds, kWindow, driver.PayloadSize());
  std::printf("%-28s %10s %10s %12s\n", "path", "median us", "p99 us", "msgs/s");
  std::printf("%-28s %10.1f %10.1f %12s\n", "plain relay, no TCP_NODELAY", nagle.median_us,
              nagle.p99_us, "-");
  std::printf("%-28s %10.1f %10.1f %12.0f\n", "plain relay", Median(plain_med), Median(plain_p99),
              Median(plain_tp));
  std::printf("%-28s %10.1f %10.1f %12.0f\n", "kora client relay", Median(kora_med),
              Median(kora_p99), Median(kora_tp));
  const double added_ms = (Median(kora_med) - Median(plain_med)) / 1000.0;
  std::printf("throughput ratio kora/plain: %.2f (median of rounds; target >= 0.8)\n",
              Median(ratios));
  std::printf("added median round trip: %.3f ms (target < 0.5 ms)\n", added_ms);
  return 0;
}
