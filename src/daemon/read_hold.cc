/*
 * Decides at each turn whether to read now, from what Wrote and Read noted of the reads before.
 * Read makes the finished read's names the ones to compare with and clears the hold; a later Turn
 * arms it.
 */
#include "daemon/read_hold.h"

#include <algorithm>

namespace velt::daemon {

bool ReadHold::Turn(Clock::time_point now, bool readable,
                    const std::function<bool()>& filling) {
  if (!readable && !holdEnd) return false;
  // The order guards the dereference: inPieces is set by Read alone, which sets lastRead too.
  if (!inPieces || leftBehind || now >= *lastRead + hold) {
    holdEnd.reset();
    return true;
  }
  if (!holdEnd || now >= nextLook) {
    if (filling()) {
      holdEnd.reset();
      return true;
    }
    nextLook = now + look;
  }
  holdEnd = *lastRead + hold;
  return false;
}

void ReadHold::Wrote(const std::string& path) {
  const bool twice = !written.insert(path).second;
  repeated = repeated || twice || writtenBefore.contains(path);
}

void ReadHold::Read(Clock::time_point now, bool more) {
  lastRead = now;
  leftBehind = more;
  inPieces = repeated;
  repeated = false;
  writtenBefore.swap(written);
  written.clear();
  holdEnd.reset();
}

std::optional<ReadHold::Clock::time_point> ReadHold::NextDeadline() const {
  if (!holdEnd) return std::nullopt;
  return std::min(*holdEnd, nextLook);
}

}  // namespace velt::daemon
