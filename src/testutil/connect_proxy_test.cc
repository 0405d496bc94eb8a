/*
 * Runs one CONNECT per case through a new proxy and checks the answer, the recorded head and what
 * the tunnel then does. A Receiver shared by the cases plays the target, and a RawClient shows the
 * bytes and the way the connection ends. The receiver is cleared before each case, so its count
 * tells whether that case's request got through the tunnel.
 */
#include "testutil/connect_proxy.h"

#include <string>

#include "gtest/gtest.h"
#include "testutil/raw_client.h"
#include "testutil/receiver.h"

namespace velt::testutil {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{5000};
constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST(ConnectProxyTest, Tunnels) {
  Receiver receiver;
  receiver.ReplyWith({.Body = "through"});
  const std::string port = std::to_string(receiver.Port());
  // What the client sees after its CONNECT and one request into the tunnel.
  enum class Then { Relayed, Reset, Silence, Refused };
  struct Case {
    std::string target;
    TunnelMode mode;
    std::string wantHead;  // the proxy's answer to the CONNECT
    Then then;
  };
  const Case kCases[] = {
      {"127.0.0.1:" + port, TunnelMode::Relay, kEstablished, Then::Relayed},
      {"localhost:" + port, TunnelMode::Relay, kEstablished, Then::Relayed},
      {"127.0.0.1:" + port, TunnelMode::Reset, kEstablished, Then::Reset},
      {"127.0.0.1:" + port, TunnelMode::Silent, kEstablished, Then::Silence},
      {"0.0.0.0:" + port, TunnelMode::Relay, "HTTP/1.1 403 Forbidden\r\n",
       Then::Refused},
      {"127.0.0.1:1", TunnelMode::Relay, "HTTP/1.1 502 Bad Gateway\r\n",
       Then::Refused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target + " " + std::to_string(static_cast<int>(c.mode)));
    ConnectProxy proxy;
    ASSERT_TRUE(proxy.Ok());
    proxy.SetMode(c.mode);
    receiver.Clear();
    RawClient client(proxy.Port());
    client.Send("CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target +
                "\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    const std::string head = client.ReadUntil([](const std::string& s) {
      return s.find("\r\n\r\n") != std::string::npos;
    });
    // Position 0 makes this a prefix test, so the refused cases need to name only the status line
    // and not the header fields after it.
    EXPECT_EQ(0u, head.find(c.wantHead)) << head;
    // The proxy records a head before it answers, so this returns at once when the answer has
    // come.
    ASSERT_TRUE(proxy.WaitForCount(1, kPatience));
    const ReceivedRequest got = proxy.Requests().at(0);
    EXPECT_EQ("CONNECT", got.Method);
    EXPECT_EQ(c.target, got.Target);
    EXPECT_EQ("Basic dTpw", got.Header("Proxy-Authorization"));
    if (c.then == Then::Refused) continue;

    // A reset tunnel may refuse the bytes already.
    if (c.then != Then::Reset)
      client.Send("GET /in HTTP/1.1\r\nConnection: close\r\n\r\n");
    switch (c.then) {
      case Then::Relayed:
        // The receiver's reply comes back byte for byte, with nothing added by the proxy;
        // "through" is the 7 bytes of Content-Length.
        EXPECT_EQ(
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
            "through",
            client.ReadToEnd());
        EXPECT_TRUE(client.Ended());
        EXPECT_EQ("/in", receiver.Requests().at(0).Target);
        break;
      case Then::Reset:
        EXPECT_EQ("", client.ReadToEnd());
        EXPECT_TRUE(client.WasReset());
        break;
      case Then::Silence:
        // Silence can only be shown for a limited time: nothing within 300 ms, and the connection
        // still open.
        EXPECT_EQ("", client.ReadToEnd(milliseconds(300)));
        EXPECT_FALSE(client.Ended());
        break;
      case Then::Refused:
        break;
    }
    if (c.then != Then::Relayed) {
      // Outside Relay mode the target may be connected, but no request may reach it.
      EXPECT_EQ(0u, receiver.Count());
    }
  }
}

}  // namespace
}  // namespace velt::testutil
