#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace velt::base {
namespace {

bool isAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An ASCII byte that may stand unescaped in a host part.
bool isHostChar(unsigned char c) {
  constexpr std::string_view kOthers = "-._~!$&'()*+,;=:[]<>\"";
  return isAlpha(c) || isDigit(c) || kOthers.find(c) != std::string_view::npos;
}

bool isUserinfoChar(unsigned char c) {
  constexpr std::string_view kOthers = "-._:~!$&'()*+,;=%@";
  return isAlpha(c) || isDigit(c) || kOthers.find(c) != std::string_view::npos;
}

// Empty, or ":" followed by digits only.
bool isPortSuffix(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  for (unsigned char c : s.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The escape starting at s[pos] ("%" and two hex digits) as a byte, or -1.
int escapedByte(std::string_view s, std::size_t pos) {
  if (pos + 2 >= s.size()) return -1;
  const int hi = hexValue(s[pos + 1]);
  const int lo = hexValue(s[pos + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

Error escapeError(std::string_view s, std::size_t pos) {
  return Error::New("invalid URL escape " + Quote(s.substr(pos, 3)));
}

// Fails on the first "%" not followed by two hex digits.
Error checkEscapes(std::string_view s) {
  for (std::size_t pos = s.find('%'); pos != std::string_view::npos;
       pos = s.find('%', pos + 1)) {
    if (escapedByte(s, pos) < 0) return escapeError(s, pos);
  }
  return {};
}

// Whether the escape `%xx` of byte `b` may stand in a host; inside an IPv6
// zone (`inZone`) anything that could stand unescaped, a blank and "%" may.
bool escapeAllowed(unsigned char b, bool inZone) {
  if (b >= 0x80 || b == '%') return true;
  return inZone && (b == ' ' || isHostChar(b));
}

// Checks and percent-decodes a host part; bytes in [zoneBegin, zoneEnd) follow
// the zone's escape rules.
Result<std::string> decodeHost(std::string_view s, std::size_t zoneBegin,
                               std::size_t zoneEnd) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    const unsigned char c = s[pos];
    if (c == '%') {
      const int b = escapedByte(s, pos);
      if (b < 0) return escapeError(s, pos);
      if (!escapeAllowed(b, pos >= zoneBegin && pos < zoneEnd)) {
        return escapeError(s, pos);
      }
      out += static_cast<char>(b);
      pos += 2;
    } else if (c < 0x80 && !isHostChar(c)) {
      return Error::New("invalid character " + Quote(s.substr(pos, 1)) +
                        " in host name");
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A host part that begins with "[": an IPv6 address, an optional zone after
// "%25", and an optional port after the "]".
Result<std::string> parseBracketedHost(std::string_view s) {
  const std::size_t close = s.rfind(']');
  if (close == std::string_view::npos) {
    return Error::New("missing ']' in host");
  }
  const std::string_view after = s.substr(close + 1);
  if (!isPortSuffix(after)) {
    return Error::New("invalid port " + Quote(after) + " after host");
  }
  std::size_t zone = s.find("%25");
  if (zone > close) zone = close;
  const std::string address(s.substr(1, zone - 1));
  in6_addr parsed;
  if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
    return Error::New("invalid IP-literal " + Quote(s.substr(0, close + 1)));
  }
  return decodeHost(s, zone, close);
}

Result<std::string> parseHost(std::string_view s) {
  if (!s.empty() && s[0] == '[') return parseBracketedHost(s);
  // A "[" past the start cannot open an address; report it before the colons
  // inside it are taken for a port.
  if (s.find('[') != std::string_view::npos) {
    return Error::New("invalid character " + Quote("[") + " in host name");
  }
  if (const std::size_t colon = s.find(':'); colon != std::string_view::npos) {
    const std::string_view port = s.substr(colon);
    if (!isPortSuffix(port)) {
      return Error::New("invalid port " + Quote(port) + " after host");
    }
  }
  return decodeHost(s, std::string_view::npos, std::string_view::npos);
}

// The host of `authority`, the text between "//" and the path; the user
// information before its last "@" is checked after the host.
Result<std::string> parseAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority);
  Result<std::string> host = parseHost(authority.substr(at + 1));
  if (!host) return host;
  const std::string_view userinfo = authority.substr(0, at);
  for (unsigned char c : userinfo) {
    if (!isUserinfoChar(c)) return Error::New("invalid userinfo");
  }
  if (Error err = checkEscapes(userinfo)) return err;
  return host;
}

// Splits off a leading scheme into `scheme` (lower-cased, or empty when there
// is none) and leaves the text after its colon in `rest`.
Error splitScheme(std::string_view text, std::string& scheme,
                  std::string_view& rest) {
  scheme.clear();
  rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c != ':') return {};
    if (i == 0) return Error::New("missing protocol scheme");
    scheme = ToLowerAscii(text.substr(0, i));
    rest = text.substr(i + 1);
    return {};
  }
  return {};
}

// Everything between the scheme and the fragment: fills url.Host when there
// is an authority and checks the path.
Error parseRest(std::string_view rest, Url& url) {
  rest = rest.substr(0, rest.find('?'));  // the query is not checked
  if (rest.empty() || rest[0] != '/') {
    if (!url.Scheme.empty()) return {};  // opaque: nothing more to check
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  const bool hasAuthority = rest.starts_with("//") &&
                            (!url.Scheme.empty() || !rest.starts_with("///"));
  if (hasAuthority) {
    rest.remove_prefix(2);
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    Result<std::string> host = parseAuthority(rest.substr(0, slash));
    if (!host) return host.error();
    url.Host = std::move(*host);
    rest.remove_prefix(slash);
  }
  return checkEscapes(rest);
}

}  // namespace

Result<Url> ParseUrl(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  const std::string_view beforeFragment = raw.substr(0, hash);
  auto fail = [](std::string_view quoted, const Error& reason) {
    return Error::Wrap("parse " + Quote(quoted), reason);
  };
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) {
      return fail(beforeFragment,
                  Error::New("invalid control character in URL"));
    }
  }
  Url url;
  std::string_view rest;
  if (Error err = splitScheme(beforeFragment, url.Scheme, rest)) {
    return fail(beforeFragment, err);
  }
  if (Error err = parseRest(rest, url)) return fail(beforeFragment, err);
  if (hash != std::string_view::npos) {
    if (Error err = checkEscapes(raw.substr(hash + 1))) return fail(raw, err);
  }
  return url;
}

}  // namespace velt::base
