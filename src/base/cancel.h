#pragma once
// The cancellation of a daemon run: one token per run, cancelled once by the
// first SIGINT or SIGTERM (the main loop calls Cancel). Workers poll
// Cancelled(), or hang wake-ups and transfer aborts on StopToken() with
// std::stop_callback. Every member is safe from any thread.

#include <stop_token>
#include <string_view>

#include "base/error.h"

namespace velt::base {

// The reason a cancelled token gives.
inline constexpr std::string_view kCancelledReason = "context canceled";

// The error of work given up because a token was cancelled: kCancelledReason
// as a Cancelled leaf.
Error CancelledError();

class CancelToken {
 public:
  CancelToken() = default;  // not cancelled
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Cancels the token and runs the callbacks registered on StopToken() on
  // this thread. The first call wins; later calls do nothing.
  void Cancel();
  // Whether Cancel has been called. Never blocks.
  bool Cancelled() const { return source.stop_requested(); }
  // kCancelledReason once cancelled, else "".
  std::string_view Reason() const;

  // For `std::stop_callback cb(token.StopToken(), fn);`, which runs fn at
  // Cancel, or at once when already cancelled. The token must outlive the
  // stop_token's use.
  std::stop_token StopToken() const { return source.get_token(); }

 private:
  // Read-only after construction (its state changes once, by itself).
  std::stop_source source;
};

}  // namespace velt::base
