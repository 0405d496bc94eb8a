#pragma once
// The socket plumbing that the loopback test peers (Receiver, ConnectProxy)
// share: a TCP listener on 127.0.0.1 whose accept thread gives each
// connection a thread of its own, and the bounded waits those threads use.
// Every wait also watches the server's wake-up descriptor, which becomes
// readable once the server stops, so that every connection ends promptly
// then. The owner runs the connections' work through a ServeFn.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/files.h"

namespace velt::testutil {

// How a connection's work ended, which decides how its socket is closed.
enum class Ending {
  // Shut down for writing, read what the client still sends for a moment so
  // that the last answer is not destroyed by a reset, then close.
  Close,
  // Close at once with SO_LINGER 0: the kernel sends a reset (RST).
  Reset,
};

enum class Wait { Ready, Timeout, Stop };

// Waits for `events` on `fd` (or, with fd < 0, only the wake-up) up to
// `timeout`; Stop once `wake` is readable.
Wait WaitFor(int fd, short events, int wake, std::chrono::milliseconds timeout);

// Waits, without reading, until the peer of `fd` closes or resets (Ready),
// the wake-up fires (Stop) or `timeout` passes.
Wait WaitForHangUp(int fd, int wake, std::chrono::milliseconds timeout);

// Reads and drops what the peer sends until it closes, the wake-up fires or
// `limit` passes.
void Drain(int fd, int wake, std::chrono::milliseconds limit);

// Writes all of `data` unless the peer goes, the wake-up fires or the peer
// reads nothing for `idle`; returns whether all of it went out.
bool SendAll(int fd, int wake, std::string_view data,
             std::chrono::milliseconds idle);

class LoopbackServer {
 public:
  // Serves one accepted connection, `index` counting from 0 in accept
  // order, on its own thread; `wake` is the server's wake-up descriptor.
  using ServeFn = std::function<Ending(int fd, int index, int wake)>;

  // Listens on 127.0.0.1 at a free port, or at `port` when non-zero, and
  // serves each connection with `serve`, which must stay callable until the
  // server has stopped.
  LoopbackServer(std::uint16_t port, ServeFn serve);
  ~LoopbackServer();  // Stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool Ok() const { return listener.Valid(); }
  std::uint16_t Port() const { return port; }
  int Wake() const { return wake.Get(); }

  // Wakes every wait, then joins the accept thread and every connection's
  // thread. Owners whose ServeFn uses their other members call it first in
  // their destructor, or hold the server as their last member.
  void Stop();

 private:
  struct Conn;

  void acceptLoop();

  // Read-only after construction.
  platform::UniqueFd wake;  // an eventfd, readable once the server stops
  platform::UniqueFd listener;
  std::uint16_t port = 0;
  ServeFn serve;

  // Touched by the accept thread only, then by Stop after joining it.
  std::list<std::unique_ptr<Conn>> conns;
  std::jthread acceptThread;
};

}  // namespace velt::testutil
