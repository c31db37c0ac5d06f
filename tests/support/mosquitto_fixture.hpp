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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

/// Runs a program to completion; its exit status, or -1 when it could not be started.
inline int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A port on 127.0.0.1 that nobody listens on right now.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Mosquitto {
 public:
  using Users = std::vector<std::pair<std::string, std::string>>;

  /// Starts a broker at once. With `users`, anonymous clients are refused and only these
  /// user name / password pairs are let in.
  explicit Mosquitto(Users users = {}) : port_(FreeLoopbackPort()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ak-mosquitto-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "set_tcp_nodelay true\n"
         // Mosquitto drops QoS 1 messages for a client more than 1000 behind (its default); a
         // hub's broker holds a whole burst of alarms while the service catches up.
         << "max_queued_messages 20000\n"
         << "persistence false\n"
         << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n"
         << "log_type all\n"
         << "connection_messages true\n";
    // As root the broker would switch to its own user, which cannot read this directory.
    if (::geteuid() == 0) conf << "user root\n";
    if (users.empty()) {
      conf << "allow_anonymous true\n";
    } else {
      const std::string pwfile = (dir_ / "passwords").string();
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

  ~Mosquitto() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int port() const { return port_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return pid_ > 0; }

  /// Starts the broker and waits until it accepts connections.
  void Start() {
    if (pid_ > 0) return;
    const std::string conf = (dir_ / "mosquitto.conf").string();
    std::vector<std::string> argv = {"mosquitto", "-c", conf};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Its own complaints (running as root, for one) go beside the log, not into test output.
    const std::string out = (dir_ / "stderr.log").string();
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start mosquitto");
    }
    ++starts_;
    if (!WaitForLog("running", starts_)) throw std::runtime_error("mosquitto did not come up");
  }

  /// Stops the broker (SIGTERM) and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    Resume();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  /// Freezes the broker: connections stay open but nothing is answered.
  void Pause() {
    if (pid_ > 0 && !paused_ && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
  }
  void Resume() {
    if (pid_ > 0 && paused_ && ::kill(pid_, SIGCONT) == 0) paused_ = false;
  }

  /// The whole broker log so far.
  std::string Log() const {
    std::ifstream in(dir_ / "mosquitto.log");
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
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool paused_ = false;
  int starts_ = 0;
};

}  // namespace testsupport
