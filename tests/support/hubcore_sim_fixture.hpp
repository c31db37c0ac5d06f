#pragma once

// The hub-core simulator (build/hubcore-sim) for integration tests: started as a child process
// on a free loopback port (or a given one), fed frames and control lines on its standard input,
// watched through the event lines on its standard output, stopped by its PID. Restartable on
// the same port. Link the CMake target `hubcore_sim_fixture`, which builds the simulator and
// defines HUBCORE_SIM_BIN and HUBCORE_SIM_DEFAULT_HUB.
//
//   testsupport::HubcoreSim sim;                  // the committed fixture hub
//   sim.endpoint()                                // "127.0.0.1:PORT", the "TesselEndpoint"
//   sim.Send(frame_json_text);                    // one frame to every connected client
//   sim.Control("!close 1001");                   // a control line, waited for
//   sim.WaitForConnections(1);
//   sim.WaitForReceived(1); sim.Received()[0]     // frames the clients sent
//   sim.Restart();                                // same port, clients must reconnect

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#ifndef HUBCORE_SIM_BIN
#error "link the hubcore_sim_fixture target, which defines HUBCORE_SIM_BIN"
#endif

namespace testsupport {

class HubcoreSim {
 public:
  struct Options {
    /// The fixture hub to serve; empty for the committed default.
    std::string hub_file;
    /// 0 picks a free port.
    int port = 0;
    /// Input lines played before standard input (--script).
    std::string script_file;
  };

  HubcoreSim() : HubcoreSim(Options{}) {}
  explicit HubcoreSim(Options options) : options_(std::move(options)), port_(options_.port) {
    Start();
  }

  ~HubcoreSim() { Stop(); }

  HubcoreSim(const HubcoreSim&) = delete;
  HubcoreSim& operator=(const HubcoreSim&) = delete;

  static std::string DefaultHubFile() { return HUBCORE_SIM_DEFAULT_HUB; }

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "ws://" + endpoint() + "/ws"; }
  bool running() const { return child_.running(); }
  pid_t pid() const { return child_.pid(); }

  /// Starts the simulator (on the port of the previous run, if there was one) and waits for
  /// its "listening" line.
  void Start() {
    if (child_.running()) return;
    ChildProcess::Options options;
    options.argv = {HUBCORE_SIM_BIN, "--port", std::to_string(port_), "--exit-on-eof"};
    if (!options_.hub_file.empty())
      options.argv.insert(options.argv.end(), {"--hub", options_.hub_file});
    if (!options_.script_file.empty()) {
      options.argv.insert(options.argv.end(), {"--script", options_.script_file});
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe failed");
    }
    options.stdin_fd = in[0];
    options.stdout_fd = out[1];
    options.stderr_path = (dir_.path() / "stderr.log").string();
    try {
      child_.Start(options);
    } catch (...) {
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    {
      std::lock_guard lock(m_);
      lines_.clear();
      eof_ = false;
    }
    reader_ = std::thread([this, fd = out[0]] { ReadLines(fd); });
    std::string first;
    if (!WaitForLine([&](const std::string& l) { return l.rfind("listening ", 0) == 0; }, &first)) {
      Stop();
      throw std::runtime_error("hubcore-sim did not come up: " + Stderr());
    }
    port_ = std::stoi(first.substr(first.rfind(':') + 1));
  }

  /// Stops the simulator (SIGTERM) and reaps it; its exit status, or -1 when it was not
  /// running or did not end normally.
  int Stop() {
    if (!child_.running()) return -1;
    const std::optional<int> status = child_.Stop();
    ::close(stdin_);
    stdin_ = -1;
    if (reader_.joinable()) reader_.join();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  /// Stop, then Start on the same port.
  void Restart() {
    Stop();
    Start();
  }

  /// Writes one input line (a frame or a control line).
  void Send(std::string_view line) {
    std::string data(line);
    data += '\n';
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(stdin_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("hubcore-sim input closed");
      off += static_cast<std::size_t>(n);
    }
  }

  /// Sends a control line ("!answer off") and waits until the simulator has carried it out;
  /// false when it refused the line or did not answer in time.
  bool Control(std::string_view line) {
    const std::size_t from = Lines().size();
    Send(line);
    std::string ack;
    const std::string ok = "ctl " + std::string(line);
    const std::string refused = "ctl-error " + std::string(line);
    return WaitForLine([&](const std::string& l) { return l == ok || l == refused; }, &ack,
                       std::chrono::seconds(10), from) &&
           ack == ok;
  }

  /// Every line the simulator wrote to its standard output since it was last started.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }

  /// The frames the clients sent, in order.
  std::vector<std::string> Received() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.rfind("recv ", 0) != 0) continue;
      const auto sp = l.find(' ', 5);
      out.push_back(sp == std::string::npos ? std::string() : l.substr(sp + 1));
    }
    return out;
  }

  /// Waits for an output line, from the `from`-th on, that `match` accepts; copies it to
  /// `found` when given.
  bool WaitForLine(const std::function<bool(const std::string&)>& match,
                   std::string* found = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   std::size_t from = 0) const {
    std::unique_lock lock(m_);
    std::size_t seen = from;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; seen < lines_.size(); ++seen) {
        if (match(lines_[seen])) {
          if (found) *found = lines_[seen];
          return true;
        }
      }
      if (eof_) return false;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size()) {
        return false;
      }
    }
  }

  /// Waits until `n` lines starting with `prefix` have been written since the last start.
  bool WaitForCount(std::string_view prefix, int n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    int count = 0;
    return WaitForLine(
        [&](const std::string& l) { return l.rfind(prefix, 0) == 0 && ++count >= n; }, nullptr,
        timeout);
  }

  /// Connections accepted since the last start.
  bool WaitForConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitForCount("connected ", n, timeout);
  }
  /// Frames received from clients since the last start.
  bool WaitForReceived(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitForCount("recv ", n, timeout);
  }

  /// What the simulator complained about on its standard error, over all runs.
  std::string Stderr() const {
    std::ifstream in(dir_.path() / "stderr.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void ReadLines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(m_);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(m_);
    eof_ = true;
    cv_.notify_all();
  }

  const Options options_;
  TempDir dir_{"ak-hubcore-sim"};
  int port_;
  ChildProcess child_;
  int stdin_ = -1;
  std::thread reader_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace testsupport
