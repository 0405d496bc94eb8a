/*
 * Keeps the times of the last movement, of the end of the request body and of the answer's header,
 * and compares them with the limit when asked. A time not yet set switches its rule off, so a
 * fresh watch reports nothing however long it waits.
 */
#include "platform/stall_watch.h"

namespace velt::platform {
namespace {

// "30s", or "300ms" for a limit that is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  // 30000 gives "30s", but 1500 gives "1500ms", because whole seconds would cut it to 1.
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

std::string StallText(Stall stall, std::chrono::milliseconds limit) {
  switch (stall) {
    case Stall::None:
      return "";
    case Stall::NoAnswer:
      return "no answer within " + durationText(limit) + " after the request";
    case Stall::SlowBody:
      return "the answer's body took longer than " + durationText(limit);
    case Stall::Idle:
      return "nothing sent or received for " + durationText(limit);
  }
  return "";
}

void StallWatch::Connected(TimePoint now) {
  if (!lastMove) lastMove = now;
}

void StallWatch::Moved(std::uint64_t sentNow, std::uint64_t receivedNow,
                       TimePoint now) {
  // Repeated counts leave lastMove alone; otherwise frequent polling would hide an idle
  // connection.
  if (sentNow == sent && receivedNow == received) return;
  sent = sentNow;
  received = receivedNow;
  lastMove = now;
}

void StallWatch::BodySent(TimePoint now) {
  if (!bodySentAt) bodySentAt = now;
}

void StallWatch::HeaderReceived(TimePoint now) {
  if (!headerAt) headerAt = now;
}

Stall StallWatch::Check(TimePoint now) const {
  // The header's arrival ends this rule for good and starts the next one. Both come before the
  // idle rule, so when two are due at once the more specific reason is reported.
  if (bodySentAt && !headerAt && now - *bodySentAt >= limit) {
    return Stall::NoAnswer;
  }
  if (headerAt && now - *headerAt >= limit) return Stall::SlowBody;
  if (lastMove && now - *lastMove >= limit) return Stall::Idle;
  return Stall::None;
}

}  // namespace velt::platform
