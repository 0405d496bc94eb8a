/*
 * Serves each connection as one CONNECT tunnel: serve reads the head, parses and records it, dials
 * the target, answers, and then relays, resets or stays silent as the mode says. The Ending it
 * returns carries the choice between a plain close and a reset back to the server. The relay polls
 * wake beside the two sockets, so a stop ends even an idle tunnel. The recorded heads and the mode
 * are shared between serving threads and callers under mu.
 */
#include "testutil/connect_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <optional>

namespace velt::testutil {
namespace {

using std::chrono::milliseconds;

// Checked before each read, so the bytes held can pass it by up to 4095: 65535 already there plus
// a full buffer of 4096.
constexpr std::size_t kMaxHead = 64 * 1024;
// A tunnel or a client silent this long is given up; a silent tunnel is
// held this long at most.
constexpr milliseconds kIdleTimeout = std::chrono::minutes(5);
constexpr milliseconds kHoldLimit = std::chrono::minutes(10);
// Bounds the relay loop even for a tunnel that never falls silent; reaching it ends the tunnel
// with a plain close.
constexpr int kMaxRelayRounds = 10'000'000;
constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

std::string statusOnly(const char* statusLine) {
  return std::string("HTTP/1.1 ") + statusLine +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Reads up to the end of the head; what came after it stays in `rest`.
bool readHead(int fd, int wake, std::string& head, std::string& rest) {
  std::string got;
  char buf[4096];
  while (got.size() < kMaxHead) {
    if (WaitFor(fd, POLLIN, wake, kIdleTimeout) != Wait::Ready) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    // The whole buffer is searched, not just the new bytes, because the blank line may be split
    // between two reads.
    const std::size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The 4 keeps the blank line with the head: "A\r\n\r\nxy" gives the head "A\r\n\r\n" and the
      // rest "xy".
      head = got.substr(0, end + 4);
      rest = got.substr(end + 4);
      return true;
    }
  }
  return false;
}

bool isLoopback(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

enum class Dial { Connected, NotLoopback, Failed };

// Connects to `target` ("host:port", "[v6]:port"). Only address literals,
// "localhost" and names under the reserved top-level domain ".test" (which
// stand for 127.0.0.1) are looked up, so no name ever reaches a resolver,
// and only loopback addresses are dialled.
Dial dial(const std::string& target, platform::UniqueFd& out) {
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80", and the brackets are then dropped.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) return Dial::Failed;
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::vector<std::string> hosts =
      host == "localhost"     ? std::vector<std::string>{"127.0.0.1", "::1"}
      : host.ends_with(".test") ? std::vector<std::string>{"127.0.0.1"}
                              : std::vector<std::string>{host};
  bool anyLoopback = false;
  for (const std::string& h : hosts) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(h.c_str(), port.c_str(), &hints, &found) != 0) continue;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (!isLoopback(a->ai_addr)) continue;
      anyLoopback = true;
      platform::UniqueFd fd(
          socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (fd.Valid() && connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0) {
        out = std::move(fd);
        freeaddrinfo(found);
        return Dial::Connected;
      }
    }
    freeaddrinfo(found);
  }
  return anyLoopback ? Dial::Failed : Dial::NotLoopback;
}

// Passes bytes both ways until both sides have closed, one fails or resets
// (Reset then), the proxy stops or the tunnel is silent for kIdleTimeout.
Ending relay(int client, int upstream, int wake) {
  bool clientOpen = true, upstreamOpen = true;
  char buf[16 * 1024];
  for (int round = 0; round < kMaxRelayRounds && (clientOpen || upstreamOpen);
       ++round) {
    // poll skips negative descriptors. A side that has closed must be left out this way, or its
    // end of file would wake every round at once.
    pollfd fds[3] = {{wake, POLLIN, 0},
                     {clientOpen ? client : -1, POLLIN, 0},
                     {upstreamOpen ? upstream : -1, POLLIN, 0}};
    const int n = poll(fds, 3, static_cast<int>(kIdleTimeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[0].revents != 0) return Ending::Close;
    for (int side = 1; side <= 2; ++side) {
      if (fds[side].revents == 0) continue;
      const int from = side == 1 ? client : upstream;
      const int to = side == 1 ? upstream : client;
      const ssize_t got = recv(from, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return Ending::Reset;
      if (got == 0) {
        // Passes on only the end of this direction; the other side may still send its answer, as
        // when a client closes its half after the request.
        shutdown(to, SHUT_WR);
        (side == 1 ? clientOpen : upstreamOpen) = false;
        continue;
      }
      if (!SendAll(to, wake, {buf, static_cast<std::size_t>(got)},
                   kIdleTimeout)) {
        return Ending::Reset;
      }
    }
  }
  return Ending::Close;
}

}  // namespace

ConnectProxy::ConnectProxy(std::uint16_t wantPort)
    : server(wantPort, [this](int fd, int index, int wake) {
        return serve(fd, index, wake);
      }) {}

// Stopped before any member goes, because the serving threads call serve on this object and use
// mu, heads and mode.
ConnectProxy::~ConnectProxy() { server.Stop(); }

std::string ConnectProxy::Url() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

void ConnectProxy::SetMode(TunnelMode m) {
  std::scoped_lock lock(mu);
  mode = m;
}

std::vector<ReceivedRequest> ConnectProxy::Requests() const {
  std::scoped_lock lock(mu);
  return heads;
}

bool ConnectProxy::WaitForCount(std::size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  return arrived.wait_for(lock, timeout, [&] { return heads.size() >= n; });
}

void ConnectProxy::record(const ReceivedRequest& head) {
  {
    std::scoped_lock lock(mu);
    // Heads are only ever added, so a count that WaitForCount has seen stays reached.
    heads.push_back(head);
  }
  arrived.notify_all();
}

Ending ConnectProxy::serve(int fd, int index, int wake) {
  std::string head, early;
  if (!readHead(fd, wake, head, early)) return Ending::Close;
  ReceivedRequest req;
  req.Connection = index;
  if (!ParseRequestHead(head, req)) {
    SendAll(fd, wake, statusOnly("400 Bad Request"), kIdleTimeout);
    return Ending::Close;
  }
  // Recorded before the method check and the dial, so refused requests show up too, and before any
  // answer to them, so a client that has its answer finds its head in Requests.
  record(req);
  if (req.Method != "CONNECT") {
    SendAll(fd, wake, statusOnly("405 Method Not Allowed"), kIdleTimeout);
    return Ending::Close;
  }
  platform::UniqueFd upstream;
  const Dial d = dial(req.Target, upstream);
  if (d != Dial::Connected) {
    SendAll(fd, wake,
            statusOnly(d == Dial::NotLoopback ? "403 Forbidden"
                                              : "502 Bad Gateway"),
            kIdleTimeout);
    return Ending::Close;
  }
  TunnelMode m;
  {
    std::scoped_lock lock(mu);
    // Copied once the target is connected; a later SetMode leaves this tunnel as it is. The lock
    // is not held while bytes are relayed, which would block the callers and the other tunnels.
    m = mode;
  }
  if (!SendAll(fd, wake, kEstablished, kIdleTimeout)) return Ending::Close;
  switch (m) {
    case TunnelMode::Reset:
      return Ending::Reset;
    case TunnelMode::Silent:
      Drain(fd, wake, kHoldLimit);
      return Ending::Close;
    case TunnelMode::Relay:
      break;
  }
  // Bytes the client sent right behind its head, without waiting for the 200, were read along with
  // it. They must reach the target before anything relay reads, or the stream would be out of
  // order.
  if (!early.empty() && !SendAll(upstream.Get(), wake, early, kIdleTimeout)) {
    return Ending::Reset;
  }
  return relay(fd, upstream.Get(), wake);
}

}  // namespace velt::testutil
