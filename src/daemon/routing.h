#pragma once
// Which settled paths are uploaded, and where to: a ".pdf" file directly in
// the PDF directory or a ".json" file directly in the JSON directory. Purely
// lexical; any thread.

#include <string>
#include <utility>

#include "config/config.h"

namespace velt::daemon {

// The target URL (api_url + "/api") and true for an accepted path; "" and
// false otherwise.
std::pair<std::string, bool> resolveTargetURL(const std::string& filePath,
                                              const config::Config& cfg);

}  // namespace velt::daemon
