#pragma once
// One client connection of the Receiver as a stream of bytes: what it sends
// comes through one fixed buffer, read in large pieces or, once paced, at a
// fixed rate; what it is answered goes out whole. Every wait gives up on a
// long silence and ends once the server's wake-up descriptor fires. Used by
// the connection's own thread only; the descriptors must outlive it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velt::testutil {

class SocketStream {
 public:
  // A head or a chunk-size line must fit in the buffer.
  static constexpr std::size_t kBufferSize = 256 * 1024;

  // Reads and writes `fd`; `wake` is the server's wake-up descriptor.
  SocketStream(int fd, int wake);
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  int Fd() const { return fd; }
  int Wake() const { return wake; }

  // The bytes read and not yet consumed, valid until the next Fill.
  std::string_view Buffered() const { return {buf.get() + begin, end - begin}; }
  void Consume(std::size_t n) { begin += n; }

  // From now on reads `bytesPerSecond` at most (0: no limit), in twentieths
  // of a second's worth, each read waiting until the bytes before it are
  // due.
  void Pace(std::uint64_t bytesPerSecond);

  // Reads up to `most` bytes more after what is buffered, keeping the
  // buffered bytes in order; false at the end of the stream, on an error, a
  // full buffer, a long silence or when the server stops.
  bool Fill(std::size_t most = kBufferSize);

  // Reads nothing for `pause`; false when the client closes or resets
  // meanwhile or the server stops.
  bool Stall(std::chrono::milliseconds pause);

  // Writes all of `data`; false when the client goes, reads nothing for a
  // long while or the server stops.
  bool WriteAll(std::string_view data);

 private:
  using Clock = std::chrono::steady_clock;

  // Read-only after construction.
  int fd;
  int wake;
  std::unique_ptr<char[]> buf;

  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t rate = 0;  // bytes per second; 0: no limit
  Clock::time_point paceStart;
  std::uint64_t paced = 0;  // bytes read since paceStart
};

}  // namespace velt::testutil
