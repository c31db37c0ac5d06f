#pragma once

// A program a test starts beside itself (a broker, a database, the simulator, the service),
// known by its PID from start to end: started with fork/exec, waited for with a bounded poll,
// ended by that PID alone (SIGTERM, SIGKILL when it does not end in time) and reaped.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

/// How a reaped process ended, as a shell reports it: its exit status, or 128 + the signal
/// that ended it.
inline int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

/// One child process. Start it once, then stop it (or let the destructor do that); it may be
/// started again after it ended. Not thread-safe: one owner drives it.
class ChildProcess {
 public:
  struct Options {
    /// The program and its arguments; a program name without '/' is looked up in PATH.
    std::vector<std::string> argv;
    /// The file executed, when it is not argv[0] (a program re-running itself names
    /// /proc/self/exe here and keeps its own argv[0]).
    std::string program;
    /// Files the child's standard output and error go to (empty: inherited). Both may name
    /// the same file. Appended to unless `truncate`.
    std::string stdout_path;
    std::string stderr_path;
    bool truncate = false;
    /// Descriptors the child gets as its standard input and output (a pipe's ends); -1: none.
    /// They take precedence over the paths above.
    int stdin_fd = -1;
    int stdout_fd = -1;
    /// Variables set (or replaced) in the child's environment.
    std::vector<std::pair<std::string, std::string>> env;
    /// Kills the child when the thread that started it ends, so that a crashed test binary
    /// leaves no server behind. Only for children started from a thread that outlives them.
    bool die_with_parent = false;
  };

  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Forks and executes the program; throws when it cannot fork. A program that cannot be
  /// executed ends at once with status 127, which the caller sees as an early exit.
  void Start(const Options& options) {
    if (pid_ > 0) throw std::logic_error("child process already running");
    // Everything the child needs is made before the fork: after it, only calls that are safe
    // in a copy of a multi-threaded process.
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : options.env) {
        replaced = replaced || entry.rfind(name + "=", 0) == 0;
      }
      if (!replaced) env_text.push_back(entry);
    }
    for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.truncate ? O_TRUNC : O_APPEND);
    const pid_t parent = ::getpid();
    const char* program = options.program.empty() ? argv[0] : options.program.c_str();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
      if (options.die_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
      }
      if (options.stdin_fd >= 0) ::dup2(options.stdin_fd, STDIN_FILENO);
      if (options.stdout_fd >= 0) {
        ::dup2(options.stdout_fd, STDOUT_FILENO);
      } else if (!options.stdout_path.empty()) {
        const int fd = ::open(options.stdout_path.c_str(), flags, 0644);
        if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
      }
      if (!options.stderr_path.empty()) {
        if (options.stdout_fd < 0 && options.stderr_path == options.stdout_path) {
          ::dup2(STDOUT_FILENO, STDERR_FILENO);
        } else {
          const int fd = ::open(options.stderr_path.c_str(), flags, 0644);
          if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        }
      }
      ::execvpe(program, argv.data(), envp.data());
      ::_exit(127);
    }
    pid_ = pid;
    status_.reset();
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  /// The wait status of the run that ended last, if one did.
  std::optional<int> status() const { return status_; }

  bool Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  /// Reaps the child if it has ended; true when it is gone.
  bool Ended() {
    if (pid_ <= 0) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      status_ = r == pid_ ? std::optional<int>(st) : std::nullopt;
      pid_ = -1;
      return true;
    }
    return false;
  }

  /// Waits up to `limit` for the child to end on its own; its wait status when it did.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (Ended()) return status_;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  /// Polls `ready` every `poll` for at most `timeout`; false at the timeout or as soon as the
  /// child has ended (then `running()` is false and `status()` tells how it ended).
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Ended()) return false;
      if (ready()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(poll);
    }
  }

  /// Ends the child: SIGTERM, SIGKILL when it has not ended within `grace`, then reaps it. A
  /// stopped (SIGSTOP) child is continued so that it can act on the SIGTERM. Its wait status;
  /// nothing when no child was running.
  std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);
    if (auto st = WaitExit(grace)) return st;
    return Kill();
  }

  /// Waits, without bound, for the child to end on its own; its wait status. For programs that
  /// are meant to run to completion.
  std::optional<int> Wait() {
    if (pid_ <= 0) return std::nullopt;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? std::optional<int>(st) : std::nullopt;
    pid_ = -1;
    return status_;
  }

  /// Ends the child at once (SIGKILL) and reaps it; its wait status.
  std::optional<int> Kill() {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGKILL);
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, 0);
    status_ = r == pid_ ? std::optional<int>(st) : std::nullopt;
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Runs a program to completion; its exit status, or -1 when it could not be run or was
/// killed by a signal.
inline int RunProgram(const std::vector<std::string>& argv) {
  ChildProcess child;
  ChildProcess::Options options;
  options.argv = argv;
  child.Start(options);
  const std::optional<int> st = child.Wait();
  return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

}  // namespace testsupport
