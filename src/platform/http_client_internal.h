#pragma once
// Shared by the HTTP client and its tests only.

#include <string>

namespace velt::platform {

// Whether `host` is `first` or one of its subdomains (both in lower case,
// without port); IPv6 addresses match only themselves.
bool sameOrSubdomain(const std::string& host, const std::string& first);

}  // namespace velt::platform
