#pragma once

// A real Mosquitto broker for integration tests: a free loopback port, a private temp
// directory with its configuration and log, started as a child process and stopped by its PID.
// Restartable on the same port. The broker logs everything (connections, subscriptions,
// disconnections) to a file that tests can wait on.
//
//   testsupport::Mosquitto broker;                     // anonymous clients allowed
//   testsupport::Mosquitto secured(Mosquitto::Users{{"user", "pw"}});  // only these users
//   broker.uri()                                       // "tcp://127.0.0.1:PORT"
//   broker.WaitForLog("Client ak disconnected")

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

class Mosquitto {
 public:
  using Users = std::vector<std::pair<std::string, std::string>>;

  /// Starts a broker at once. With `users`, anonymous clients are refused and only these
  /// user name / password pairs are let in.
  explicit Mosquitto(Users users = {}) : port_(FreeLoopbackPort()) {
    std::ofstream conf(dir_.path() / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "set_tcp_nodelay true\n"
         // Mosquitto drops QoS 1 messages for a client more than 1000 behind (its default); a
         // hub's broker holds a whole burst of alarms while the service catches up.
         << "max_queued_messages 20000\n"
         << "persistence false\n"
         << "log_dest file " << (dir_.path() / "mosquitto.log").string() << "\n"
         << "log_type all\n"
         << "connection_messages true\n";
    // As root the broker would switch to its own user, which cannot read this directory.
    if (::geteuid() == 0) conf << "user root\n";
    if (users.empty()) {
      conf << "allow_anonymous true\n";
    } else {
      const std::string pwfile = (dir_.path() / "passwords").string();
      bool first = true;
      for (const auto& [user, password] : users) {
        std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
        if (first) argv.push_back("-c");
        argv.insert(argv.end(), {pwfile, user, password});
        if (RunProgram(argv) != 0) throw std::runtime_error("mosquitto_passwd failed");
        first = false;
      }
      conf << "allow_anonymous false\n"
           << "password_file " << pwfile << "\n";
    }
    conf.close();
    Start();
  }

  ~Mosquitto() { Stop(); }

  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int port() const { return port_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return child_.running(); }

  /// Starts the broker and waits until it accepts connections.
  void Start() {
    if (child_.running()) return;
    ChildProcess::Options options;
    options.argv = {"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()};
    // Its own complaints (running as root, for one) go beside the log, not into test output.
    options.stdout_path = options.stderr_path = (dir_.path() / "stderr.log").string();
    child_.Start(options);
    ++starts_;
    if (!child_.WaitUntil([&] { return CountLog("running") >= starts_; }, std::chrono::seconds(10),
                          std::chrono::milliseconds(5))) {
      child_.Stop();
      throw std::runtime_error("mosquitto did not come up");
    }
  }

  /// Stops the broker by its PID and reaps it.
  void Stop() {
    paused_ = false;
    child_.Stop();
  }

  /// Freezes the broker: connections stay open but nothing is answered.
  void Pause() {
    if (!paused_ && child_.Signal(SIGSTOP)) paused_ = true;
  }
  void Resume() {
    if (paused_ && child_.Signal(SIGCONT)) paused_ = false;
  }

  /// The whole broker log so far.
  std::string Log() const {
    std::ifstream in(dir_.path() / "mosquitto.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  /// How many times `needle` occurs in the log.
  int CountLog(std::string_view needle) const {
    const std::string log = Log();
    int n = 0;
    for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }

  /// Waits until `needle` occurs at least `count` times in the log.
  bool WaitForLog(std::string_view needle, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (CountLog(needle) >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  const int port_;
  TempDir dir_{"ak-mosquitto"};
  ChildProcess child_;
  bool paused_ = false;
  int starts_ = 0;
};

}  // namespace testsupport
