#pragma once
// An HTTP CONNECT proxy on 127.0.0.1 for tests: it reads one
// `CONNECT host:port HTTP/1.1` head per connection, records it, opens a TCP
// connection to the target (loopback addresses only; a name under the
// reserved domain ".test", such as upload.test, stands for 127.0.0.1, so
// that a client's rule of never proxying loopback does not bypass it),
// answers
// "HTTP/1.1 200 Connection established" and relays bytes both ways until
// either side closes. It can also misbehave once the tunnel is up. One
// thread accepts connections and one serves each; the proxy stops them all
// when it goes. Every public method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testutil/loopback_server.h"
#include "testutil/receiver.h"

namespace velt::testutil {

// What the proxy does once it has answered 200 to a CONNECT.
enum class TunnelMode {
  Relay,   // pass bytes both ways
  Reset,   // reset the client's connection at once (RST)
  Silent,  // relay nothing and say nothing until the client goes
};

class ConnectProxy {
 public:
  // Listens on 127.0.0.1 at a free port, or at `port` when non-zero.
  explicit ConnectProxy(std::uint16_t port = 0);
  // Closes every tunnel and joins every thread.
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  bool Ok() const { return server.Ok(); }  // whether it listens
  std::uint16_t Port() const { return server.Port(); }
  std::string Url() const;  // "http://127.0.0.1:PORT"

  // For the tunnels opened from now on; Relay at first.
  void SetMode(TunnelMode mode);

  // Every head that came, in arrival order: Method "CONNECT", Target
  // "host:port", the header fields. Other methods are recorded too and
  // answered 405; a target that is not a loopback address is answered 403,
  // one that refuses the connection 502.
  std::vector<ReceivedRequest> Requests() const;
  // Waits until at least `n` heads are recorded, up to `timeout`; returns
  // whether they came.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  Ending serve(int fd, int index, int wake);
  void record(const ReceivedRequest& head);

  // Guarded by mu.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<ReceivedRequest> heads;
  TunnelMode mode = TunnelMode::Relay;

  // Last, so that its threads stop before the members they use go.
  LoopbackServer server;
};

}  // namespace velt::testutil
