#include "timeline/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "base/errno_text.hpp"
#include "logging/logger.hpp"

namespace timeline {
namespace {

// The file's first bytes: its name and the format's version. A file that does not begin so was
// not written by this format (or not by this version of it) and is not guessed at.
constexpr char kHeader[] = {'A', 'K', 'S', 'P', 'O', 'O', 'L', '\x01'};
constexpr std::string_view kHeaderText(kHeader, sizeof kHeader);
// Payload length, event count, checksum.
constexpr std::size_t kRecordHeader = 12;
constexpr std::size_t kLineHeader = 4;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Lengths in the file are little-endian whatever the hub's CPU, so that a spool survives being
// read by another build (armhf and arm64 hubs share the format).
void PutU32(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

std::uint32_t GetU32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |=
        static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]))
        << (8 * i);
  }
  return v;
}

std::uint32_t Crc(std::string_view head, std::string_view payload) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  crc =
      crc32(crc, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  return static_cast<std::uint32_t>(crc);
}

base::Result<std::string> Encode(const std::vector<std::string>& lines) {
  std::uint64_t bytes = 0;
  for (const std::string& l : lines) bytes += kLineHeader + l.size();
  if (bytes > kU32Max) return base::Error::New("spool record too large");
  std::string record;
  record.reserve(kRecordHeader + static_cast<std::size_t>(bytes));
  PutU32(record, bytes);
  PutU32(record, lines.size());
  record.append(4, '\0');  // the checksum, below
  for (const std::string& l : lines) {
    PutU32(record, l.size());
    record += l;
  }
  const std::string_view view(record);
  std::string crc;
  PutU32(crc, Crc(view.substr(0, 8), view.substr(kRecordHeader)));
  record.replace(8, 4, crc);
  return record;
}

// A torn record's own count, when its header survived and makes sense; else one, the least it
// held.
std::uint64_t TornCount(std::uint32_t payload, std::uint32_t count) {
  return count >= 1 && count <= payload / kLineHeader ? count : 1;
}

struct Parsed {
  SpoolContents contents;
  std::size_t whole = 0;                // bytes up to the end of the last whole record
  std::optional<std::size_t> brokenAt;  // where the torn or corrupt tail begins
};

// `data` begins with the header. Keeps the newest `keep` lines while it goes.
Parsed Parse(std::string_view data, std::size_t keep) {
  Parsed p;
  std::size_t pos = kHeaderText.size();
  p.whole = pos;
  while (pos < data.size()) {
    const std::size_t left = data.size() - pos;
    if (left < kRecordHeader) {
      p.contents.torn += 1;
      break;
    }
    const std::uint32_t bytes = GetU32(data, pos);
    const std::uint32_t count = GetU32(data, pos + 4);
    const std::uint32_t crc = GetU32(data, pos + 8);
    if (bytes > left - kRecordHeader) {
      p.contents.torn += TornCount(bytes, count);
      break;
    }
    const std::string_view payload = data.substr(pos + kRecordHeader, bytes);
    if (Crc(data.substr(pos, 8), payload) != crc) {
      p.contents.torn += TornCount(bytes, count);
      break;
    }
    // The checksum holds, so the lengths inside are what was written; checked all the same, as
    // a record must never make the reader step outside it.
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    bool whole = true;
    while (at < payload.size()) {
      if (payload.size() - at < kLineHeader) {
        whole = false;
        break;
      }
      const std::uint32_t n = GetU32(payload, at);
      if (n > payload.size() - at - kLineHeader) {
        whole = false;
        break;
      }
      lines.push_back(payload.substr(at + kLineHeader, n));
      at += kLineHeader + n;
    }
    if (!whole || lines.size() != count) {
      p.contents.torn += TornCount(bytes, count);
      break;
    }
    for (std::string_view l : lines) {
      p.contents.lines.emplace_back(l);
      if (p.contents.lines.size() > keep) p.contents.lines.pop_front();
    }
    p.contents.events += count;
    pos += kRecordHeader + bytes;
    p.whole = pos;
  }
  if (pos < data.size()) p.brokenAt = pos;
  return p;
}

base::Error WriteAll(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(base::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// open(2), tried again when a signal interrupts it.
int OpenFile(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A new name in the directory outlives a power cut only once the directory is synced too.
base::Error SyncDir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error::New("open " + dir.string() + ": " + base::ErrnoText(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Error::New("sync " + dir.string() + ": " + base::ErrnoText(err));
  return {};
}

}  // namespace

Spool::Spool(std::filesystem::path dir) : dir_(std::move(dir)), file_(dir_ / kFileName) {}

Spool::~Spool() { close(); }

void Spool::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<SpoolContents> Spool::Open(std::size_t keep) {
  if (::mkdir(dir_.c_str(), 0750) == 0) {
    logging::Infof("[timeline] Spool directory %s made", dir_.string());
  } else if (errno != EEXIST) {
    return base::Error::New("make " + dir_.string() + ": " + base::ErrnoText(errno));
  }
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error::New(dir_.string() + ": not a directory");
  }
  // Also for root, which may write anywhere else: a read-only mount is the case that matters.
  if (::access(dir_.c_str(), W_OK | X_OK) != 0) {
    return base::Error::New(dir_.string() + ": " + base::ErrnoText(errno));
  }
  return load(keep);
}

base::Result<SpoolContents> Spool::load(std::size_t keep) {
  const int fd = OpenFile(file_.c_str(), O_RDWR);
  if (fd < 0) {
    if (errno == ENOENT) return SpoolContents{};
    const int err = errno;
    if (base::Error e = moveAside("open: " + base::ErrnoText(err))) return e;
    return SpoolContents{};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (base::Error e = moveAside("not a regular file")) return e;
    return SpoolContents{};
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  if (const int err = base::ReadToEnd(fd, data)) {
    ::close(fd);
    if (base::Error e = moveAside("read: " + base::ErrnoText(err))) return e;
    return SpoolContents{};
  }

  Parsed parsed;
  const std::string_view view(data);
  if (view.size() < kHeaderText.size() && view == kHeaderText.substr(0, view.size())) {
    // Cut inside the header: the first append writes the header and its record at once, so a
    // record went with it, unless nothing was written at all.
    parsed.contents.torn = view.empty() ? 0 : 1;
    if (!view.empty()) parsed.brokenAt = 0;
  } else if (view.substr(0, kHeaderText.size()) != kHeaderText) {
    ::close(fd);
    if (base::Error e = moveAside("it is not a spool file of this version")) return e;
    return SpoolContents{};
  } else {
    parsed = Parse(view, keep);
  }

  if (parsed.brokenAt) {
    logging::Errorf("[timeline] Spool file %s torn or corrupt at byte %d: %d events dropped",
                    file_.string(), *parsed.brokenAt, parsed.contents.torn);
  }
  if (parsed.contents.events == 0) {
    // Nothing whole in it: the directory goes back to empty.
    ::close(fd);
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
      return base::Error::New("remove " + file_.string() + ": " + base::ErrnoText(errno));
    }
    return std::move(parsed.contents);
  }
  if (parsed.brokenAt) {
    // Appends must follow the last whole record, never the garbage after it.
    if (::ftruncate(fd, static_cast<off_t>(parsed.whole)) != 0 || ::fdatasync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return base::Error::New("cut " + file_.string() + ": " + base::ErrnoText(err));
    }
  }
  fd_ = fd;
  size_ = parsed.whole;
  events_ = parsed.contents.events;
  return std::move(parsed.contents);
}

base::Error Spool::moveAside(const std::string& why) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string aside = file_.string() + ".unreadable-" + std::to_string(std::int64_t{secs});
  if (::rename(file_.c_str(), aside.c_str()) != 0) {
    return base::Error::New("move " + file_.string() + " aside: " + base::ErrnoText(errno));
  }
  logging::Errorf("[timeline] Spool file %s cannot be read (%s): moved aside to %s", file_.string(),
                  why, aside);
  return {};
}

base::Error Spool::create() {
  fd_ = OpenFile(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640);
  if (fd_ < 0) return base::Error::New("create " + file_.string() + ": " + base::ErrnoText(errno));
  size_ = 0;
  events_ = 0;
  return {};
}

base::Error Spool::Append(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  base::Result<std::string> record = Encode(lines);
  if (!record) return record.error();
  const bool fresh = fd_ < 0;
  if (fresh) {
    if (base::Error err = create()) return err;
    record->insert(0, kHeaderText);
  }
  base::Error err = WriteAll(fd_, *record, size_);
  if (!err && ::fdatasync(fd_) != 0) err = base::Error::New(base::ErrnoText(errno));
  if (err) err = base::Error::New("write " + file_.string() + ": " + err.text());
  if (!err && fresh) err = SyncDir(dir_);
  if (err) {
    if (fresh) {
      close();
      ::unlink(file_.c_str());
    } else {
      // Back to the whole records; should that fail too, the next start finds the torn record
      // and drops it.
      const int cut = ::ftruncate(fd_, static_cast<off_t>(size_));
      static_cast<void>(cut);
    }
    return err;
  }
  size_ += record->size();
  events_ += lines.size();
  return {};
}

base::Error Spool::Rewrite(const std::vector<std::string>& lines) {
  if (lines.empty()) return Clear();
  base::Result<std::string> record = Encode(lines);
  if (!record) return record.error();
  record->insert(0, kHeaderText);
  const std::string next = file_.string() + ".new";
  const int fd = OpenFile(next.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640);
  if (fd < 0) return base::Error::New("create " + next + ": " + base::ErrnoText(errno));
  base::Error err = WriteAll(fd, *record, 0);
  if (!err && ::fdatasync(fd) != 0) err = base::Error::New(base::ErrnoText(errno));
  if (err) err = base::Error::New("write " + next + ": " + err.text());
  if (!err && ::rename(next.c_str(), file_.c_str()) != 0) {
    err = base::Error::New("rename " + next + ": " + base::ErrnoText(errno));
  }
  if (err) {
    ::close(fd);
    ::unlink(next.c_str());
    return err;
  }
  close();
  fd_ = fd;
  size_ = record->size();
  events_ = lines.size();
  // The old file is gone either way; if the rename is lost, it comes back, holding events the
  // database stores once however often they are sent.
  return SyncDir(dir_);
}

base::Error Spool::Clear() {
  close();
  size_ = 0;
  events_ = 0;
  // Not synced: an unlink lost to a power cut sends stored events again, which the database
  // keeps once.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return base::Error::New("remove " + file_.string() + ": " + base::ErrnoText(errno));
  }
  return {};
}

}  // namespace timeline
