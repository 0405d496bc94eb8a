#include "platform/inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velt::platform {

base::Result<Wakeup> Wakeup::Create() {
  UniqueFd fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.Valid()) return base::Error::FromErrno("eventfd", errno);
  return Wakeup(std::move(fd));
}

void Wakeup::Raise() const {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and a full counter is readable.
  while (write(fd.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Wakeup::Clear() const {
  std::uint64_t count = 0;
  // Non-blocking: EAGAIN when nothing was raised.
  while (read(fd.Get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace velt::platform
