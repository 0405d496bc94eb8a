/*
 * Drives a Receiver over real loopback connections and checks both sides: the exact bytes that the
 * client sees and the record that the server keeps. Most tests set a reply, send a hand-written
 * request through a RawClient, read the answer and then look at the recorded request. Because a
 * request is recorded before its answer goes out, a client that holds the answer can rely on the
 * record. Tests of delays and stalls compare elapsed time with loose bounds, so that a slow
 * machine does not fail them.
 */
#include "testutil/receiver.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testutil/raw_client.h"
#include "testutil/replies.h"

namespace velt::testutil {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An upper bound for waits that normally end much sooner, not a delay.
constexpr milliseconds kPatience{5000};

using Client = RawClient;

std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer.
  EXPECT_EQ(Z_OK, inflateInit2(&zs, 15 + 16));
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH wants the whole result in one call, so an answer that decodes to more than the 1 MiB
  // buffer fails here.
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
  // The length is given because the text holds a zero byte. The blank line inside shows that the
  // body is measured by Content-Length and not ended by what it contains.
  const std::string body("a\0b\r\n\r\nc", 8);
  const std::string request =
      "POST /api/upload?x=1 HTTP/1.1\r\nHost: h\r\nX-Zeta:   last  \r\n"
      "x-alpha: first\r\nContent-Length: 8\r\n\r\n" +
      body;
  Client client(receiver.Port());
  ASSERT_TRUE(client.Connected());
  client.Send(request);
  // The exact text pins the order too: the reply's own headers come before Content-Length.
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
  // Names keep their case and order, while the blanks around "last" are gone; Raw below still has
  // them.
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
  // The condition never holds, so this reads up to the close and would show any byte sent after
  // the answer.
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
  // Both requests of the first client carry one connection index, and the second client's request
  // carries another.
  EXPECT_EQ(got[0].Connection, got[1].Connection);
  EXPECT_NE(got[0].Connection, got[2].Connection);
}

TEST(ReceiverTest, DecodesChunkedBodyAfterContinue) {
  Receiver receiver;
  Client client(receiver.Port());
  const std::string head =
      "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
      "Expect: 100-continue\r\n\r\n";
  // Sizes are hexadecimal: 5 (with an extension to be ignored), 1 and A, which is 10, make the 16
  // bytes of "hello 0123456789". A trailer follows the last chunk.
  const std::string chunks =
      "5;name=x\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n";
  client.Send(head);
  // The chunks are held back until this arrives, as a client that sends Expect would do.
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
  // Raw keeps the chunk sizes, the extension and the trailer that Body leaves out.
  EXPECT_EQ(head + chunks, got.Raw);
  EXPECT_EQ("100-continue", got.Header("expect"));
}

TEST(ReceiverTest, BodyLimitKeepsSizeAndChecksum) {
  Receiver receiver;
  // Of 100,000 bytes the first 10 stay in Body, while the size and the checksum still cover the
  // whole body.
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
  // With the body over the limit, Raw holds just the head.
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
  // The record is there while the answer is still being delayed; this check has to run within the
  // 300 ms.
  EXPECT_FALSE(client.Pending());
  // A 204 carries no body, so "dropped" and Content-Length are both missing. ReadAnswer needs a
  // length, hence the search for the blank line.
  EXPECT_EQ("HTTP/1.1 204 No Content\r\n\r\n",
            client.ReadUntil([](const std::string& s) {
              return s.find("\r\n\r\n") != std::string::npos;
            }));
  EXPECT_GE(Clock::now() - sent, milliseconds(300));
}

// Puts one connection into each kind of waiting, then destroys the Receiver and checks that none
// of them holds it up.
TEST(ReceiverTest, DestructionEndsPendingRepliesPromptly) {
  auto receiver = std::make_unique<Receiver>();
  receiver->SetHeadHandler([](const ReceivedRequest& r) {
    if (r.Target == "/never") return Reply{.NeverAnswer = true};
    if (r.Target == "/stall") return Reply{.StallFor = std::chrono::hours(1)};
    // At one byte a second the 9000 bytes would take two and a half hours.
    if (r.Target == "/trickle") return Reply{.ReadBytesPerSecond = 1};
    if (r.Target == "/headers") return Reply{.EndlessHeadersPerSecond = 1};
    return Reply{.Delay = std::chrono::hours(1)};
  });
  Client never(receiver->Port()), slow(receiver->Port()),
      idle(receiver->Port()), stall(receiver->Port()),
      trickle(receiver->Port()), headers(receiver->Port());
  const std::string body(9000, 'b');
  never.Send("GET /never HTTP/1.1\r\n\r\n");
  slow.Send("GET /slow HTTP/1.1\r\n\r\n");
  // Three of nine bytes: the server is left waiting for the rest of the body.
  idle.Send("POST /partial HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc");
  stall.Send("POST /stall HTTP/1.1\r\nContent-Length: 9000\r\n\r\n" + body);
  trickle.Send("POST /trickle HTTP/1.1\r\nContent-Length: 9000\r\n\r\n" + body);
  headers.Send("GET /headers HTTP/1.1\r\n\r\n");
  // The three are /never, /slow and /headers, which have no body to wait for. The other
  // connections are still reading theirs and are not recorded yet.
  ASSERT_TRUE(receiver->WaitForCount(3, kPatience));
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\n",
      headers.ReadUntil([](const std::string& s) { return s.size() >= 17; })
          .substr(0, 17));

  // Far less than the hour any of them would wait, even on a loaded
  // machine or under a sanitizer.
  const Clock::time_point start = Clock::now();
  receiver.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ("", never.ReadToEnd());
  EXPECT_TRUE(never.Ended());
  // These may have had bytes under way, so the test asks just that the connection ended, not how.
  for (Client* c : {&stall, &trickle, &headers}) {
    c->ReadToEnd();
    EXPECT_TRUE(c->Ended());
  }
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
  // The 4 skips the blank line that ends the head.
  const std::string compressed = answer.substr(head + 4);
  EXPECT_LT(compressed.size(), body.size());
  EXPECT_EQ(body, gunzip(compressed));
}

// Faults while the request comes in, each seen from a plain client that
// sends a head and a whole body at once.
TEST(ReceiverTest, FaultsOnTheWayIn) {
  // Reset is an end by RST, and CloseWithoutAnswer an orderly end; in both cases the client must
  // have received no bytes.
  enum class Sees { Answer, Reset, CloseWithoutAnswer };
  struct Case {
    const char* name;
    Reply reply;
    std::size_t bodySize;
    Sees sees;
    std::uint64_t wantRecorded;  // body bytes in the record
    bool wantIncomplete;
    milliseconds notBefore;  // the client's view ends no sooner
  };
  // A cut at 1000 of 4000 bytes leaves an incomplete record, while one at 1 MiB lies past the end,
  // so the whole body is recorded before the reset. The slow read takes about a second for 40,000
  // bytes at 40,000 a second, and the bound of 500 ms leaves room for coarse pacing.
  const Case kCases[] = {
      {"reset mid-body",
       {.ResetAfterBytes = 1000},
       4000,
       Sees::Reset,
       1000,
       true,
       milliseconds(0)},
      {"reset after the whole body",
       {.ResetAfterBytes = 1 << 20},
       4000,
       Sees::Reset,
       4000,
       false,
       milliseconds(0)},
      {"slow read",
       {.Status = 201, .ReadBytesPerSecond = 40'000},
       40'000,
       Sees::Answer,
       40'000,
       false,
       milliseconds(500)},
      {"stall, then read",
       {.Status = 201, .StallFor = milliseconds(300)},
       4000,
       Sees::Answer,
       4000,
       false,
       milliseconds(300)},
      {"hang for a while",
       {.NeverAnswer = true, .HoldFor = milliseconds(300)},
       10,
       Sees::CloseWithoutAnswer,
       10,
       false,
       milliseconds(300)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    receiver.ReplyWith(c.reply);
    Client client(receiver.Port());
    std::string body(c.bodySize, '\0');
    // A repeating alphabet instead of one letter, so that lost or shifted bytes show when the
    // bodies are compared.
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>('a' + i % 26);
    const Clock::time_point sent = Clock::now();
    client.Send("POST /in HTTP/1.1\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    if (c.sees == Sees::Answer) {
      EXPECT_EQ("HTTP/1.1 201 Status\r\nContent-Length: 0\r\n\r\n",
                client.ReadAnswer());
    } else {
      EXPECT_EQ("", client.ReadToEnd());
      EXPECT_TRUE(client.Ended());
      // Checked both ways: the hanging case must not end in a reset.
      EXPECT_EQ(c.sees == Sees::Reset, client.WasReset());
    }
    EXPECT_GE(Clock::now() - sent, c.notBefore);
    ASSERT_TRUE(receiver.WaitForCount(1, kPatience));
    const ReceivedRequest got = receiver.Requests().at(0);
    EXPECT_EQ(c.wantRecorded, got.BodySize);
    EXPECT_EQ(body.substr(0, c.wantRecorded), got.Body);
    EXPECT_EQ(c.wantIncomplete, got.Incomplete);
  }
}

TEST(ReceiverTest, StalledRequestIsRecordedUnreadWhenClientLeaves) {
  Receiver receiver;
  // The stall comes before the body is read, so no body byte is taken in while it lasts.
  receiver.ReplyWith({.StallFor = std::chrono::hours(1)});
  {
    Client client(receiver.Port());
    client.Send("POST /s HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" +
                std::string(5000, 'x'));
    // Nothing is recorded during the stall. Leaving this scope closes the client, and that is what
    // ends the stall and brings the record.
    EXPECT_FALSE(receiver.WaitForCount(1, milliseconds(200)));
  }
  ASSERT_TRUE(receiver.WaitForCount(1, kPatience));
  const ReceivedRequest got = receiver.Requests().at(0);
  EXPECT_EQ("/s", got.Target);
  EXPECT_TRUE(got.Incomplete);
  EXPECT_EQ(0u, got.BodySize);
}

TEST(ReceiverTest, EndlessHeadersNeverEndTheHead) {
  Receiver receiver;
  receiver.ReplyWith({.EndlessHeadersPerSecond = 5000});
  Client client(receiver.Port());
  client.Send("GET / HTTP/1.1\r\n\r\n");
  // Stops by size, since the head has no end to wait for.
  const std::string got = client.ReadUntil(
      [](const std::string& s) { return s.size() > 32 * 1024; });
  ASSERT_GT(got.size(), 32u * 1024u);
  EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\nX-Filler-0: f"));
  EXPECT_EQ(std::string::npos, got.find("\r\n\r\n"));
  // Header 300 has to fall within these 32 KiB or so, which holds while the filler lines average
  // less than about 109 bytes; longer ones would need a larger limit above.
  EXPECT_NE(std::string::npos, got.find("\r\nX-Filler-300: "));
}

TEST(ReceiverTest, GzipBombDecodesToHugeZeros) {
  // 128 MiB, or 134,217,728 bytes. Deflate reaches about 1032 to 1 at best, so some 130,000 bytes
  // are expected, under the limit of 200,000 below.
  constexpr std::uint64_t kDecoded = 128ull << 20;
  Receiver receiver;
  receiver.ReplyWith(GzipBomb(kDecoded));
  Client client(receiver.Port());
  client.Send("GET /bomb HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
  const std::string answer = client.ReadAnswer();
  const std::size_t head = answer.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, head);
  EXPECT_NE(std::string::npos, answer.find("Content-Encoding: gzip\r\n"));
  const std::string compressed = answer.substr(head + 4);
  EXPECT_LT(compressed.size(), 200'000u);

  // Decoded a piece at a time: counted and checked, never held whole.
  z_stream zs{};
  ASSERT_EQ(Z_OK, inflateInit2(&zs, 15 + 16));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::uint64_t decoded = 0;
  bool zeros = true;
  int rc = Z_OK;
  // At 64 KiB a round this takes about 2048 rounds; the bound merely keeps a faulty stream from
  // looping on. Input that ends early gives a code other than Z_OK, which stops the loop and fails
  // the check after it.
  for (int round = 0; round < 1'000'000 && rc == Z_OK; ++round) {
    unsigned char out[64 * 1024];
    zs.next_out = out;
    zs.avail_out = sizeof out;
    rc = inflate(&zs, Z_NO_FLUSH);
    // The last round may fill the buffer in part, so what was written is worked out from the room
    // left.
    const std::size_t n = sizeof out - zs.avail_out;
    decoded += n;
    zeros = zeros &&
            std::all_of(out, out + n, [](unsigned char b) { return b == 0; });
  }
  inflateEnd(&zs);
  EXPECT_EQ(Z_STREAM_END, rc);
  EXPECT_EQ(kDecoded, decoded);
  EXPECT_TRUE(zeros);
}

TEST(ReceiverTest, RedirectsHopAcrossNamesAndPortsAndLoop) {
  Receiver first, second;
  second.ReplyWith({.Body = "arrived"});
  const std::string other =
      "http://localhost:" + std::to_string(second.Port()) + "/next";
  // /hop leads to the other server under another host name and port, /tls to another scheme, and
  // every other path back to /loop on this server.
  first.SetHandler([&](const ReceivedRequest& r) {
    if (r.Target == "/hop") return Redirect(other, 307);
    if (r.Target == "/tls") return Redirect("https://127.0.0.1:1/x", 308);
    return Redirect(first.Url() + "/loop");
  });

  httplib::Client client("127.0.0.1", first.Port());
  client.set_follow_location(true);
  const httplib::Result hop = client.Get("/hop");
  ASSERT_TRUE(hop) << httplib::to_string(hop.error());
  EXPECT_EQ(200, hop->status);
  EXPECT_EQ("arrived", hop->body);
  ASSERT_TRUE(second.WaitForCount(1, kPatience));
  EXPECT_EQ("/next", second.Requests().at(0).Target);
  // The client must name the new host and port here, not those it first connected to.
  EXPECT_EQ("localhost:" + std::to_string(second.Port()),
            second.Requests().at(0).Header("Host"));

  // Forgets the hop, so that the count below is of the loop's requests alone.
  first.Clear();
  const httplib::Result loop = client.Get("/loop");
  // The client gives up at its own limit of redirects; the server would go on answering.
  EXPECT_EQ(httplib::Error::ExceedRedirectCount, loop.error());
  EXPECT_GT(first.Count(), 10u);

  // A plain client does not follow the redirect, so nothing tries to connect to the https address.
  Client raw(first.Port());
  raw.Send("GET /tls HTTP/1.1\r\n\r\n");
  EXPECT_EQ(
      "HTTP/1.1 308 Permanent Redirect\r\nLocation: https://127.0.0.1:1/x\r\n"
      "Content-Length: 0\r\n\r\n",
      raw.ReadAnswer());
}

TEST(ReceiverTest, LastHandlerSetDecidesAndObserverSeesEachRecord) {
  Receiver receiver;
  std::vector<std::string> seen;
  std::mutex seenMu;
  receiver.SetObserver([&](const ReceivedRequest& r) {
    std::scoped_lock lock(seenMu);
    seen.push_back(r.Target + " " + r.Body);
  });
  // Replaced by the next call before any request comes; a 500 in the answer would mean that the
  // head handler had survived SetHandler.
  receiver.ReplyWith({.Status = 500});
  receiver.SetHandler([](const ReceivedRequest& r) {
    // Echoing the body shows that this handler runs after the body was read.
    return Reply{.Status = 201, .Body = r.Body};
  });
  Client client(receiver.Port());
  client.Send("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ("HTTP/1.1 201 Status\r\nContent-Length: 2\r\n\r\nhi",
            client.ReadAnswer());
  // Takes effect on a connection that is already open, since the choice is looked up anew for each
  // request.
  receiver.ReplyWith({.Status = 204});
  client.Send("GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 204 No Content\r\n\r\n",
            client.ReadUntil([](const std::string& s) {
              return s.find("\r\n\r\n") != std::string::npos;
            }));
  // The observer writes `seen` on the connection's thread. It runs before the answer goes out, so
  // both entries are there once both answers have been read.
  std::scoped_lock lock(seenMu);
  EXPECT_EQ((std::vector<std::string>{"/a hi", "/b "}), seen);
}

}  // namespace
}  // namespace velt::testutil
