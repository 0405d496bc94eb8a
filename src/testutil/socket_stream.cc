#include "testutil/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "testutil/loopback_server.h"

namespace velt::testutil {
namespace {

using std::chrono::milliseconds;

// A client silent this long while we wait to read or write is given up.
constexpr milliseconds kIdleTimeout = std::chrono::minutes(5);

}  // namespace

SocketStream::SocketStream(int fd, int wake)
    : fd(fd), wake(wake), buf(new char[kBufferSize]) {}

void SocketStream::Pace(std::uint64_t bytesPerSecond) {
  rate = bytesPerSecond;
  paceStart = Clock::now();
  paced = 0;
}

bool SocketStream::Fill(std::size_t most) {
  if (begin == end) begin = end = 0;
  if (end == kBufferSize) {
    if (begin == 0) return false;
    std::memmove(buf.get(), buf.get() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  most = std::min(most, kBufferSize - end);
  if (rate > 0) {
    most = std::min<std::size_t>(most, std::max<std::uint64_t>(1, rate / 20));
    const auto due =
        paceStart +
        std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(paced) / rate));
    const Clock::time_point now = Clock::now();
    if (due > now &&
        WaitFor(-1, 0, wake, std::chrono::ceil<milliseconds>(due - now)) ==
            Wait::Stop) {
      return false;
    }
  }
  for (int tries = 0; tries < 1000; ++tries) {
    if (WaitFor(fd, POLLIN, wake, kIdleTimeout) != Wait::Ready) return false;
    const ssize_t n = recv(fd, buf.get() + end, most, MSG_DONTWAIT);
    if (n > 0) {
      end += static_cast<std::size_t>(n);
      paced += static_cast<std::uint64_t>(n);
      return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
  }
  return false;
}

bool SocketStream::Stall(milliseconds pause) {
  return WaitForHangUp(fd, wake, pause) == Wait::Timeout;
}

bool SocketStream::WriteAll(std::string_view data) {
  return SendAll(fd, wake, data, kIdleTimeout);
}

}  // namespace velt::testutil
