#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace timeline {

/// Where the service keeps the timeline's events that the database has not taken, under its
/// state directory; the package makes it, owned by the service's user.
inline constexpr std::string_view kSpoolDir = "/var/lib/brevant/amber-kite/spool";

/// What a spool held when it was opened.
struct SpoolContents {
  /// The newest events (at most the number asked for), oldest first: each one line of line
  /// protocol, as it was recorded, ending in its line feed.
  std::deque<std::string> lines;
  /// The events in the file's whole records, the older ones beyond `lines` included.
  std::uint64_t events = 0;
  /// The events of a torn or corrupt tail, dropped; a record cut inside its header counts as
  /// one, since its own count is gone with it.
  std::uint64_t torn = 0;
};

/// The timeline's write buffer on flash: one append-only file, `timeline.spool`, in a directory
/// the service owns, that outlives a `kill -9`, a watchdog restart, an upgrade or a power cut.
///
/// The file is 8 bytes "AKSPOOL" and a version byte (1), then records. A record is its payload's
/// length in bytes, its event count, and the zlib CRC-32 of those 8 bytes and the payload (three
/// 32-bit unsigned integers, little-endian), then the payload: for each event, its length
/// (32-bit, little-endian) and its line. The lengths make a line's own line feeds harmless (a
/// string field may hold them); the checksum finds a record that a power cut tore or the flash
/// corrupted. Reading stops at the first record that is cut short or fails its checksum: that
/// record and whatever follows it are dropped (cut off the file), counted and logged.
///
/// The file exists only while it holds events: made by the first `Append`, removed by `Clear`,
/// so that a spool whose events were all stored is an empty directory. Every `Append` is
/// synced (fdatasync) before it returns; the caller decides how often to append.
///
/// Not thread-safe: one thread at a time. Owns its file descriptor.
class Spool {
 public:
  static constexpr std::string_view kFileName = "timeline.spool";

  explicit Spool(std::filesystem::path dir);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  /// Makes the directory when it is missing, checks that it can be written and reads what an
  /// earlier run left, keeping the newest `keep` events. A torn or corrupt tail is cut off and
  /// logged; a file that cannot be read is moved aside (renamed) and logged, and the spool
  /// starts empty. An error means the spool cannot be used at all.
  base::Result<SpoolContents> Open(std::size_t keep);

  /// Appends one record holding `lines` and syncs it. On failure the file is cut back to what
  /// it held before, so that a later append never comes after a half-written record.
  base::Error Append(const std::vector<std::string>& lines);

  /// Replaces the whole file by one holding only `lines` (written beside it, synced, then
  /// renamed over it): the file stays bounded when the events it holds were dropped from memory.
  base::Error Rewrite(const std::vector<std::string>& lines);

  /// Removes the file: every event in it has been stored (or dropped and counted).
  base::Error Clear();

  /// The events the file holds in whole records.
  std::uint64_t events() const { return events_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  // Reads the file that is there; moves it aside when it cannot be read.
  base::Result<SpoolContents> load(std::size_t keep);
  base::Error moveAside(const std::string& why);
  base::Error create();
  void close();

  const std::filesystem::path dir_;
  const std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;    // bytes of whole records (and the header) in the file
  std::uint64_t events_ = 0;  // events in those records
};

}  // namespace timeline
