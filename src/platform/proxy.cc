/*
 * Decides which proxy, if any, a request should go through, from the proxy environment variables
 * and the NO_PROXY exceptions. A URL is parsed and its host split from its port, then loopback
 * hosts are ruled out, the variable for the scheme is read, and each exception is tried until one
 * matches. An empty string means a direct connection. The environment is read again on each lookup
 * that gets past the loopback test, and nothing is cached.
 */
#include "platform/proxy.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "base/url.h"

namespace velt::platform {
namespace {

// An IPv4 address fills the first four bytes and the rest stay zero, so two addresses of one
// family can be compared over all 16.
struct Ip {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
};

std::optional<Ip> parseIp(const std::string& text) {
  Ip ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return ip;
}

bool isLoopback(const Ip& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                            0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.bytes, kLoopback6, 16) == 0 ||
         (std::memcmp(ip.bytes, kMapped, 12) == 0 && ip.bytes[12] == 127);
}

// Compares the leading `prefix` bits, highest bit of each byte first; 0 matches any address of the
// same family. The caller must keep `prefix` within the family's 32 or 128 bits, or the index runs
// past the address.
bool inNetwork(const Ip& ip, const Ip& net, int prefix) {
  if (ip.family != net.family) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((ip.bytes[bit / 8] & mask) != (net.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// A variable set to the empty string counts as unset, so the lower-case name is still tried.
std::string getenvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Whether one NO_PROXY entry (lower case, trimmed) covers host and port.
bool entryMatches(const std::string& entry, const std::string& host, int port,
                  const std::optional<Ip>& hostIp) {
  if (entry == "*") return true;
  if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
    std::optional<Ip> net = parseIp(entry.substr(0, slash));
    int prefix = -1;
    const char* end = entry.data() + entry.size();
    // With no digits after the slash, or a number too large for an int, `prefix` stays -1 and the
    // range test below rejects the entry.
    if (!net || std::from_chars(entry.data() + slash + 1, end, prefix).ptr != end) {
      return false;
    }
    const int bits = net->family == AF_INET ? 32 : 128;
    return hostIp && prefix >= 0 && prefix <= bits &&
           inNetwork(*hostIp, *net, prefix);
  }
  // The empty scheme gives port 0 when the entry names none, which then matches every port.
  auto [name, entryPort] = SplitHostPort("", entry);
  if (name.empty()) name = entry;  // an IPv6 address without brackets
  if (entryPort != 0 && entryPort != port) return false;
  if (std::optional<Ip> ip = parseIp(name)) {
    return hostIp && hostIp->family == ip->family &&
           std::memcmp(hostIp->bytes, ip->bytes, 16) == 0;
  }
  // "example.org" covers it and its subdomains, ".example.org" and
  // "*.example.org" only the subdomains.
  if (name.starts_with("*.")) name.erase(0, 1);
  if (!name.starts_with(".")) {
    if (host == name) return true;
    name.insert(0, ".");
  }
  // The leading dot keeps "notexample.org" from matching "example.org".
  return host.size() > name.size() && host.ends_with(name);
}

}  // namespace

// Brackets are stripped: "[::1]:8080" gives "::1" and 8080. An unclosed bracket, or several colons
// without brackets, gives an empty host and port 0.
std::pair<std::string, int> SplitHostPort(std::string_view scheme,
                                          std::string_view hostPort) {
  std::string host;
  std::string_view rest;
  if (hostPort.starts_with("[")) {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return {"", 0};
    host = hostPort.substr(1, close - 1);
    rest = hostPort.substr(close + 1);
  } else if (std::count(hostPort.begin(), hostPort.end(), ':') > 1) {
    return {"", 0};
  } else {
    const std::size_t colon = hostPort.find(':');
    host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) rest = hostPort.substr(colon);
  }
  int port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  if (rest.size() > 1 && rest[0] == ':') {
    // Without digits to read, `port` keeps the scheme's default.
    std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
  }
  return {base::ToLowerAscii(host), port};
}

// Expects an IPv6 host without brackets, since parseIp would not recognise it otherwise. Any
// scheme but "https" uses the HTTP variables.
std::string ProxyFor(std::string_view scheme, std::string_view hostIn,
                     int port) {
  const std::string host = base::ToLowerAscii(hostIn);
  const std::optional<Ip> hostIp = parseIp(host);
  if (host == "localhost" || (hostIp && isLoopback(*hostIp))) return "";
  const std::string proxy = scheme == "https"
                                ? getenvAny("HTTPS_PROXY", "https_proxy")
                                : getenvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  const std::string noProxy = getenvAny("NO_PROXY", "no_proxy");
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    const std::string entry = base::ToLowerAscii(
        base::TrimSpace(std::string_view(noProxy).substr(start, comma - start)));
    if (!entry.empty() && entryMatches(entry, host, port, hostIp)) return "";
    start = comma + 1;
  }
  return proxy;
}

std::string ProxyForUrl(std::string_view url) {
  base::Result<base::Url> parsed = base::ParseUrl(url);
  // An unparsable URL gives the same empty result as a direct connection.
  if (!parsed) return "";
  auto [host, port] = SplitHostPort(parsed->Scheme, parsed->Host);
  return ProxyFor(parsed->Scheme, host, port);
}

}  // namespace velt::platform
