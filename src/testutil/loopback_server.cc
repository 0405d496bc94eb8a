#include "testutil/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace velt::testutil {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client silent this long while the accept thread waits is no reason to
// stop; the wait only gives the thread a moment to forget ended connections.
constexpr milliseconds kAcceptTick = std::chrono::minutes(5);
// Before closing, what the client still sends is read for up to kLinger, so
// that unread bytes do not make the kernel reset the connection and destroy
// the last answer in flight.
constexpr milliseconds kLinger = std::chrono::seconds(1);

// poll on `fd` (when >= 0) and `wake` up to `timeout`, retrying EINTR and
// early returns with what is left; the revents of `fd` in `*got`.
Wait pollWithWake(int fd, short events, int wake, milliseconds timeout,
                  short* got) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Wait::Timeout;
    // Rounded up: poll must not return before the deadline.
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    const int n = poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) return Wait::Stop;
    if (n > 0) {
      if (got != nullptr) *got = fds[1].revents;
      return Wait::Ready;
    }
  }
}

}  // namespace

Wait WaitFor(int fd, short events, int wake, milliseconds timeout) {
  return pollWithWake(fd, events, wake, timeout, nullptr);
}

Wait WaitForHangUp(int fd, int wake, milliseconds timeout) {
  // Only POLLRDHUP is asked for: bytes the peer sends wake nothing, its FIN
  // or RST does (POLLHUP and POLLERR are always reported).
  return pollWithWake(fd, POLLRDHUP, wake, timeout, nullptr);
}

void Drain(int fd, int wake, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  char sink[16 * 1024];
  for (Clock::time_point now = Clock::now(); now < deadline;
       now = Clock::now()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    if (WaitFor(fd, POLLIN, wake, left) != Wait::Ready) return;
    const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

bool SendAll(int fd, int wake, std::string_view data, milliseconds idle) {
  while (!data.empty()) {
    if (WaitFor(fd, POLLOUT, wake, idle) != Wait::Ready) return false;
    const ssize_t n =
        send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct LoopbackServer::Conn {
  platform::UniqueFd fd;
  std::atomic<bool> done{false};
  std::jthread thread;
};

LoopbackServer::LoopbackServer(std::uint16_t wantPort, ServeFn serveFn)
    : serve(std::move(serveFn)) {
  wake = platform::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!wake.Valid() || !fd.Valid()) return;
  const int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(wantPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.Get(), SOMAXCONN) != 0 ||
      getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port = ntohs(addr.sin_port);
  listener = std::move(fd);
  acceptThread = std::jthread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Stop() {
  if (wake.Valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake.Get(), &one, sizeof one);
  }
  if (acceptThread.joinable()) acceptThread.join();
  conns.clear();
}

void LoopbackServer::acceptLoop() {
  int next = 0;
  for (;;) {
    const Wait w = WaitFor(listener.Get(), POLLIN, wake.Get(), kAcceptTick);
    if (w == Wait::Stop) return;
    conns.remove_if(
        [](const std::unique_ptr<Conn>& c) { return c->done.load(); });
    if (w == Wait::Timeout) continue;
    platform::UniqueFd fd(
        accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.Valid()) {
      // Out of descriptors: give the connections a moment to end.
      if (errno == EMFILE || errno == ENFILE)
        WaitFor(-1, 0, wake.Get(), milliseconds(10));
      continue;
    }
    const int on = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto conn = std::make_unique<Conn>();
    conn->fd = std::move(fd);
    Conn& c = *conn;
    conns.push_back(std::move(conn));
    c.thread = std::jthread([this, &c, index = next++] {
      const int fd = c.fd.Get();
      if (serve(fd, index, wake.Get()) == Ending::Reset) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else {
        shutdown(fd, SHUT_WR);
        Drain(fd, wake.Get(), kLinger);
      }
      c.fd = platform::UniqueFd();
      c.done = true;
    });
  }
}

}  // namespace velt::testutil
