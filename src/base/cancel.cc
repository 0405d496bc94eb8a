/*
 * Keeps the cancelled state in a std::stop_source, whose one-way stop request also decides the
 * reason given.
 */
#include "base/cancel.h"

namespace velt::base {

void CancelToken::Cancel() { source.request_stop(); }

std::string_view CancelToken::Reason() const {
  return Cancelled() ? kCancelledReason : std::string_view();
}

Error CancelledError() {
  return Error::Cancelled(std::string(kCancelledReason));
}

}  // namespace velt::base
