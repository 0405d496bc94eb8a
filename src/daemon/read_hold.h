#pragma once
// When the daemon's loop reads its notifier. The kernel merges an event into
// the one queued before it only while that one is still unread (the same
// kind, for the same name): a loop that reads at once each time it wakes
// turns a file written 4 KiB at a time into one "File event detected" for
// every write. So while a file is being written in pieces (a write read for
// a name that had one in the read before, or twice in one read), the loop
// lets the kernel's queue gather for a hold after each read before it reads
// again, unless the queue is filling, and then reads at once, so that a
// burst never overflows it for the hold's sake. Events of distinct files
// cannot be merged: they are read at once, as is an event after a quiet
// spell, and nothing is armed while nothing is readable.
//
// A value of the loop: no clock, no I/O, no lock (the loop hands it the
// times and what it read, and asks the notifier whether its queue is
// filling).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

namespace velt::daemon {

class ReadHold {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after a read the next one waits.
  static constexpr std::chrono::milliseconds kHold{100};
  // How often a hold asks whether the queue is filling.
  static constexpr std::chrono::milliseconds kLook{20};

  explicit ReadHold(Clock::duration hold = kHold, Clock::duration look = kLook)
      : hold(hold), look(look) {}

  // The loop's turn at `now`; `readable`: its wait found the notifier
  // readable. Whether to read it now: when it is readable (or was, while
  // holding) and either no file is being written in pieces, or the hold
  // since the last read is over, or `filling` says the queue is filling
  // (asked only within the hold). Otherwise, with something readable, the
  // hold goes on until the next deadline.
  bool Turn(Clock::time_point now, bool readable,
            const std::function<bool()>& filling);
  // The read under way handed over a write event for `path`.
  void Wrote(const std::string& path);
  // A read ended at `now`; `more`: it filled its buffer, and what is left
  // behind is read at once.
  void Read(Clock::time_point now, bool more);
  // Whether the loop waits on the notifier's descriptor: not while holding,
  // since it stays readable until it is read.
  bool Polls() const { return !holdEnd; }
  // When the loop must take a turn for the hold: its end, or its next look
  // at the queue; none while not holding.
  std::optional<Clock::time_point> NextDeadline() const;

 private:
  const Clock::duration hold;
  const Clock::duration look;
  std::optional<Clock::time_point> lastRead;
  bool leftBehind = false;  // by the last read
  // The names written in the last read and in the one under way, and
  // whether one was written in both or twice in one: then a file is being
  // written in pieces.
  std::unordered_set<std::string> writtenBefore, written;
  bool repeated = false;  // in the read under way
  bool inPieces = false;  // by the last read
  std::optional<Clock::time_point> holdEnd;  // while holding
  Clock::time_point nextLook;                // while holding
};

}  // namespace velt::daemon
