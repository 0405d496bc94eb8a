/*
 * Loops over getrandom until the whole buffer is filled, and draws single integers through that
 * same loop.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace velt::platform {

base::Error FillRandom(void* buf, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno("getrandom", errno);
    // getrandom may deliver fewer bytes than asked: after 5 of 8, p moves on by 5 and size drops
    // to 3.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<std::uint32_t> RandomUint32() {
  std::uint32_t v;
  if (base::Error err = FillRandom(&v, sizeof v)) return err;
  return v;
}

}  // namespace velt::platform
