#include "platform/http_client.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "gtest/gtest.h"
#include "platform/http_client_internal.h"
#include "testutil/outcome.h"
#include "testutil/process_stats.h"
#include "testutil/receiver.h"
#include "testutil/replies.h"

namespace velt::platform {
namespace {

using testutil::ReceivedRequest;
using testutil::Reply;

// A body held in memory. It keeps no read position, so a redirect that sends the body again simply
// reads from offset 0.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string text) : text(std::move(text)) {}
  std::uint64_t Size() const override { return text.size(); }
  base::Result<std::size_t> ReadAt(std::uint64_t offset, char* buf,
                                   std::size_t len) override {
    // `offset` must not exceed the size: the subtraction is unsigned and would wrap. At the end
    // itself it gives 0, so nothing is copied.
    const std::size_t n = std::min<std::size_t>(len, text.size() - offset);
    std::memcpy(buf, text.data() + offset, n);
    return n;
  }

 private:
  std::string text;
};

// Members are destroyed in reverse order, so the client goes first, while the receiver it may
// still hold connections to is alive.
class HttpClientTest : public ::testing::Test {
 protected:
  // Posts the fixture's body with one field that depends on the host (Authorization) and one that
  // depends on the body (Content-Type), so redirect tests can see each dropped or kept. A default
  // stop_token can never be stopped, so these exchanges are not cancellable.
  base::Result<HttpAnswer> post(const std::string& url) {
    HttpRequest request;
    request.Url = url;
    request.Headers = {{"Authorization", "Bearer k"},
                       {"Content-Type", "text/plain"}};
    request.Body = &body;
    return client.Post(request, std::stop_token());
  }

  // Answers /api with `status` and a Location of `location`, else 200.
  void redirectFirst(int status, const std::string& location) {
    // Captured by copy: the handler runs after this function has returned, when its parameters are
    // gone.
    receiver.SetHandler([=](const ReceivedRequest& r) {
      Reply reply;
      if (r.Target == "/api") {
        reply.Status = status;
        reply.Headers = {{"Location", location}};
      }
      return reply;
    });
  }

  testutil::Receiver receiver;
  StringBody body{"payload"};
  HttpClient client{HttpClientOptions()};
};

// 301, 302 and 303 turn the second request into a GET without body or Content-Type; 307 and 308
// repeat the POST whole. The fields are compared as an ordered list, so a change to the order
// built in headerFields fails here too.
TEST_F(HttpClientTest, RedirectRules) {
  struct Case {
    int status;
    bool keepsBody;
  };
  const Case kCases[] = {
      {301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  const std::string first = receiver.Url() + "/api";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    receiver.Clear();
    redirectFirst(c.status, "/next");
    base::Result<HttpAnswer> answer = post(first);
    ASSERT_TRUE(testutil::Succeeded(answer));
    EXPECT_EQ(200, answer->StatusCode);
    ASSERT_EQ(2u, receiver.Count());
    const ReceivedRequest hop = receiver.Requests()[1];
    EXPECT_EQ("/next", hop.Target);
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "127.0.0.1:" + std::to_string(receiver.Port())},
        {"User-Agent", "velt-connect/development"}};
    if (c.keepsBody) want.push_back({"Content-Length", "7"});
    want.push_back({"Authorization", "Bearer k"});
    if (c.keepsBody) want.push_back({"Content-Type", "text/plain"});
    // The caller's fields and Referer are sorted together by name, which puts Referer after
    // Content-Type. Both hops are http, so the first URL is passed on in full.
    want.push_back({"Referer", first});
    want.push_back({"Accept-Encoding", "gzip"});
    EXPECT_EQ(want, hop.Headers);
    EXPECT_EQ(c.keepsBody ? "POST" : "GET", hop.Method);
    EXPECT_EQ(c.keepsBody ? "payload" : "", hop.Body);
  }
}

TEST_F(HttpClientTest, AuthorizationDroppedForOtherHostForGood) {
  const std::string port = std::to_string(receiver.Port());
  receiver.SetHandler([&](const ReceivedRequest& r) {
    Reply reply;
    if (r.Target == "/api") {
      reply.Status = 307;
      reply.Headers = {{"Location", "http://127.0.0.1:" + port + "/other"}};
    } else if (r.Target == "/other") {
      reply.Status = 307;
      reply.Headers = {{"Location", "http://localhost:" + port + "/back"}};
    }
    return reply;
  });
  base::Result<HttpAnswer> answer = post("http://localhost:" + port + "/api");
  ASSERT_TRUE(testutil::Succeeded(answer));
  const auto requests = receiver.Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("Bearer k", requests[0].Header("Authorization"));
  EXPECT_EQ("", requests[1].Header("Authorization"));
  EXPECT_EQ("", requests[2].Header("Authorization"));
  EXPECT_EQ("payload", requests[2].Body);
}

TEST_F(HttpClientTest, StopsAfterTenRedirects) {
  // /api redirects to itself. The tenth answer is still a redirect and is not followed, so the
  // receiver counts ten requests, not eleven.
  redirectFirst(302, "/api");
  base::Result<HttpAnswer> answer = post(receiver.Url() + "/api");
  ASSERT_FALSE(answer);
  EXPECT_EQ("Post \"" + receiver.Url() + "/api\": stopped after 10 redirects",
            answer.error().Text());
  EXPECT_EQ(10u, receiver.Count());
}

// A body whose source fails at once.
class FailingBody : public BodySource {
 public:
  std::uint64_t Size() const override { return 7; }
  base::Result<std::size_t> ReadAt(std::uint64_t, char*, std::size_t) override {
    return base::Error::New("read body: input/output error");
  }
};

// What kept an exchange from its final answer comes as a kind beside the
// error, so that nobody reads texts to tell a redirect loop from a network.
TEST_F(HttpClientTest, FailureKinds) {
  struct Case {
    const char* name;
    Reply reply;
    std::string url;     // the receiver's /api when empty
    BodySource* source;  // the fixture's body when null
    bool cancelled;      // the token is cancelled before the exchange
    PostFailure want;
  };
  FailingBody failing;
  const Case kCases[] = {
      {"a final answer", Reply{.Status = 500}, "", nullptr, false,
       PostFailure::None},
      {"the redirect limit", testutil::Redirect("/api"), "", nullptr, false,
       PostFailure::RedirectLimit},
      {"a closed port", Reply{}, "http://127.0.0.1:1/api", nullptr, false,
       PostFailure::Transport},
      {"a body that cannot be read", Reply{}, "", &failing, false,
       PostFailure::BodyRead},
      {"cancelled", Reply{}, "", nullptr, true, PostFailure::Cancelled},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    receiver.ReplyWith(c.reply);
    HttpRequest request;
    request.Url = c.url.empty() ? receiver.Url() + "/api" : c.url;
    request.Body = c.source != nullptr ? c.source : &body;
    std::stop_source stop;
    if (c.cancelled) stop.request_stop();
    // Anything but the kind expected, so that Post must set it.
    PostFailure got = c.want == PostFailure::None ? PostFailure::Transport
                                                  : PostFailure::None;
    const base::Result<HttpAnswer> answer =
        client.Post(request, stop.get_token(), &got);
    EXPECT_EQ(c.want == PostFailure::None, answer.has_value());
    EXPECT_EQ(c.want, got);
  }
}

// Without a Location there is nowhere to go, so the 301 counts as final and its body is kept, not
// discarded.
TEST_F(HttpClientTest, RedirectWithoutLocationIsTheAnswer) {
  Reply reply;
  reply.Status = 301;
  reply.Body = "moved";
  receiver.ReplyWith(reply);
  base::Result<HttpAnswer> answer = post(receiver.Url() + "/api");
  ASSERT_TRUE(answer);
  EXPECT_EQ(301, answer->StatusCode);
  EXPECT_EQ("moved", answer->Body);
}

// However large a final answer's body decodes to, the client keeps its
// first 64 KiB and reads no further, whatever the status.
TEST_F(HttpClientTest, AnswerBodyIsCapped) {
  for (int status : {500, 200}) {
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (gzip ? " gzip" : ""));
      Reply reply;
      reply.Status = status;
      // 4 MiB, 64 times the cap. onWrite cuts the transfer short at the cap, yet Post succeeds
      // because the answer's header had already come.
      reply.Body = std::string(4 << 20, 'z');
      reply.Gzip = gzip;
      receiver.ReplyWith(reply);
      base::Result<HttpAnswer> answer = post(receiver.Url() + "/api");
      ASSERT_TRUE(testutil::Succeeded(answer));
      EXPECT_EQ(status, answer->StatusCode);
      EXPECT_EQ(std::string(64 * 1024, 'z'), answer->Body);
    }
  }
}

// A handle serves one exchange after another without starting afresh each
// time: whatever the first exchange did on it (redirects that changed the
// method and dropped the body, a failure, a cut), the next request goes out
// byte for byte as it would from a new handle.
TEST_F(HttpClientTest, NextRequestOnAHandleIsAsOnANewOne) {
  receiver.SetHandler([](const ReceivedRequest& r) {
    if (r.Target == "/see-other") return testutil::Redirect("/temporary", 303);
    if (r.Target == "/temporary") return testutil::Redirect("/done", 307);
    if (r.Target == "/loop") return testutil::Redirect("/loop", 302);
    Reply reply;
    if (r.Target == "/big") reply.Body = std::string(1 << 20, 'z');
    return reply;
  });
  auto postWith = [this](HttpClient& with, const std::string& path,
                         BodySource* source, std::stop_token cancel) {
    HttpRequest request;
    request.Url = receiver.Url() + path;
    request.Headers = {{"Authorization", "Bearer k"},
                       {"Content-Type", "text/plain"}};
    request.Body = source;
    return with.Post(request, std::move(cancel));
  };
  // The one request to /plain among those received.
  auto plainRequest = [this] {
    std::vector<ReceivedRequest> plain;
    for (const ReceivedRequest& r : receiver.Requests()) {
      if (r.Target == "/plain") plain.push_back(r);
    }
    EXPECT_EQ(1u, plain.size());
    return plain.empty() ? ReceivedRequest() : plain[0];
  };
  std::string fresh;
  {
    HttpClient first{HttpClientOptions()};
    ASSERT_TRUE(testutil::Succeeded(
        postWith(first, "/plain", &body, std::stop_token())));
    fresh = plainRequest().Raw;
    ASSERT_NE("", fresh);
  }
  struct Case {
    const char* name;
    const char* path;    // of the first exchange
    BodySource* source;  // the fixture's body when null
    bool cancelled;      // the first exchange is cancelled before it starts
  };
  FailingBody failing;
  const Case kCases[] = {
      {"303 to a GET, then a 307 that keeps it a GET", "/see-other", nullptr,
       false},
      {"a 307 that keeps the body", "/temporary", nullptr, false},
      {"the redirect limit", "/loop", nullptr, false},
      {"an answer cut at the body limit", "/big", nullptr, false},
      {"a body that cannot be read", "/done", &failing, false},
      {"a cancelled exchange", "/done", nullptr, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    receiver.Clear();
    HttpClient used{HttpClientOptions()};
    std::stop_source stop;
    if (c.cancelled) stop.request_stop();
    (void)postWith(used, c.path, c.source != nullptr ? c.source : &body,
                   stop.get_token());
    ASSERT_TRUE(testutil::Succeeded(
        postWith(used, "/plain", &body, std::stop_token())));
    EXPECT_EQ(fresh, plainRequest().Raw);
  }
}

// When a connection kept open turns out dead once the request has gone out,
// libcurl sends the request again on a new one, up to five times in a row;
// such retries in one exchange never count against the next.
TEST_F(HttpClientTest, RetriesOnDeadConnectionsStartAgainEachExchange) {
  std::mutex mu;
  std::set<int> served;  // guarded by mu
  // A connection's first request is answered; a later one is read and the
  // connection closed without an answer.
  receiver.SetHandler([&](const ReceivedRequest& r) {
    std::scoped_lock lock(mu);
    Reply reply;
    if (!served.insert(r.Connection).second) {
      reply.NeverAnswer = true;
      reply.HoldFor = std::chrono::milliseconds(0);
    }
    return reply;
  });
  constexpr int kExchanges = 8;
  for (int i = 0; i < kExchanges; ++i) {
    SCOPED_TRACE(i);
    base::Result<HttpAnswer> answer = post(receiver.Url() + "/api");
    ASSERT_TRUE(testutil::Succeeded(answer));
    EXPECT_EQ(200, answer->StatusCode);
  }
  // Each exchange but the first was sent twice, the second time whole.
  const std::vector<ReceivedRequest> requests = receiver.Requests();
  ASSERT_EQ(2u * kExchanges - 1, requests.size());
  for (const ReceivedRequest& r : requests) EXPECT_EQ("payload", r.Body);
}

// A connection left idle is closed after the idle limit: an idle program
// holds no sockets (or the descriptors of their wake-ups).
TEST(HttpClientIdleTest, IdleConnectionsAreClosed) {
  testutil::Receiver receiver;
  // Taken with the receiver running but before the client exists, so that whatever the client
  // opens shows as a difference.
  const long before = testutil::StatsOf(getpid()).Fds;
  HttpClientOptions options;
  options.IdleLimit = std::chrono::milliseconds(200);
  HttpClient client(options);
  StringBody body("payload");
  HttpRequest request;
  request.Url = receiver.Url() + "/api";
  request.Body = &body;
  ASSERT_TRUE(client.Post(request, std::stop_token()));
  EXPECT_GT(testutil::StatsOf(getpid()).Fds, before);
  long now = -1;
  // Polls for up to about 10 seconds, since the sweeper closes the handle on its own thread some
  // time after the 200 ms limit.
  for (int i = 0; i < 100 && (now = testutil::StatsOf(getpid()).Fds) > before;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(before, now);
}

TEST(SameOrSubdomainTest, Cases) {
  EXPECT_TRUE(sameOrSubdomain("example.org", "example.org"));
  EXPECT_TRUE(sameOrSubdomain("api.example.org", "example.org"));
  // The suffix matches, but the character before it is 'd', not a dot.
  EXPECT_FALSE(sameOrSubdomain("badexample.org", "example.org"));
  EXPECT_FALSE(sameOrSubdomain("example.org", "api.example.org"));
  // The colon marks an IPv6 address, which is refused before suffixes are compared.
  EXPECT_FALSE(sameOrSubdomain("::1", "1"));
}

TEST_F(HttpClientTest, ProxyFromEnvironment) {
  // The client already exists here; the variable still counts because the proxy is looked up for
  // each request. It is process-wide, hence the unsetenv at the end.
  setenv("HTTP_PROXY", receiver.Url().c_str(), 1);
  base::Result<HttpAnswer> answer = post("http://upload.invalid/api");
  ASSERT_TRUE(testutil::Succeeded(answer));
  ASSERT_EQ(1u, receiver.Count());
  // A request through an http proxy names the whole URL as its target. The .invalid host cannot
  // resolve, so only the proxy can have answered.
  EXPECT_EQ("http://upload.invalid/api", receiver.Requests()[0].Target);
  // Never for loopback: this goes straight to a closed port and fails.
  EXPECT_FALSE(post("http://127.0.0.1:1/api"));
  EXPECT_EQ(1u, receiver.Count());
  unsetenv("HTTP_PROXY");
}

// The time limit of an exchange covers the wait for the answer.
TEST_F(HttpClientTest, LimitCoversTheWaitForTheAnswer) {
  Reply late;
  late.Delay = std::chrono::milliseconds(3000);
  receiver.ReplyWith(late);
  HttpClientOptions options;
  // The loop polls every 75 ms here (a quarter of the limit), so the stall is noticed long before
  // the reply at 3000 ms.
  options.Timeout = std::chrono::milliseconds(300);
  HttpClient quick(options);
  HttpRequest request;
  request.Url = receiver.Url() + "/api";
  request.Body = &body;
  base::Result<HttpAnswer> answer = quick.Post(request, std::stop_token());
  ASSERT_FALSE(answer);
  EXPECT_EQ(
      "Post \"" + request.Url + "\": no answer within 300ms after the request",
      answer.error().Text());
  EXPECT_FALSE(answer.error().IsCancelled());
}

// An option libcurl refuses (here a negative idle limit, which it cannot
// take for a connection's age) fails the exchange, named, before anything
// is sent.
TEST_F(HttpClientTest, RefusedOptionFailsBeforeAnythingIsSent) {
  HttpClientOptions options;
  // Rounded up to whole seconds this is -2. A value such as -500 ms would become 0 and no longer
  // be negative.
  options.IdleLimit = std::chrono::milliseconds(-2000);
  HttpClient refused(options);
  HttpRequest request;
  request.Url = receiver.Url() + "/api";
  request.Body = &body;
  base::Result<HttpAnswer> answer = refused.Post(request, std::stop_token());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Text().starts_with(
      "Post \"" + request.Url + "\": set CURLOPT_MAXAGE_CONN: "))
      << answer.error().Text();
  EXPECT_EQ(0u, receiver.Count());
}

}  // namespace
}  // namespace velt::platform

namespace velt::platform {
namespace {

// A cancellation ends an exchange at once while its body is still going
// out, but once the server has the whole body only its answer tells whether
// it took the file: that answer is awaited.
TEST_F(HttpClientTest, CancellationAwaitsTheAnswerToAWholeBody) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t size;
    bool answered;
  };
  Reply late;
  late.Delay = std::chrono::milliseconds(500);
  Reply stalling;
  stalling.StallFor = std::chrono::milliseconds(3000);
  // The held-back body is more than the sockets' buffers hold, so part of
  // it is still on its way when the cancellation comes.
  const Case kCases[] = {{"body taken, answer late", late, 1024, true},
                         {"body held back", stalling, 64 << 20, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    receiver.Clear();
    receiver.ReplyWith(c.reply);
    StringBody big(std::string(c.size, 'b'));
    HttpRequest request;
    request.Url = receiver.Url() + "/api";
    request.Body = &big;
    // New for each case, because a stop request cannot be withdrawn.
    std::stop_source stop;
    std::thread canceller([&] {
      // 200 ms falls after the small body has gone out but before its answer at 500 ms, and within
      // the 3000 ms stall of the large one.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request_stop();
    });
    base::Result<HttpAnswer> answer = client.Post(request, stop.get_token());
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a joinable
    // std::thread ends the process.
    canceller.join();
    if (c.answered) {
      ASSERT_TRUE(testutil::Succeeded(answer));
      EXPECT_EQ(200, answer->StatusCode);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ("Post \"" + request.Url + "\": context canceled",
                answer.error().Text());
      EXPECT_TRUE(answer.error().IsCancelled());
    }
  }
}

}  // namespace
}  // namespace velt::platform
