#include "logging/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "base/errno_text.hpp"
#include "base/gofmt.hpp"

namespace logging {
namespace {

using std::chrono::system_clock;

struct PathParts {
  std::string dir;     // "." when the path has no directory
  std::string prefix;  // file name without extension, plus "-"
  std::string ext;     // from the last dot of the file name, may be empty
};

PathParts Split(std::string_view path) {
  PathParts p;
  std::string_view name = path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    p.dir = slash == 0 ? "/" : std::string(path.substr(0, slash));
    name = path.substr(slash + 1);
  } else {
    p.dir = ".";
  }
  std::string_view stem = name;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    p.ext = std::string(name.substr(dot));
    stem = name.substr(0, dot);
  }
  p.prefix = std::string(stem) + "-";
  return p;
}

// Creates `dir` and its missing parents with rwxr-xr-x.
base::Error MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::New(gofmt::Sprintf("can't make directories for new logfile: mkdir %s: %s",
                                           dir, base::ErrnoText(ENOTDIR)));
  }
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Error::New(gofmt::Sprintf("can't make directories for new logfile: mkdir %s: %s",
                                           part, base::ErrnoText(err)));
  }
  return {};
}

// Parses exactly `width` decimal digits at `s[pos]`.
bool Digits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

constexpr std::string_view kNameTimeLayout = "0000-00-00T00-00-00.000";

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() { Close(); }

void RotatingFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

system_clock::time_point RotatingFile::Now() const {
  return options_.clock ? options_.clock() : system_clock::now();
}

std::string RotatingFile::BackupName(std::string_view path, system_clock::time_point t) {
  PathParts p = Split(path);
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int milli = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  auto slash = path.rfind('/');
  std::string head(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
  return head + p.prefix + stamp + p.ext;
}

std::optional<system_clock::time_point> RotatingFile::BackupTime(std::string_view path,
                                                                 std::string_view file_name) {
  PathParts p = Split(path);
  if (file_name.size() != p.prefix.size() + kNameTimeLayout.size() + p.ext.size()) return {};
  if (!file_name.starts_with(p.prefix) || !file_name.ends_with(p.ext)) return {};
  std::string_view s = file_name.substr(p.prefix.size(), kNameTimeLayout.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char want = kNameTimeLayout[i];
    if (want != '0' && s[i] != want) return {};
  }
  int year, mon, day, hour, min, sec, milli;
  if (!Digits(s, 0, 4, year) || !Digits(s, 5, 2, mon) || !Digits(s, 8, 2, day) ||
      !Digits(s, 11, 2, hour) || !Digits(s, 14, 2, min) || !Digits(s, 17, 2, sec) ||
      !Digits(s, 20, 3, milli)) {
    return {};
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return {};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  std::time_t secs = timegm(&tm);
  // timegm normalises 02-30 into March; such a name is not one we wrote.
  if (tm.tm_mday != day || tm.tm_mon != mon - 1) return {};
  return system_clock::from_time_t(secs) + std::chrono::milliseconds(milli);
}

base::Error RotatingFile::Write(std::string_view data) {
  auto len = static_cast<std::int64_t>(data.size());
  if (len > options_.max_size) {
    return base::Error::New(
        gofmt::Sprintf("write length %d exceeds maximum file size %d", len, options_.max_size));
  }
  if (fd_ < 0) {
    if (base::Error err = OpenExistingOrNew(data.size())) return err;
  } else if (size_ + len > options_.max_size) {
    if (base::Error err = Rotate()) return err;
  }
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(
          gofmt::Sprintf("write %s: %s", options_.path, base::ErrnoText(errno)));
    }
    size_ += n;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

base::Error RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  struct stat st {};
  if (::stat(options_.path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      return base::Error::New(gofmt::Sprintf("error getting log file info: stat %s: %s",
                                             options_.path, base::ErrnoText(err)));
    }
    if (base::Error e = OpenNew()) return e;
    Cleanup();
    return {};
  }
  if (st.st_size + static_cast<std::int64_t>(write_len) > options_.max_size) return Rotate();

  int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // The old file cannot be appended to; move it aside and start afresh.
    if (fd >= 0) ::close(fd);
    if (base::Error e = OpenNew()) return e;
  } else {
    fd_ = fd;
    size_ = st.st_size;
  }
  Cleanup();
  return {};
}

base::Error RotatingFile::Rotate() {
  Close();
  if (base::Error err = OpenNew()) return err;
  Cleanup();
  return {};
}

base::Error RotatingFile::OpenNew() {
  PathParts p = Split(options_.path);
  if (base::Error err = MakeDirs(p.dir)) return err;

  mode_t mode = 0600;
  struct stat old {};
  bool replaces = ::stat(options_.path.c_str(), &old) == 0;
  if (replaces) {
    mode = old.st_mode & 07777;
    std::string backup = BackupName(options_.path, Now());
    if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
      return base::Error::New(gofmt::Sprintf("can't rename log file: rename %s %s: %s",
                                             options_.path, backup, base::ErrnoText(errno)));
    }
  }
  int fd = ::open(options_.path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Error::New(gofmt::Sprintf("can't open new logfile: open %s: %s", options_.path,
                                           base::ErrnoText(errno)));
  }
  if (replaces) {
    // The creation mode went through the umask; the replaced file's mode is the one to keep.
    (void)!::fchmod(fd, mode);
    // Taking over the owner needs privilege; without it the file stays ours and still logs.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
      (void)!::fchown(fd, old.st_uid, old.st_gid);
    }
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

void RotatingFile::Cleanup() {
  if (options_.max_backups <= 0 && options_.max_age <= std::chrono::hours::zero()) return;
  PathParts p = Split(options_.path);
  DIR* dir = ::opendir(p.dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<system_clock::time_point, std::string>> backups;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      // Only a null with errno unchanged is the end of the directory. A failed read would
      // otherwise pass for the end and the old logs would pile up unseen; this writer is the
      // log itself, so the one place left to say so is the standard error stream (the journal,
      // under systemd). What was read is still cleaned: a file older than enough others seen
      // is older than them in the whole directory too.
      if (errno != 0) {
        std::fprintf(stderr, "can't read log file directory: readdir %s: %s\n", p.dir.c_str(),
                     base::ErrnoText(errno).c_str());
      }
      break;
    }
    auto t = BackupTime(options_.path, ent->d_name);
    if (!t) continue;
    std::string full = p.dir + "/" + ent->d_name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    backups.emplace_back(*t, std::move(full));
  }
  ::closedir(dir);

  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> remove;
  if (options_.max_backups > 0 && backups.size() > static_cast<std::size_t>(options_.max_backups)) {
    for (std::size_t i = options_.max_backups; i < backups.size(); ++i) {
      remove.push_back(backups[i].second);
    }
    backups.resize(options_.max_backups);
  }
  if (options_.max_age > std::chrono::hours::zero()) {
    auto cutoff = Now() - options_.max_age;
    for (const auto& [t, name] : backups) {
      if (t < cutoff) remove.push_back(name);
    }
  }
  // A file that cannot be deleted now is tried again after the next rotation.
  for (const auto& name : remove) ::unlink(name.c_str());
}

}  // namespace logging
