// The client against a TLS server: certificate checks, and a redirect from
// http to https.

#include <httplib.h>

#include <cstring>
#include <thread>

#include "gtest/gtest.h"
#include "platform/http_client.h"
#include "testutil/connect_proxy.h"
#include "testutil/outcome.h"
#include "testutil/receiver.h"
#include "testutil/run_binary.h"
#include "testutil/temp_dir.h"

namespace velt::platform {
namespace {

// Serves the four bytes "data" from a literal. ReadAt copies the smaller of len and what is left
// after offset: at offset 1 with room for 10 it copies "ata" and returns 3, and at offset 4 it
// returns 0. Offsets must lie within 0 to 4.
class EmptyBody : public BodySource {
 public:
  std::uint64_t Size() const override { return 4; }
  base::Result<std::size_t> ReadAt(std::uint64_t offset, char* buf,
                                   std::size_t len) override {
    const std::size_t n = std::min<std::size_t>(len, 4 - offset);
    std::memcpy(buf, "data" + offset, n);
    return n;
  }
};

// A TLS server on 127.0.0.1 with a certificate made for the test.
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testutil::RunResult made = testutil::RunBinary(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1,DNS:upload.test", "-keyout",
         dir.Join("key.pem"), "-out", dir.Join("cert.pem")});
    ASSERT_EQ(0, made.Status) << made.Err;
    server = std::make_unique<httplib::SSLServer>(dir.Join("cert.pem").c_str(),
                                                  dir.Join("key.pem").c_str());
    ASSERT_TRUE(server->is_valid());
    // Handlers run on the server's threads while the tests read the lists on their own, hence the
    // lock. /down records nothing, so the lists hold requests to /api alone.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::scoped_lock lock(mu);
      methods.push_back(req.method);
      authorizations.push_back(req.get_header_value("Authorization"));
      res.status = 200;
    };
    server->Get("/api", record);
    server->Post("/api", record);
    server->Post("/down", [this](const httplib::Request&, httplib::Response& res) {
      std::scoped_lock lock(mu);
      // A 307 keeps method and body, so a client that follows it posts the same data again.
      res.status = 307;
      res.set_header("Location", downTarget);
    });
    // Binding before the thread starts makes the port known here, and httpsUrl() depends on it.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen_after_bind(); });
    // Bounded wait until the server thread has started listening.
    for (int i = 0; i < 1000 && !server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void TearDown() override {
    // stop() makes listen_after_bind return, so it has to come before join. Both checks matter
    // because gtest runs TearDown even when an assertion in SetUp failed early, with no server or
    // no thread yet.
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  base::Result<HttpAnswer> post(HttpClient& client, const std::string& url) {
    HttpRequest request;
    request.Url = url;
    request.Headers = {{"Authorization", "Bearer k"}};
    // The request points at the fixture's body, which outlives the call.
    request.Body = &body;
    return client.Post(request, std::stop_token());
  }

  std::string httpsUrl() const {
    return "https://127.0.0.1:" + std::to_string(port) + "/api";
  }

  testutil::TempDir dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  EmptyBody body;
  std::mutex mu;
  std::vector<std::string> methods, authorizations;
  std::string downTarget;  // where /down redirects to; guarded by mu
};

TEST_F(TlsServerTest, CertificateIsVerified) {
  // With default options the client has just the system's roots, and the self-signed certificate
  // is not among them.
  HttpClient system{HttpClientOptions()};
  base::Result<HttpAnswer> refused = post(system, httpsUrl());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Post \"" + httpsUrl() + "\": "))
      << refused.error().Text();

  HttpClientOptions options;
  // A self-signed certificate is its own issuer, so naming it as the CA file is enough to trust
  // it.
  options.CaFile = dir.Join("cert.pem");
  HttpClient trusting(options);
  base::Result<HttpAnswer> answer = post(trusting, httpsUrl());
  ASSERT_TRUE(testutil::Succeeded(answer));
  EXPECT_EQ(200, answer->StatusCode);
}

TEST_F(TlsServerTest, MovedFromHttpToHttps) {
  testutil::Receiver plain;
  testutil::Reply moved;
  moved.Status = 301;
  moved.Headers = {{"Location", httpsUrl()}};
  plain.ReplyWith(moved);
  HttpClientOptions options;
  options.CaFile = dir.Join("cert.pem");
  HttpClient client(options);
  base::Result<HttpAnswer> answer = post(client, plain.Url() + "/api");
  ASSERT_TRUE(testutil::Succeeded(answer));
  EXPECT_EQ(200, answer->StatusCode);
  std::scoped_lock lock(mu);
  // The 301 turned the POST into a GET, and the key came along to the https address.
  EXPECT_EQ(std::vector<std::string>{"GET"}, methods);
  EXPECT_EQ(std::vector<std::string>{"Bearer k"}, authorizations);
}

// Once an exchange has been encrypted, the key never travels in clear
// text again, not even back to the same host.
TEST_F(TlsServerTest, KeyNeverSentOverHttpAfterHttps) {
  testutil::Receiver plain;
  {
    // The handler of /down takes mu to read downTarget. This block releases the lock before
    // post(), which would otherwise wait for an answer the handler could not give.
    std::scoped_lock lock(mu);
    downTarget = plain.Url() + "/api";
  }
  HttpClientOptions options;
  options.CaFile = dir.Join("cert.pem");
  HttpClient client(options);
  const std::string first = "https://127.0.0.1:" + std::to_string(port) + "/down";
  base::Result<HttpAnswer> answer = post(client, first);
  ASSERT_TRUE(testutil::Succeeded(answer));
  EXPECT_EQ(200, answer->StatusCode);
  // Checked fatally, since the next lines index the first request.
  ASSERT_EQ(1u, plain.Count());
  EXPECT_EQ("", plain.Requests()[0].Header("Authorization"));
  EXPECT_EQ("data", plain.Requests()[0].Body);
}

// Through an https proxy's tunnel only the server's own answer counts:
// the proxy's "200 Connection established" is never taken for it.
TEST_F(TlsServerTest, ThroughProxyTunnelOnlyTheServerDecides) {
  testutil::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Ok());
  // The variable is process-wide. It is set before the clients are built and removed ahead of the
  // first fatal assertion after the loop, so it does not leak into other tests.
  setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);
  const std::string url = "https://upload.test:" + std::to_string(port) + "/api";
  HttpClientOptions trusting;
  trusting.CaFile = dir.Join("cert.pem");
  // Bounds the silent case, where no answer would end the wait.
  trusting.Timeout = std::chrono::milliseconds(2000);
  struct Case {
    const char* name;
    testutil::TunnelMode mode;
    bool trust;
    bool succeeds;
  };
  const Case kCases[] = {
      {"relayed to a trusted server", testutil::TunnelMode::Relay, true, true},
      {"certificate refused", testutil::TunnelMode::Relay, false, false},
      {"tunnel reset", testutil::TunnelMode::Reset, true, false},
      {"tunnel silent", testutil::TunnelMode::Silent, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    proxy.SetMode(c.mode);
    HttpClientOptions options = trusting;
    if (!c.trust) options.CaFile.clear();  // the system's roots refuse it
    HttpClient client(options);
    base::Result<HttpAnswer> answer = post(client, url);
    EXPECT_EQ(c.succeeds, answer.has_value())
        << (answer ? std::to_string(answer->StatusCode) : answer.error().Text());
    if (answer) {
      EXPECT_EQ(200, answer->StatusCode);
    }
  }
  unsetenv("HTTPS_PROXY");
  const auto heads = proxy.Requests();
  // Four cases, one CONNECT each: a failed tunnel is not tried a second time.
  ASSERT_EQ(4u, heads.size());
  EXPECT_EQ("CONNECT", heads[0].Method);
  EXPECT_EQ("upload.test:" + std::to_string(port), heads[0].Target);
  // Only the server got the key, inside the tunnel.
  EXPECT_EQ("", heads[0].Header("Authorization"));
  std::scoped_lock lock(mu);
  // One entry from four cases: with the certificate refused, the handshake fails before the
  // request and its key are sent.
  EXPECT_EQ(std::vector<std::string>{"Bearer k"}, authorizations);
}

}  // namespace
}  // namespace velt::platform
