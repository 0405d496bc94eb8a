#pragma once
// A plain TCP client on 127.0.0.1 for the tests of the loopback peers: it
// writes raw bytes and reads raw answers, and tells how the connection
// ended. Used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace velt::testutil {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);

  bool Connected() const { return connected; }
  // Sends all of `data` (a test failure when it cannot).
  void Send(std::string_view data);
  // Reads until `done` holds for what came, the end, or `patience`; returns
  // what came and forgets it.
  std::string ReadUntil(
      const std::function<bool(const std::string&)>& done,
      std::chrono::milliseconds patience = std::chrono::seconds(5));
  // One whole answer with a Content-Length.
  std::string ReadAnswer();
  // Everything up to the end, or `patience`.
  std::string ReadToEnd(
      std::chrono::milliseconds patience = std::chrono::seconds(5));
  bool Ended() const { return ended; }
  bool WasReset() const { return reset; }  // ended by a reset (RST)
  bool Pending() const;                    // whether bytes wait to be read

 private:
  platform::UniqueFd fd;
  bool connected = false;
  bool ended = false;
  bool reset = false;
  std::string got;
};

}  // namespace velt::testutil
