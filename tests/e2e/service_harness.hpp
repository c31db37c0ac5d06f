#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

/// Runs the real amber-kite binary in a private mount namespace in which temp directories
/// stand in for its fixed paths (/var/lib/brevant, /var/log/brevant, /var/www/corvane).
/// Needs root, as the CI machines have. Ends the process it started, by its PID.
class Service {
 public:
  /// The binary the tests run: the one built beside them, or AK_SERVICE_BINARY when set (the
  /// ARM builds under emulation run the same tests against the native stack that way).
  static std::string DefaultBinary() {
    const char* other = std::getenv("AK_SERVICE_BINARY");
    return other != nullptr && *other != '\0' ? other : AK_BINARY;
  }

  /// `binary`: the service binary to run; the test-only fast-clock build is the other choice.
  explicit Service(std::string binary = DefaultBinary()) : binary_(std::move(binary)) {
    for (const char* d : {"lib/amber-kite", "log", "www/project/app/data"}) {
      std::filesystem::create_directories(root() / d);
    }
  }
  // A test that is done with the service does not wait for its orderly stop.
  ~Service() { child_.Kill(); }

  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path config_path() const { return root() / "lib/amber-kite/config.json"; }
  std::filesystem::path log_path() const { return root() / "log/amber-kite/amber-kite.log"; }
  std::filesystem::path stderr_path() const { return root() / "stderr.txt"; }

  void WriteConfig(const std::string& json) const { std::ofstream(config_path()) << json; }

  /// Sets an environment variable for the service, before `Start`.
  void SetEnv(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
  }

  pid_t pid() const { return child_.pid(); }

  /// Makes the log directory read-only for the service (also for root), before `Start`.
  void ReadOnlyLogDir() { read_only_log_ = true; }

  /// The timeline's spool directory as the service sees it (the service makes it when missing).
  static constexpr const char* kSpoolDir = "/var/lib/brevant/amber-kite/spool";
  std::filesystem::path spool_path() const { return root() / "lib/amber-kite/spool"; }
  enum class SpoolMount { kPlain, kReadOnly, kFull };
  /// How the spool directory is mounted for the service, before `Start`: read-only (also for
  /// root), or a small file system filled up before the service starts.
  void MountSpool(SpoolMount how) {
    spool_mount_ = how;
    if (how != SpoolMount::kPlain) std::filesystem::create_directories(spool_path());
  }

  void Start() {
    // Only empty directories are created at the fixed paths, to serve as mount points.
    for (const char* d : {"/var/lib/brevant", "/var/log/brevant", "/var/www/corvane"}) {
      std::filesystem::create_directories(d);
    }
    std::string script = "mount --bind '" + (root() / "lib").string() +
                         "' /var/lib/brevant && mount --bind '" + (root() / "log").string() +
                         "' /var/log/brevant && mount --bind '" + (root() / "www").string() +
                         "' /var/www/corvane && " +
                         (read_only_log_ ? "mount -o remount,bind,ro /var/log/brevant && " : "") +
                         SpoolMountScript() + "exec '" + binary_ + "'";
    testsupport::ChildProcess::Options options;
    options.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script};
    options.stderr_path = stderr_path().string();
    options.truncate = true;
    options.env = env_;
    child_.Start(options);
  }

  void Signal(int sig) const { child_.Signal(sig); }

  /// The exit status once the process ended within `limit`; nothing if it is still running.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    const std::optional<int> status = child_.WaitExit(limit);
    if (!status) return std::nullopt;
    return testsupport::ExitCode(*status);
  }

  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  /// Waits up to `limit` for `text` to appear in the file.
  static testing::AssertionResult WaitForText(const std::filesystem::path& p,
                                              const std::string& text,
                                              std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (Read(p).find(text) != std::string::npos) return testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return testing::AssertionFailure() << "no '" << text << "' in " << p << ":\n" << Read(p);
  }

 private:
  std::string SpoolMountScript() const {
    const std::string d = kSpoolDir;
    switch (spool_mount_) {
      case SpoolMount::kPlain:
        return "";
      case SpoolMount::kReadOnly:
        return "mount --bind " + d + " " + d + " && mount -o remount,bind,ro " + d + " && ";
      case SpoolMount::kFull:
        return "mount -t tmpfs -o size=64k tmpfs " + d + " && { cat /dev/zero > " + d +
               "/fill 2>/dev/null; true; } && ";
    }
    return "";
  }

  std::string binary_;
  bool read_only_log_ = false;
  SpoolMount spool_mount_ = SpoolMount::kPlain;
  std::vector<std::pair<std::string, std::string>> env_;
  testsupport::TempDir root_{"ak-e2e"};
  testsupport::ChildProcess child_;
};

}  // namespace e2e
