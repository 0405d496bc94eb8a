#include "testutil/request_reader.h"

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/files.h"

namespace velt::testutil {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A client's bytes, all sent and the sending side shut, on a stream the
// reader takes them from.
class SentBytes {
 public:
  explicit SentBytes(const std::string& bytes) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    ours = platform::UniqueFd(fds[0]);
    theirs = platform::UniqueFd(fds[1]);
    wake = platform::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              send(theirs.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL));
    shutdown(theirs.Get(), SHUT_WR);
    stream = std::make_unique<SocketStream>(ours.Get(), wake.Get());
  }

  SocketStream& Stream() { return *stream; }

 private:
  platform::UniqueFd ours, theirs, wake;
  std::unique_ptr<SocketStream> stream;
};

TEST(RequestReaderTest, ParseRequestHeadCases) {
  struct Case {
    const char* head;
    bool ok;
  };
  const Case kCases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nHost: h\r\n\r\n", true},
      {"CONNECT upload.test:443 HTTP/1.1\r\n\r\n", true},
      {"GET /\r\n\r\n", false},
      {"GET / HTTP/2\r\n\r\n", false},
      {"GET  HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n: no name\r\n\r\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.head);
    ReceivedRequest req;
    EXPECT_EQ(c.ok, ParseRequestHead(c.head, req));
    EXPECT_EQ(c.head, req.Raw);
  }
}

TEST(RequestReaderTest, ParseRequestHeadKeepsNamesAndTrimsValues) {
  ReceivedRequest req;
  ASSERT_TRUE(ParseRequestHead(
      "POST /a?b=1 HTTP/1.1\r\nX-One:\t one \r\nx-two:2\r\nX-Empty:\r\n\r\n",
      req));
  EXPECT_EQ("POST", req.Method);
  EXPECT_EQ("/a?b=1", req.Target);
  EXPECT_EQ("HTTP/1.1", req.Version);
  EXPECT_EQ((Headers{{"X-One", "one"}, {"x-two", "2"}, {"X-Empty", ""}}),
            req.Headers);
  EXPECT_EQ("2", req.Header("X-TWO"));
  EXPECT_EQ("", req.Header("X-Missing"));
}

TEST(RequestReaderTest, ReadsRequestsOneAfterAnother) {
  const std::string first =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-Sum: 1\r\n\r\n";
  const std::string second = "PUT /l HTTP/1.1\r\nContent-Length: 4\r\n\r\nwxyz";
  SentBytes sent(first + second + "GET /h HTTP/1.1\r\n\r\n");

  ReceivedRequest a, b, c;
  ASSERT_EQ(ReadResult::Ok, ReadHead(sent.Stream(), a));
  ASSERT_EQ(ReadResult::Ok, ReadBody(sent.Stream(), a, {}));
  EXPECT_TRUE(a.Chunked);
  EXPECT_EQ("abcde", a.Body);
  EXPECT_EQ(5u, a.BodySize);
  EXPECT_EQ(first, a.Raw);

  ASSERT_EQ(ReadResult::Ok, ReadHead(sent.Stream(), b));
  ASSERT_EQ(ReadResult::Ok, ReadBody(sent.Stream(), b, {}));
  EXPECT_FALSE(b.Chunked);
  EXPECT_EQ("wxyz", b.Body);
  EXPECT_EQ(second, b.Raw);

  ASSERT_EQ(ReadResult::Ok, ReadHead(sent.Stream(), c));
  ASSERT_EQ(ReadResult::Ok, ReadBody(sent.Stream(), c, {}));
  EXPECT_EQ("/h", c.Target);
  EXPECT_EQ(0u, c.BodySize);
  EXPECT_EQ(ReadResult::Closed, ReadHead(sent.Stream(), c));
}

TEST(RequestReaderTest, BodyEnds) {
  struct Case {
    const char* name;
    std::string request;
    BodyReading how;
    ReadResult want;
    std::string wantBody;
    bool wantTruncated;
  };
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  const Case kCases[] = {
      {"whole", head + "0123456789", {}, ReadResult::Ok, "0123456789", false},
      {"kept up to the limit",
       head + "0123456789",
       {.Limit = 4},
       ReadResult::Ok,
       "0123",
       true},
      {"cut",
       head + "0123456789",
       {.CutAt = 6},
       ReadResult::Cut,
       "012345",
       false},
      {"client left", head + "0123", {}, ReadResult::Closed, "0123", false},
      {"length not a number",
       "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       {},
       ReadResult::Bad,
       "",
       false},
      {"unknown coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       {},
       ReadResult::Bad,
       "",
       false},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n",
       {},
       ReadResult::Bad,
       "",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SentBytes sent(c.request);
    ReceivedRequest req;
    ASSERT_EQ(ReadResult::Ok, ReadHead(sent.Stream(), req));
    EXPECT_EQ(c.want, ReadBody(sent.Stream(), req, c.how));
    EXPECT_EQ(c.wantBody, req.Body);
    EXPECT_EQ(c.wantTruncated, req.BodyTruncated);
  }
}

TEST(RequestReaderTest, FileNameOfTheFirstPart) {
  struct Case {
    const char* type;
    const char* body;
    const char* want;
  };
  const Case kCases[] = {
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"scan.pdf\"\r\n",
       "scan.pdf"},
      {"Multipart/Form-Data; boundary=b", "filename=\"a\\\"b.pdf\"",
       "a\\\"b.pdf"},
      {"multipart/form-data", "filename=\"\"", ""},
      {"multipart/form-data", "no name here", ""},
      {"multipart/form-data", "filename=\"unclosed\r\n", ""},
      {"text/plain", "filename=\"x.pdf\"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    ReceivedRequest r;
    r.Headers = {{"Content-Type", c.type}};
    r.Body = c.body;
    EXPECT_EQ(c.want, r.FileName());
  }
}

}  // namespace
}  // namespace velt::testutil
