#pragma once
// Why an upload attempt failed, in the terms of Delivery::Cause: what tells
// the daemon whether a file is worth offering again once the API answers.
// Pure functions; any thread.

#include <optional>

#include "base/error.h"
#include "platform/http_client.h"
#include "upload/delivery.h"

namespace velt::upload {

// The cause of a final answer with `status`: none for 200..299;
// Unreachable for 401, 403, 408, 429 and 500..599; Refused for any other.
std::optional<Delivery::Cause> CauseOfStatus(long status);

// The cause of an exchange's failure, from `answer` and `failure` as
// HttpClient::Post gave them: that of the final answer's status; with no
// final answer Unreachable, but Refused for the redirect limit, Unreadable
// when the body (the file) could not be read, and none when the exchange
// was cancelled, which says nothing about the API or the file.
std::optional<Delivery::Cause> CauseOfExchange(
    const base::Result<platform::HttpAnswer>& answer,
    platform::PostFailure failure);

// Whether an exchange whose failure (if any) had `cause` shows that the API
// answered: true after a 2xx and when it refused the file, false when it
// could not be reached, none when the exchange told nothing of it (it was
// cancelled, or the file could not be read).
std::optional<bool> AnsweredGiven(bool succeeded,
                                  std::optional<Delivery::Cause> cause);

}  // namespace velt::upload
