#include "upload/failure_cause.h"

namespace velt::upload {

using Cause = Delivery::Cause;

std::optional<Cause> CauseOfStatus(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  // Refusals of the key and throttling say nothing against the file: any
  // file would fare the same until the API takes files again.
  if (status == 401 || status == 403 || status == 408 || status == 429 ||
      (status >= 500 && status <= 599)) {
    return Cause::Unreachable;
  }
  return Cause::Refused;
}

std::optional<Cause> CauseOfExchange(
    const base::Result<platform::HttpAnswer>& answer,
    platform::PostFailure failure) {
  if (answer) return CauseOfStatus(answer->StatusCode);
  switch (failure) {
    case platform::PostFailure::Cancelled:
      return std::nullopt;
    case platform::PostFailure::RedirectLimit:
      return Cause::Refused;
    case platform::PostFailure::BodyRead:
      return Cause::Unreadable;
    case platform::PostFailure::None:
    case platform::PostFailure::Transport:
      break;
  }
  return Cause::Unreachable;
}

std::optional<bool> AnsweredGiven(bool succeeded, std::optional<Cause> cause) {
  if (succeeded) return true;
  if (cause == Cause::Refused) return true;
  if (cause == Cause::Unreachable) return false;
  return std::nullopt;
}

}  // namespace velt::upload
