#pragma once
// The stall rules of one HTTP request once its connection is up: nothing
// moving either way for the limit; no answer within the limit after the
// whole body went out; an answer's body still arriving the limit after its
// header. A request that keeps moving is never cut off while its body goes
// out. The watch holds no clock: the transfer loop of the HTTP client tells
// it what moved and when, on a steady clock, and asks whether to stop. One
// per request, used by the thread that runs it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velt::platform {

// Why a request is to be stopped, in the order the rules are asked.
enum class Stall {
  None,
  NoAnswer,  // no answer's header within the limit after the body went out
  SlowBody,  // the answer's body took longer than the limit after its header
  Idle,      // nothing sent or received for the limit
};

// The error text of `stall` under `limit`, such as "nothing sent or
// received for 30s" ("300ms" for a limit that is not whole seconds); "" for
// Stall::None.
std::string StallText(Stall stall, std::chrono::milliseconds limit);

class StallWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit StallWatch(std::chrono::milliseconds limit) : limit(limit) {}

  // The connection is up (its set-up has a limit of its own, kept by the
  // library): from now on a stretch without movement counts.
  void Connected(TimePoint now);
  // The bytes of the request sent and of the answer received so far, header
  // included; a change in either is movement, and any byte proves the
  // connection.
  void Moved(std::uint64_t sent, std::uint64_t received, TimePoint now);
  // The whole body has gone out (at once when there is none).
  void BodySent(TimePoint now);
  // The answer's header has come in whole.
  void HeaderReceived(TimePoint now);
  // Each of the calls above counts from the first time it is told; later
  // calls do not move that time.

  // Whether to stop at `now`, and by which rule; Stall::None to go on.
  Stall Check(TimePoint now) const;

 private:
  // Read-only after construction.
  const std::chrono::milliseconds limit;

  std::optional<TimePoint> lastMove;  // set once connected
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::optional<TimePoint> bodySentAt;
  std::optional<TimePoint> headerAt;
};

}  // namespace velt::platform
