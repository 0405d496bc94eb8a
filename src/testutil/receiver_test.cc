#include "testutil/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace velt::testutil {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kPatience{5000};

// A plain client socket: writes raw bytes and reads raw answers.
class Client {
 public:
  explicit Client(std::uint16_t port)
      : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected =
        connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool Connected() const { return connected; }
  void Send(std::string_view data) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()),
              send(fd.Get(), data.data(), data.size(), MSG_NOSIGNAL));
  }
  // Reads until `pred` holds for what came, the end, or kPatience.
  template <typename Pred>
  std::string ReadUntil(Pred pred) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (!pred(got) && Clock::now() < deadline) {
      pollfd p{fd.Get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd.Get(), buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::string out;
    out.swap(got);
    return out;
  }
  // One whole answer with a Content-Length.
  std::string ReadAnswer() {
    return ReadUntil([](const std::string& s) {
      const std::size_t head = s.find("\r\n\r\n");
      const std::size_t at = s.find("Content-Length: ");
      if (head == std::string::npos || at == std::string::npos) return false;
      std::size_t length = 0;
      std::from_chars(s.data() + at + 16, s.data() + s.size(), length);
      return s.size() >= head + 4 + length;
    });
  }
  bool Ended() const { return ended; }
  bool Pending() const {
    pollfd p{fd.Get(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  platform::UniqueFd fd;
  bool connected = false;
  bool ended = false;
  std::string got;
};

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(Z_OK, inflateInit2(&zs, 15 + 16));
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, inflate(&zs, Z_FINISH));
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(ReceiverTest, RecordsHeadersInOrderAndExactBody) {
  Receiver receiver;
  ASSERT_TRUE(receiver.Ok());
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(receiver.Port()),
            receiver.Url());
  receiver.ReplyWith({.Status = 201,
                      .Body = "made",
                      .Headers = {{"Location", "/next"}, {"X-Id", "7"}}});
  const std::string body("a\0b\r\n\r\nc", 8);
  const std::string request =
      "POST /api/upload?x=1 HTTP/1.1\r\nHost: h\r\nX-Zeta:   last  \r\n"
      "x-alpha: first\r\nContent-Length: 8\r\n\r\n" +
      body;
  Client client(receiver.Port());
  ASSERT_TRUE(client.Connected());
  client.Send(request);
  EXPECT_EQ(
      "HTTP/1.1 201 Status\r\nLocation: /next\r\nX-Id: 7\r\n"
      "Content-Length: 4\r\n\r\nmade",
      client.ReadAnswer());

  ASSERT_TRUE(receiver.WaitForCount(1, kPatience));
  const ReceivedRequest got = receiver.Requests().at(0);
  EXPECT_EQ("POST", got.Method);
  EXPECT_EQ("/api/upload?x=1", got.Target);
  EXPECT_EQ("HTTP/1.1", got.Version);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ((Headers{{"Host", "h"},
                     {"X-Zeta", "last"},
                     {"x-alpha", "first"},
                     {"Content-Length", "8"}}),
            got.Headers);
  EXPECT_EQ("first", got.Header("X-ALPHA"));
  EXPECT_EQ("", got.Header("X-Missing"));
  EXPECT_EQ(body, got.Body);
  EXPECT_EQ(8u, got.BodySize);
  EXPECT_FALSE(got.Chunked);
  EXPECT_EQ(request, got.Raw);
  receiver.Clear();
  EXPECT_EQ(0u, receiver.Count());
}

TEST(ReceiverTest, KeepAliveReusesConnectionUntilClose) {
  Receiver receiver;
  Client first(receiver.Port());
  first.Send("PUT /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", first.ReadAnswer());
  first.Send("GET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            first.ReadUntil([](const std::string&) { return false; }));
  EXPECT_TRUE(first.Ended());
  Client second(receiver.Port());
  second.Send("GET /c HTTP/1.1\r\n\r\n");
  second.ReadAnswer();

  ASSERT_TRUE(receiver.WaitForCount(3, kPatience));
  const std::vector<ReceivedRequest> got = receiver.Requests();
  EXPECT_EQ("/a", got[0].Target);
  EXPECT_EQ("/b", got[1].Target);
  EXPECT_EQ(got[0].Connection, got[1].Connection);
  EXPECT_NE(got[0].Connection, got[2].Connection);
}

TEST(ReceiverTest, DecodesChunkedBodyAfterContinue) {
  Receiver receiver;
  Client client(receiver.Port());
  const std::string head =
      "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
      "Expect: 100-continue\r\n\r\n";
  const std::string chunks =
      "5;name=x\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n";
  client.Send(head);
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n",
            client.ReadUntil([](const std::string& s) {
              return s.find("\r\n\r\n") != std::string::npos;
            }));
  client.Send(chunks);
  client.ReadAnswer();

  ASSERT_TRUE(receiver.WaitForCount(1, kPatience));
  const ReceivedRequest got = receiver.Requests().at(0);
  EXPECT_TRUE(got.Chunked);
  EXPECT_EQ("hello 0123456789", got.Body);
  EXPECT_EQ(head + chunks, got.Raw);
  EXPECT_EQ("100-continue", got.Header("expect"));
}

TEST(ReceiverTest, BodyLimitKeepsSizeAndChecksum) {
  Receiver receiver;
  receiver.SetBodyLimit(10);
  const std::string body(100'000, 'q');
  Client client(receiver.Port());
  client.Send("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body);
  client.ReadAnswer();

  ASSERT_TRUE(receiver.WaitForCount(1, kPatience));
  const ReceivedRequest got = receiver.Requests().at(0);
  EXPECT_TRUE(got.BodyTruncated);
  EXPECT_EQ(body.substr(0, 10), got.Body);
  EXPECT_EQ(body.size(), got.BodySize);
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                  static_cast<uInt>(body.size())),
            got.BodyCrc32);
  EXPECT_EQ("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", got.Raw);
}

TEST(ReceiverTest, DelayedAnswerComesAfterRecording) {
  Receiver receiver;
  receiver.ReplyWith(
      {.Status = 204, .Body = "dropped", .Delay = milliseconds(300)});
  Client client(receiver.Port());
  const Clock::time_point sent = Clock::now();
  client.Send("POST /slow HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(receiver.WaitForCount(1, kPatience));
  EXPECT_EQ("ok", receiver.Requests().at(0).Body);
  EXPECT_FALSE(client.Pending());
  EXPECT_EQ("HTTP/1.1 204 No Content\r\n\r\n",
            client.ReadUntil([](const std::string& s) {
              return s.find("\r\n\r\n") != std::string::npos;
            }));
  EXPECT_GE(Clock::now() - sent, milliseconds(300));
}

TEST(ReceiverTest, DestructionEndsPendingRepliesPromptly) {
  auto receiver = std::make_unique<Receiver>();
  receiver->SetHandler([](const ReceivedRequest& r) {
    if (r.Target == "/never") return Reply{.NeverAnswer = true};
    return Reply{.Delay = std::chrono::hours(1)};
  });
  Client never(receiver->Port()), slow(receiver->Port()),
      idle(receiver->Port());
  never.Send("GET /never HTTP/1.1\r\n\r\n");
  slow.Send("GET /slow HTTP/1.1\r\n\r\n");
  idle.Send("POST /partial HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc");
  ASSERT_TRUE(receiver->WaitForCount(2, kPatience));

  const Clock::time_point start = Clock::now();
  receiver.reset();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_EQ("", never.ReadUntil([](const std::string&) { return false; }));
  EXPECT_TRUE(never.Ended());
}

TEST(ReceiverTest, GzipReplyDecodesToBody) {
  Receiver receiver;
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "line " + std::to_string(i) + "\n";
  receiver.ReplyWith({.Body = body, .Gzip = true});
  Client client(receiver.Port());
  client.Send("GET /z HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
  const std::string answer = client.ReadAnswer();
  const std::size_t head = answer.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, head);
  EXPECT_NE(std::string::npos, answer.find("Content-Encoding: gzip\r\n"));
  const std::string compressed = answer.substr(head + 4);
  EXPECT_LT(compressed.size(), body.size());
  EXPECT_EQ(body, gunzip(compressed));
}

}  // namespace
}  // namespace velt::testutil
