/*
 * Runs a table of requests through ProxyFor with the proxy variables set in the test's own
 * environment, in upper case and in lower case, and removes them afterwards.
 */
#include "platform/proxy.h"

#include <stdlib.h>

#include "gtest/gtest.h"

namespace velt::platform {
namespace {

TEST(ProxyForTest, Cases) {
  setenv("HTTP_PROXY", "http://proxy:3128", 1);
  setenv("https_proxy", "http://tls-proxy:3128", 1);
  setenv("NO_PROXY",
         " skip.org, .sub.net,10.1.0.0/16,[fd00::1]:8080, 192.0.2.7", 1);
  struct Case {
    const char* scheme;
    const char* host;
    int port;
    const char* want;
  };
  const Case kCases[] = {
      {"http", "example.org", 80, "http://proxy:3128"},
      {"https", "example.org", 443, "http://tls-proxy:3128"},
      {"http", "localhost", 80, ""},
      {"http", "127.0.0.9", 80, ""},
      {"http", "::1", 80, ""},
      {"http", "skip.org", 80, ""},
      {"http", "api.skip.org", 80, ""},
      {"http", "noskip.org", 80, "http://proxy:3128"},
      {"http", "sub.net", 80, "http://proxy:3128"},
      {"http", "a.sub.net", 80, ""},
      {"http", "10.1.2.3", 80, ""},
      {"http", "10.2.0.1", 80, "http://proxy:3128"},
      {"http", "fd00::1", 8080, ""},
      {"http", "fd00::1", 80, "http://proxy:3128"},
      {"http", "192.0.2.7", 80, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.want, ProxyFor(c.scheme, c.host, c.port));
  }
  unsetenv("HTTP_PROXY");
  unsetenv("https_proxy");
  unsetenv("NO_PROXY");
}

}  // namespace
}  // namespace velt::platform
