/*
 * Both fillers get their bytes from one getrandom loop. Small draws are cut from a per-thread
 * store, which needs no lock, and larger ones go straight to the kernel. On an error the caller's
 * buffer may be partly filled.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velt::platform {
namespace {

// 2 KiB: 68 upload boundaries of 30 bytes per getrandom.
constexpr std::size_t kPoolSize = 2048;

// A thread's random bytes not yet handed out: pool[used..kPoolSize).
struct Pool {
  unsigned char bytes[kPoolSize];
  std::size_t used = kPoolSize;
};

}  // namespace

base::Error FillRandom(void* buf, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    // It may give fewer bytes than asked, so the loop goes on from there.
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno("getrandom", errno);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

base::Error FillRandomPooled(void* buf, std::size_t size) {
  if (size > kPoolSize) return FillRandom(buf, size);
  thread_local Pool pool;
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    if (pool.used == kPoolSize) {
      if (base::Error err = FillRandom(pool.bytes, kPoolSize)) return err;
      // Set only after a full refill, so a failed one leaves the store marked empty.
      pool.used = 0;
    }
    // With used at 2040, a draw of 30 takes 8 bytes, refills, then takes 22.
    const std::size_t n = std::min(size, kPoolSize - pool.used);
    std::memcpy(p, pool.bytes + pool.used, n);
    pool.used += n;
    p += n;
    size -= n;
  }
  return {};
}

base::Result<std::uint32_t> RandomUint32() {
  std::uint32_t v;
  if (base::Error err = FillRandom(&v, sizeof v)) return err;
  return v;
}

}  // namespace velt::platform
