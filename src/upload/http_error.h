#pragma once
// The error of an answer outside 200..299: only its text is ever looked at,
// so it is made as a plain base::Error. Any thread.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace velt::upload {

// "HTTP Error: status code %d, body: %s", the body as the HTTP client
// decoded it (its first 64 KiB at most), bytes as received.
base::Error HTTPError(std::int64_t statusCode, std::string_view body);

}  // namespace velt::upload
