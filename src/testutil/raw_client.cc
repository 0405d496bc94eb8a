/*
 * Connects to a loopback port on construction, sends raw bytes and gathers what comes back in a
 * buffer. ReadAnswer and ReadToEnd are ReadUntil with different stop conditions, and ReadUntil
 * alone reads the socket and records how the connection ended. Once the end is recorded, later
 * reads return at once with nothing.
 */
#include "testutil/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "gtest/gtest.h"

namespace velt::testutil {

using Clock = std::chrono::steady_clock;

RawClient::RawClient(std::uint16_t port)
    : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected =
      connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void RawClient::Send(std::string_view data) {
  ASSERT_EQ(static_cast<ssize_t>(data.size()),
            send(fd.Get(), data.data(), data.size(), MSG_NOSIGNAL));
}

std::string RawClient::ReadUntil(
    const std::function<bool(const std::string&)>& done,
    std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  while (!ended && !done(got) && Clock::now() < deadline) {
    pollfd p{fd.Get(), POLLIN, 0};
    // Short waits let the loop recheck the deadline about every 20 ms while the peer is silent.
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd.Get(), buf, sizeof buf, 0);
    // Zero is an orderly close; any error also counts as the end, but only ECONNRESET as a reset.
    if (n <= 0) {
      ended = true;
      reset = n < 0 && errno == ECONNRESET;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Hands over everything received, including a partial answer after a timeout and bytes beyond
  // the point where done held.
  std::string out;
  out.swap(got);
  return out;
}

std::string RawClient::ReadAnswer() {
  return ReadUntil([](const std::string& s) {
    const std::size_t head = s.find("\r\n\r\n");
    const std::size_t at = s.find("Content-Length: ");
    if (head == std::string::npos || at == std::string::npos) return false;
    std::size_t length = 0;
    // 16 is the length of "Content-Length: ". With the blank line found at 40 and a length of 5,
    // the answer is whole at 49 bytes.
    std::from_chars(s.data() + at + 16, s.data() + s.size(), length);
    return s.size() >= head + 4 + length;
  });
}

std::string RawClient::ReadToEnd(std::chrono::milliseconds patience) {
  return ReadUntil([](const std::string&) { return false; }, patience);
}

bool RawClient::Pending() const {
  pollfd p{fd.Get(), POLLIN, 0};
  // A zero timeout only looks, consuming nothing; a connection closed by the peer also polls as
  // readable.
  return poll(&p, 1, 0) > 0;
}

}  // namespace velt::testutil
