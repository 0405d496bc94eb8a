#pragma once
// Shared by the configuration unit and its tests only.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velt::config {

// The lower-case scheme, "://" and the host part of `text` (trimmed), or why
// it is not an absolute http or https address. Outside brackets the host's
// "%" and white space stand escaped, so that the result normalises to itself.
base::Result<std::string> normalizeBaseURL(std::string_view text);

}  // namespace velt::config
