#include "korakit/uid.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace korakit {
namespace {

constexpr std::size_t kUidBytes = 16;
// Every report and answer takes a uid: the kernel is asked for sixteen at a time, which is
// still one call (a request of at most 256 bytes is never cut short once the pool is ready).
constexpr std::size_t kPoolBytes = kUidBytes * 16;

struct Pool {
  unsigned char bytes[kPoolBytes];
  std::size_t used = kPoolBytes;  // empty: filled on first use
};

// One per thread, so that no lock is taken per uid.
thread_local Pool tPool;

// Calls `read` until `len` bytes are in `out`, again after a signal, and returns how many it
// got before it failed or ran dry.
template <typename Read>
std::size_t ReadFully(unsigned char* out, std::size_t len, Read read) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = read(out + got, len - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return got;
}

// Reads `len` bytes of /dev/urandom; false when it cannot be read.
bool ReadUrandom(unsigned char* out, std::size_t len) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t got =
      ReadFully(out, len, [fd](unsigned char* p, std::size_t n) { return ::read(fd, p, n); });
  ::close(fd);
  return got == len;
}

// Neither the kernel call nor the device answered (a sandbox without either): the uids must
// still differ, which a counter mixed with the clock and the process id gives.
void FillLastResort(unsigned char* out, std::size_t len) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32);
  for (std::size_t i = 0; i < len; i += 8) {
    // splitmix64: every step a different, well-mixed word.
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL + counter.fetch_add(1));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8 && i + b < len; ++b) {
      out[i + b] = static_cast<unsigned char>(z >> (8 * b));
    }
  }
}

void Refill(Pool& pool) {
  // GRND_NONBLOCK: early at boot, before the kernel's pool is ready, the call would block; the
  // service must start anyway, so it then reads /dev/urandom, which never blocks.
  const std::size_t got = ReadFully(pool.bytes, kPoolBytes, [](unsigned char* p, std::size_t n) {
    return ::getrandom(p, n, GRND_NONBLOCK);
  });
  if (got < kPoolBytes && !ReadUrandom(pool.bytes + got, kPoolBytes - got)) {
    FillLastResort(pool.bytes + got, kPoolBytes - got);
  }
  pool.used = 0;
}

// A child of a fork would otherwise hand out the very uids its parent has still to give.
void ForgetPoolInChild() { tPool.used = kPoolBytes; }

}  // namespace

std::string NewUID() {
  static std::once_flag atFork;
  std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, &ForgetPoolInChild); });

  Pool& pool = tPool;
  if (pool.used == kPoolBytes) Refill(pool);
  unsigned char b[kUidBytes];
  for (std::size_t i = 0; i < kUidBytes; ++i) b[i] = pool.bytes[pool.used + i];
  // Used bytes are not kept: nothing of a given uid stays behind to be read again.
  for (std::size_t i = 0; i < kUidBytes; ++i) pool.bytes[pool.used + i] = 0;
  pool.used += kUidBytes;

  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4: random
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < kUidBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dashes stay where they are
    text[at++] = kHex[b[i] >> 4];
    text[at++] = kHex[b[i] & 0x0f];
  }
  return text;
}

}  // namespace korakit
