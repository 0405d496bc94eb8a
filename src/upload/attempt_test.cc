#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>

#include "gtest/gtest.h"
#include "testutil/log_capture.h"
#include "testutil/receiver.h"
#include "testutil/replies.h"
#include "testutil/temp_dir.h"
#include "upload/uploader.h"

namespace velt::upload {

using testutil::ReceivedRequest;
using testutil::Reply;

// A TCP socket bound to a port of 127.0.0.1 and never listening, so that a
// connection to that port is refused for as long as it lives.
class ClosedPort {
 public:
  ClosedPort() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  // "http://127.0.0.1:PORT"; port 0, which no connection reaches, when the
  // socket could not be bound.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }

 private:
  platform::UniqueFd fd;
  std::uint16_t port = 0;
};

// The multipart body that frames `content` as the file `escaped` (its name
// as the part header has it) with `boundary`.
std::string multipartBody(const std::string& boundary,
                          const std::string& escaped,
                          const std::string& content) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         escaped + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--" + boundary + "--\r\n";
}

// The boundary of a request's multipart body, from its Content-Type; empty
// when it has none of the form the uploader makes.
std::string boundaryOf(const ReceivedRequest& r) {
  const std::string type = r.Header("Content-Type");
  std::smatch m;
  const std::regex kType("multipart/form-data; boundary=([0-9a-f]{60})");
  return std::regex_match(type, m, kType) ? std::string(m[1]) : "";
}

// Befriended by Uploader: reaches its single attempt and its slots.
class AttemptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(receiver.Ok()); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir.Join(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs one attempt of `u` (the fixture's uploader by default), to `url`
  // (the receiver's by default).
  Uploader::Attempt run(const std::string& path,
                        const base::CancelToken& cancel,
                        const Uploader* u = nullptr, std::string url = "") {
    if (url.empty()) url = receiver.Url() + "/api";
    return (u != nullptr ? *u : *uploader).tryUpload(cancel, path, url, "k3y");
  }
  base::Error attempt(const std::string& path) {
    return run(path, base::CancelToken()).Err;
  }
  // Takes one of `u`'s exchange slots away from its attempts.
  static ExchangeSlots::Hold takeSlot(const Uploader& u) {
    return u.slots.Acquire({});
  }

  testutil::TempDir dir;
  testutil::Receiver receiver;
  testutil::LogCapture logs;
  std::unique_ptr<Uploader> uploader = NewUploader("");
};

TEST_F(AttemptTest, RequestBytes) {
  struct Case {
    std::string name;
    std::string escaped;
    std::string content;
  };
  const Case kCases[] = {
      {"scan.pdf", "scan.pdf", "%PDF-1.7\n\x00\xff binary"},
      {"a\"b.json", "a\\\"b.json", "{}"},
      {"a\\b.pdf", "a\\\\b.pdf", "x"},
      {"a\nb.pdf", "a%0Ab.pdf", "x"},
      {"a\rb.pdf", "a%0Db.pdf", "x"},
      {"empty.pdf", "empty.pdf", ""},
      {"\xc3\xa9t\xc3\xa9.pdf", "\xc3\xa9t\xc3\xa9.pdf", "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.escaped);
    receiver.Clear();
    ASSERT_FALSE(attempt(write(c.name, c.content)));
    ASSERT_EQ(1u, receiver.Count());
    const ReceivedRequest r = receiver.Requests()[0];
    EXPECT_EQ("POST", r.Method);
    EXPECT_EQ("/api", r.Target);
    const std::string type = r.Header("Content-Type");
    const std::string boundary = boundaryOf(r);
    ASSERT_FALSE(boundary.empty()) << type;
    const std::string body = multipartBody(boundary, c.escaped, c.content);
    EXPECT_EQ(body, r.Body);
    EXPECT_FALSE(r.Chunked);
    if (c.content.empty()) {
      EXPECT_EQ(232 + c.escaped.size(), body.size());
    }
    const std::vector<std::pair<std::string, std::string>> kHeaders = {
        {"Host", "127.0.0.1:" + std::to_string(receiver.Port())},
        {"User-Agent", "velt-connect/development"},
        {"Content-Length", std::to_string(body.size())},
        {"Authorization", "Bearer k3y"},
        {"Content-Type", type},
        {"Accept-Encoding", "gzip"}};
    EXPECT_EQ(kHeaders, r.Headers);
  }
  // The record names the file by its base name only.
  EXPECT_EQ(
      "{\"level\":\"INFO\",\"msg\":\"File sent successfully\","
      "\"file\":\"scan.pdf\",\"http_status\":200}",
      logs.Records().at(0));
}

// The body arrives byte for byte, and the digest is that of the file's
// bytes, for files whose bytes or whole body end just before, on or just
// after an edge of libcurl's upload buffer (64 KiB, filled once a read):
// the first fill, the second, and a body of several.
TEST_F(AttemptTest, BodiesAroundTheUploadBuffer) {
  constexpr std::size_t kBuffer = 64 * 1024;
  // A body up to this size goes out whole, with the head of its request.
  constexpr std::size_t kWholeBody = 16 * 1024;
  const std::string empty = multipartBody(std::string(60, '0'), "a.pdf", "");
  const std::size_t frame = empty.size();  // head and tail
  const std::size_t head = empty.find("\r\n--");
  // Each edge, and a byte before and after it: where the whole body ends,
  // where the file's bytes end, where the file's size is the buffer's.
  std::vector<std::size_t> sizes = {0, 1, 3 * kBuffer + 17};
  for (const std::size_t edge : {kWholeBody - frame, kBuffer - frame,
                                 kBuffer - head, kBuffer,
                                 2 * kBuffer - frame, 2 * kBuffer - head}) {
    sizes.insert(sizes.end(), {edge - 1, edge, edge + 1});
  }
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      content[i] = static_cast<char>(i * 31 % 251);
    }
    receiver.Clear();
    const auto got = run(write("a.pdf", content), base::CancelToken());
    ASSERT_FALSE(got.Err) << got.Err.Text();
    ASSERT_EQ(1u, receiver.Count());
    const ReceivedRequest r = receiver.Requests()[0];
    const std::string boundary = boundaryOf(r);
    ASSERT_FALSE(boundary.empty()) << r.Header("Content-Type");
    EXPECT_TRUE(multipartBody(boundary, "a.pdf", content) == r.Body)
        << r.Body.size() << " bytes received";
    EXPECT_EQ(std::to_string(frame + size), r.Header("Content-Length"));
    platform::ContentDigest hash;
    hash.Update(content);
    EXPECT_EQ(hash.Final(), got.Sent.Digest);
  }
}

TEST_F(AttemptTest, FreshBoundaryEachAttempt) {
  const std::string path = write("a.pdf", "x");
  ASSERT_FALSE(attempt(path));
  ASSERT_FALSE(attempt(path));
  const auto requests = receiver.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_NE(requests[0].Header("Content-Type"),
            requests[1].Header("Content-Type"));
  // The second exchange reused the first one's connection.
  EXPECT_EQ(requests[0].Connection, requests[1].Connection);
}

TEST_F(AttemptTest, StatusDecides) {
  struct Case {
    int status;
    std::string body;
    bool gzip;
    std::string want;  // "" for success
  };
  const Case kCases[] = {
      {200, "ok", false, ""},
      {204, "", false, ""},
      {299, "", false, ""},
      {300, "many", false, "HTTP Error: status code 300, body: many"},
      {400, "{\"error\":\"bad\"}", false,
       "HTTP Error: status code 400, body: {\"error\":\"bad\"}"},
      {500, "", false, "HTTP Error: status code 500, body: "},
      {503, "packed\n\xff", true,
       "HTTP Error: status code 503, body: packed\n\xff"},
  };
  const std::string path = write("a.pdf", "x");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    Reply reply;
    reply.Status = c.status;
    reply.Body = c.body;
    reply.Gzip = c.gzip;
    receiver.ReplyWith(reply);
    base::Error err = attempt(path);
    EXPECT_EQ(c.want, err ? err.Text() : "");
  }
}

TEST_F(AttemptTest, FileProblemsSendNothing) {
  const std::string target = write("real.pdf", "secret");
  const std::string link = dir.Join("link.pdf");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_EQ("open " + dir.Join("gone.pdf") + ": no such file or directory",
            attempt(dir.Join("gone.pdf")).Text());
  EXPECT_EQ("open " + link + ": too many levels of symbolic links",
            attempt(link).Text());
  EXPECT_EQ(0u, receiver.Count());
}

// Entries that are no regular file fail the attempt at once, whatever
// their name: nothing blocks, nothing is sent.
TEST_F(AttemptTest, EntriesThatAreNoFileFailAtOnce) {
  const std::string fifo = dir.Join("fifo.pdf");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const std::string directory = dir.Join("dir.pdf");
  ASSERT_EQ(0, mkdir(directory.c_str(), 0755));
  const std::string socketPath = dir.Join("socket.pdf");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  std::vector<std::string> paths = {fifo, directory, socketPath};
  const std::string device = dir.Join("device.pdf");
  // Making a device node needs root; without it the others still count.
  if (mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) {
    paths.push_back(device);
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto result = std::async(std::launch::async, [&] { return attempt(path); });
    ASSERT_EQ(std::future_status::ready,
              result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ("open " + path + ": not a regular file", result.get().Text());
  }
  close(sock);
  EXPECT_EQ(0u, receiver.Count());
}

// A shutdown aborts an exchange whose body is still on its way (once it is
// all out, the answer is awaited: HttpClientTest covers that); the attempt
// still began its exchange, which is what makes it count as one.
TEST_F(AttemptTest, CancelAbortsExchange) {
  std::atomic<bool> arrived{false};
  receiver.SetHeadHandler([&](const testutil::ReceivedRequest&) {
    arrived = true;
    return Reply{.StallFor = std::chrono::minutes(10)};
  });
  base::CancelToken cancel;
  // More than the sockets' buffers hold, so the body cannot be all out.
  const std::string path = write("a.pdf", "x");
  ASSERT_EQ(0, truncate(path.c_str(), 64 << 20));
  auto result =
      std::async(std::launch::async, [&] { return run(path, cancel); });
  for (int i = 0; i < 1000 && !arrived; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(arrived);
  cancel.Cancel();
  ASSERT_EQ(std::future_status::ready,
            result.wait_for(std::chrono::seconds(10)));
  const auto got = result.get();
  EXPECT_EQ("Post \"" + receiver.Url() + "/api\": context canceled",
            got.Err.Text());
  EXPECT_TRUE(got.Err.IsCancelled());
  EXPECT_TRUE(got.Exchanged);
  EXPECT_FALSE(got.Sent.Digest);
  // Cut short, it tells nothing of the API or the file.
  EXPECT_EQ(std::nullopt, got.Cause);
  EXPECT_EQ(std::nullopt, got.Answered());
}

// A shutdown while the attempt waits for an exchange slot ends it with the
// cancelled kind, before it has sent anything.
TEST_F(AttemptTest, CancelWhileWaitingForASlot) {
  UploaderOptions options;
  options.ExchangeSlots = 1;
  const std::unique_ptr<Uploader> one = NewUploader("", std::move(options));
  const ExchangeSlots::Hold taken = takeSlot(*one);
  ASSERT_TRUE(taken);
  const std::string path = write("a.pdf", "x");
  base::CancelToken cancel;
  auto result = std::async(std::launch::async,
                           [&] { return run(path, cancel, one.get()); });
  // Still waiting: with a slot it would be done long before.
  EXPECT_EQ(std::future_status::timeout,
            result.wait_for(std::chrono::milliseconds(200)));
  cancel.Cancel();
  ASSERT_EQ(std::future_status::ready,
            result.wait_for(std::chrono::seconds(10)));
  const auto got = result.get();
  EXPECT_TRUE(got.Err.IsCancelled());
  EXPECT_EQ("context canceled", got.Err.Text());
  EXPECT_FALSE(got.Exchanged);
  EXPECT_TRUE(got.Sent.File);
  EXPECT_EQ(std::nullopt, got.Cause);
  EXPECT_EQ(std::nullopt, got.Answered());
  EXPECT_EQ(0u, receiver.Count());
}

// Why an attempt failed and whether the API answered it, for each way it
// can end: an API that cannot take any file now (no answer, or an answer
// that says so) is told from one that refuses this file and from a file
// that cannot be read.
TEST_F(AttemptTest, CauseOfEachEnding) {
  using Cause = Delivery::Cause;
  const ClosedPort closed;
  UploaderOptions quickOptions;
  quickOptions.Http.Timeout = std::chrono::milliseconds(300);
  const std::unique_ptr<Uploader> quick =
      NewUploader("", std::move(quickOptions));
  const auto status = [](int code) {
    return Reply{.Status = code, .Body = "no"};
  };
  struct Case {
    const char* name;
    // Arranges the receiver; returns the file to send.
    std::function<std::string()> arrange;
    std::optional<Cause> cause;
    std::optional<bool> answered;
    bool exchanged = true;
    // Part of the error's text that shows the case is what it says;
    // libcurl's own texts are left out.
    const char* errorHas = "";
    std::string url = "";          // the receiver's when empty
    const Uploader* by = nullptr;  // the fixture's when null
  };
  const std::string file = write("a.pdf", "content");
  const auto answering = [&](Reply reply) {
    return [&, reply] {
      receiver.ReplyWith(reply);
      return file;
    };
  };
  const std::string big = dir.Join("big.pdf");
  const Case kCases[] = {
      {"200", answering(status(200)), std::nullopt, true},
      {"301 without Location", answering(status(301)), Cause::Refused, true,
       true, "status code 301"},
      {"400", answering(status(400)), Cause::Refused, true, true,
       "status code 400"},
      {"401", answering(status(401)), Cause::Unreachable, false, true,
       "status code 401"},
      {"403", answering(status(403)), Cause::Unreachable, false, true,
       "status code 403"},
      {"404", answering(status(404)), Cause::Refused, true, true,
       "status code 404"},
      {"408", answering(status(408)), Cause::Unreachable, false, true,
       "status code 408"},
      {"413", answering(status(413)), Cause::Refused, true, true,
       "status code 413"},
      {"429", answering(status(429)), Cause::Unreachable, false, true,
       "status code 429"},
      {"500", answering(status(500)), Cause::Unreachable, false, true,
       "status code 500"},
      {"503", answering(status(503)), Cause::Unreachable, false, true,
       "status code 503"},
      {"the redirect limit", answering(testutil::Redirect("/api")),
       Cause::Refused, true, true, "stopped after 10 redirects"},
      {"connection refused", answering(status(200)), Cause::Unreachable, false,
       true, "", closed.Url() + "/api"},
      {"a time limit", answering(Reply{.Delay = std::chrono::seconds(3)}),
       Cause::Unreachable, false, true, "no answer within 300ms", "",
       quick.get()},
      {"a reset", answering(Reply{.ResetAfterBytes = 0}), Cause::Unreachable,
       false},
      {"the file shrinking as it streams",
       [&] {
         // More than the sockets' buffers hold: most of it is still to be
         // read when the file loses it.
         std::ofstream(big, std::ios::binary) << "x";
         EXPECT_EQ(0, truncate(big.c_str(), 64 << 20));
         receiver.SetBodyLimit(1024);
         receiver.SetHeadHandler([&](const ReceivedRequest&) {
           EXPECT_EQ(0, truncate(big.c_str(), 0));
           return Reply{};
         });
         return big;
       },
       Cause::Unreadable, std::nullopt, true, "file size changed"},
      {"a vanished file", [&] { return dir.Join("gone.pdf"); },
       Cause::Unreadable, std::nullopt, false, "no such file"},
      {"a FIFO",
       [&] {
         const std::string fifo = dir.Join("fifo.pdf");
         EXPECT_EQ(0, mkfifo(fifo.c_str(), 0644));
         return fifo;
       },
       Cause::Unreadable, std::nullopt, false, "not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.arrange();
    const auto got = run(path, base::CancelToken(), c.by, c.url);
    EXPECT_EQ(c.cause.has_value(), static_cast<bool>(got.Err))
        << got.Err.Text();
    EXPECT_EQ(c.cause, got.Cause) << got.Err.Text();
    EXPECT_EQ(c.answered, got.Answered());
    EXPECT_EQ(c.exchanged, got.Exchanged);
    EXPECT_NE(std::string::npos, got.Err.Text().find(c.errorHas))
        << got.Err.Text();
  }
}

}  // namespace velt::upload
