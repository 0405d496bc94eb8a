#pragma once
// Which proxy an HTTP request takes, from the environment: HTTP_PROXY or
// http_proxy for http, HTTPS_PROXY or https_proxy for https, NO_PROXY or
// no_proxy for exceptions. Requests to localhost and to loopback addresses
// never take one. Any thread.

#include <string>
#include <string_view>

namespace velt::platform {

// The proxy for a request to `host` (a name or an IP address, IPv6 without
// brackets, any case) at `port` over `scheme`, or "" for a direct one.
std::string ProxyFor(std::string_view scheme, std::string_view host, int port);

// The same for a whole URL ("" when it cannot be parsed).
std::string ProxyForUrl(std::string_view url);

// `host` without its port and brackets, in lower case, and the port (the
// scheme's default when none is written, 0 when it cannot tell).
std::pair<std::string, int> SplitHostPort(std::string_view scheme,
                                          std::string_view hostPort);

}  // namespace velt::platform
