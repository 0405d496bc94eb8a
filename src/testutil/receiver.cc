#include "testutil/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace velt::testutil {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A head or a chunk-size line must fit in one buffer.
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr int kMaxRequestsPerConnection = 1'000'000;
// A client silent this long while we wait to read or write is given up; a
// NeverAnswer connection is released after kHoldLimit at the latest.
constexpr milliseconds kIdleTimeout = std::chrono::minutes(5);
constexpr milliseconds kHoldLimit = std::chrono::minutes(10);
// Before closing, what the client still sends is read for up to kLinger, so
// that unread bytes do not make the kernel reset the connection and destroy
// the last answer in flight.
constexpr milliseconds kLinger = std::chrono::seconds(1);
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

enum class Wait { Ready, Timeout, Stop };

// Waits for `events` on `fd` (or, with fd < 0, only the wake-up) up to
// `timeout`, retrying EINTR and early returns with what is left of it.
Wait waitFor(int fd, short events, int wake, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Wait::Timeout;
    // Rounded up: poll must not return before the deadline.
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    const int n = poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) return Wait::Stop;
    if (n > 0) return Wait::Ready;
  }
}

// Reads and drops what the client sends until it closes, the Receiver goes
// or `limit` passes.
void drain(int fd, int wake, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  char sink[16 * 1024];
  for (Clock::time_point now = Clock::now(); now < deadline;
       now = Clock::now()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    if (waitFor(fd, POLLIN, wake, left) != Wait::Ready) return;
    const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// The socket's bytes through one fixed buffer, read in large pieces.
class Stream {
 public:
  Stream(int fd, int wake) : fd(fd), wake(wake), buf(new char[kBufferSize]) {}

  std::string_view Buffered() const { return {buf.get() + begin, end - begin}; }
  void Consume(std::size_t n) { begin += n; }

  // Reads more after what is buffered; false at the end of the stream, on an
  // error, a full buffer, a long silence or when the Receiver goes.
  bool Fill() {
    if (begin == end) begin = end = 0;
    if (end == kBufferSize) {
      if (begin == 0) return false;
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    for (int tries = 0; tries < 1000; ++tries) {
      if (waitFor(fd, POLLIN, wake, kIdleTimeout) != Wait::Ready) return false;
      const ssize_t n =
          recv(fd, buf.get() + end, kBufferSize - end, MSG_DONTWAIT);
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
    }
    return false;
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (waitFor(fd, POLLOUT, wake, kIdleTimeout) != Wait::Ready) return false;
      const ssize_t n =
          send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd;
  int wake;
  std::unique_ptr<char[]> buf;
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

enum class Read { Ok, Closed, Bad };

// Fills the request line, headers and Raw from the head (ending in CRLFCRLF).
bool parseHead(std::string_view head, ReceivedRequest& req) {
  req.Raw.assign(head);
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.Method = line.substr(0, sp1);
  req.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.Version = line.substr(sp2 + 1);
  if (req.Version.rfind("HTTP/1.", 0) != 0 || req.Target.empty()) return false;
  for (std::size_t at = lineEnd + 2; at < head.size() - 2; at = lineEnd + 2) {
    lineEnd = head.find("\r\n", at);
    const std::string_view field = head.substr(at, lineEnd - at);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    req.Headers.emplace_back(field.substr(0, colon),
                             trim(field.substr(colon + 1)));
  }
  return true;
}

Read readHead(Stream& in, ReceivedRequest& req) {
  // Offsets stay valid across Fill, which keeps the unread bytes in order.
  for (std::size_t searched = 0;;) {
    const std::string_view data = in.Buffered();
    const std::size_t end = data.find("\r\n\r\n", searched);
    if (end != std::string_view::npos) {
      const bool ok = parseHead(data.substr(0, end + 4), req);
      in.Consume(end + 4);
      return ok ? Read::Ok : Read::Bad;
    }
    searched = data.size() < 3 ? 0 : data.size() - 3;
    if (!in.Fill()) {
      return data.size() == kBufferSize ? Read::Bad : Read::Closed;
    }
  }
}

// Collects the body: its length and checksum always, its bytes up to the
// limit, and (while not truncated) the raw bytes of a chunked body.
class BodySink {
 public:
  BodySink(ReceivedRequest& req, std::size_t limit) : req(req), limit(limit) {
    req.BodyCrc32 = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  }

  void Add(std::string_view bytes) {
    req.BodySize += bytes.size();
    req.BodyCrc32 = static_cast<std::uint32_t>(
        crc32(req.BodyCrc32, reinterpret_cast<const Bytef*>(bytes.data()),
              static_cast<uInt>(bytes.size())));
    if (req.BodyTruncated) return;
    const std::size_t room = limit - req.Body.size();
    req.Body.append(bytes.substr(0, room));
    if (bytes.size() > room) {
      req.BodyTruncated = true;
      std::string().swap(raw);
    }
  }
  void AddRaw(std::string_view bytes) {
    if (!req.BodyTruncated) raw.append(bytes);
  }
  // Completes Raw once the whole body is read.
  void Finish() {
    if (req.BodyTruncated) return;
    req.Raw += req.Chunked ? raw : req.Body;
  }

 private:
  ReceivedRequest& req;
  std::size_t limit;
  std::string raw;
};

// Passes the next `n` bytes of the stream to `sink` (and to Raw if chunked).
bool copyBytes(Stream& in, std::uint64_t n, BodySink& sink, bool chunked) {
  while (n > 0) {
    if (in.Buffered().empty() && !in.Fill()) return false;
    const std::string_view piece = in.Buffered().substr(
        0, static_cast<std::size_t>(
               std::min<std::uint64_t>(n, in.Buffered().size())));
    sink.Add(piece);
    if (chunked) sink.AddRaw(piece);
    in.Consume(piece.size());
    n -= piece.size();
  }
  return true;
}

// The next line without its CRLF; false at the end of the stream.
bool readLine(Stream& in, BodySink& sink, std::string& line) {
  for (;;) {
    const std::string_view data = in.Buffered();
    const std::size_t eol = data.find("\r\n");
    if (eol != std::string_view::npos) {
      line.assign(data.substr(0, eol));
      sink.AddRaw(data.substr(0, eol + 2));
      in.Consume(eol + 2);
      return true;
    }
    if (!in.Fill()) return false;
  }
}

Read readChunked(Stream& in, BodySink& sink) {
  std::string line;
  for (;;) {
    if (!readLine(in, sink, line)) return Read::Closed;
    const std::string_view digits =
        trim(std::string_view(line).substr(0, line.find(';')));
    std::uint64_t size = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
      return Read::Bad;
    if (size == 0) break;
    if (!copyBytes(in, size, sink, true)) return Read::Closed;
    if (!readLine(in, sink, line)) return Read::Closed;
    if (!line.empty()) return Read::Bad;
  }
  // Trailer fields, up to the empty line.
  for (int fields = 0; fields < 10'000; ++fields) {
    if (!readLine(in, sink, line)) return Read::Closed;
    if (line.empty()) return Read::Ok;
  }
  return Read::Bad;
}

Read readBody(Stream& in, ReceivedRequest& req, std::size_t limit) {
  BodySink sink(req, limit);
  const std::string coding = lower(req.Header("Transfer-Encoding"));
  const std::string length = req.Header("Content-Length");
  Read result = Read::Ok;
  if (!coding.empty()) {
    if (coding.find("chunked") == std::string::npos) return Read::Bad;
    req.Chunked = true;
    result = readChunked(in, sink);
  } else if (!length.empty()) {
    std::uint64_t n = 0;
    const auto [ptr, ec] =
        std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec != std::errc() || ptr != length.data() + length.size())
      return Read::Bad;
    if (!copyBytes(in, n, sink, false)) result = Read::Closed;
  }
  if (result == Read::Ok) sink.Finish();
  return result;
}

// Whether the connection ends after this answer: as the client asked, or
// as the reply says with its own Connection: close.
bool wantsClose(const ReceivedRequest& req, const Reply& reply) {
  for (const auto& [name, value] : reply.Headers) {
    if (equalsIgnoreCase(name, "Connection") &&
        lower(value).find("close") != std::string::npos) {
      return true;
    }
  }
  const std::string connection = lower(req.Header("Connection"));
  if (req.Version == "HTTP/1.0")
    return connection.find("keep-alive") == std::string::npos;
  return connection.find("close") != std::string::npos;
}

const char* reasonPhrase(int status) {
  struct Reason {
    int Status;
    const char* Text;
  };
  static constexpr Reason kReasons[] = {{200, "OK"},
                                        {204, "No Content"},
                                        {301, "Moved Permanently"},
                                        {302, "Found"},
                                        {303, "See Other"},
                                        {307, "Temporary Redirect"},
                                        {308, "Permanent Redirect"},
                                        {400, "Bad Request"},
                                        {401, "Unauthorized"},
                                        {404, "Not Found"},
                                        {500, "Internal Server Error"}};
  for (const Reason& r : kReasons) {
    if (r.Status == status) return r.Text;
  }
  return "Status";
}

std::string gzipped(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The whole answer: status line, the reply's headers in order, then the
// ones we add unless the reply has its own.
std::string response(const ReceivedRequest& req, const Reply& reply,
                     bool close) {
  const bool bodyless = reply.Status == 204 || reply.Status == 304 ||
                        (reply.Status >= 100 && reply.Status < 200);
  std::string body;
  if (!bodyless) body = reply.Gzip ? gzipped(reply.Body) : reply.Body;
  std::string out = "HTTP/1.1 " + std::to_string(reply.Status) + " " +
                    reasonPhrase(reply.Status) + "\r\n";
  bool hasLength = false, hasConnection = false;
  for (const auto& [name, value] : reply.Headers) {
    out += name + ": " + value + "\r\n";
    hasLength = hasLength || equalsIgnoreCase(name, "Content-Length");
    hasConnection = hasConnection || equalsIgnoreCase(name, "Connection");
  }
  if (!bodyless && reply.Gzip) out += "Content-Encoding: gzip\r\n";
  if (!bodyless && !hasLength) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!hasConnection && close) out += "Connection: close\r\n";
  if (!hasConnection && !close && req.Version == "HTTP/1.0") {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (req.Method != "HEAD") out += body;
  return out;
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "";
}

struct Receiver::Conn {
  platform::UniqueFd fd;
  int index = 0;
  std::atomic<bool> done{false};
  std::jthread thread;
};

Receiver::Receiver(std::uint16_t wantPort)
    : bodyLimit(std::numeric_limits<std::size_t>::max()) {
  wake = platform::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!wake.Valid() || !fd.Valid()) return;
  const int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(wantPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.Get(), SOMAXCONN) != 0 ||
      getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port = ntohs(addr.sin_port);
  listener = std::move(fd);
  acceptThread = std::jthread([this] { acceptLoop(); });
}

Receiver::~Receiver() {
  if (wake.Valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake.Get(), &one, sizeof one);
  }
  if (acceptThread.joinable()) acceptThread.join();
  conns.clear();
}

std::string Receiver::Url() const {
  return "http://127.0.0.1:" + std::to_string(port);
}

void Receiver::SetHandler(Handler h) {
  std::scoped_lock lock(mu);
  handler = std::move(h);
}

void Receiver::ReplyWith(Reply reply) {
  SetHandler(
      [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

std::vector<ReceivedRequest> Receiver::Requests() const {
  std::scoped_lock lock(mu);
  std::vector<ReceivedRequest> out;
  out.reserve(requests.size());
  for (const auto& r : requests) out.push_back(*r);
  return out;
}

std::size_t Receiver::Count() const {
  std::scoped_lock lock(mu);
  return requests.size();
}

bool Receiver::WaitForCount(std::size_t n,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  return arrived.wait_for(lock, timeout, [&] { return requests.size() >= n; });
}

void Receiver::Clear() {
  std::scoped_lock lock(mu);
  requests.clear();
}

void Receiver::SetBodyLimit(std::size_t bytes) { bodyLimit = bytes; }

std::shared_ptr<const ReceivedRequest> Receiver::record(
    ReceivedRequest request) {
  auto shared = std::make_shared<const ReceivedRequest>(std::move(request));
  {
    std::scoped_lock lock(mu);
    requests.push_back(shared);
  }
  arrived.notify_all();
  return shared;
}

Receiver::Handler Receiver::currentHandler() const {
  std::scoped_lock lock(mu);
  return handler;
}

void Receiver::acceptLoop() {
  int next = 0;
  for (;;) {
    const Wait w = waitFor(listener.Get(), POLLIN, wake.Get(), kIdleTimeout);
    if (w == Wait::Stop) return;
    conns.remove_if(
        [](const std::unique_ptr<Conn>& c) { return c->done.load(); });
    if (w == Wait::Timeout) continue;
    platform::UniqueFd fd(
        accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.Valid()) {
      // Out of descriptors: give the connections a moment to end.
      if (errno == EMFILE || errno == ENFILE)
        waitFor(-1, 0, wake.Get(), milliseconds(10));
      continue;
    }
    const int on = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto conn = std::make_unique<Conn>();
    conn->fd = std::move(fd);
    conn->index = next++;
    Conn& c = *conn;
    conns.push_back(std::move(conn));
    c.thread = std::jthread([this, &c] {
      serve(c);
      shutdown(c.fd.Get(), SHUT_WR);
      drain(c.fd.Get(), wake.Get(), kLinger);
      c.fd = platform::UniqueFd();
      c.done = true;
    });
  }
}

void Receiver::serve(Conn& conn) {
  Stream in(conn.fd.Get(), wake.Get());
  for (int i = 0; i < kMaxRequestsPerConnection; ++i) {
    ReceivedRequest req;
    req.Connection = conn.index;
    Read r = readHead(in, req);
    if (r == Read::Ok &&
        equalsIgnoreCase(req.Header("Expect"), "100-continue") &&
        !in.WriteAll(kContinue)) {
      return;
    }
    if (r == Read::Ok) r = readBody(in, req, bodyLimit.load());
    if (r == Read::Bad) {
      in.WriteAll(response(req, Reply{.Status = 400}, true));
      return;
    }
    if (r == Read::Closed) return;
    const std::shared_ptr<const ReceivedRequest> recorded =
        record(std::move(req));
    const Handler h = currentHandler();
    const Reply reply = h ? h(*recorded) : Reply{};
    const bool close = wantsClose(*recorded, reply);
    if (reply.NeverAnswer) {
      drain(conn.fd.Get(), wake.Get(), kHoldLimit);
      return;
    }
    if (reply.Delay.count() > 0 &&
        waitFor(-1, 0, wake.Get(), reply.Delay) == Wait::Stop) {
      return;
    }
    if (!in.WriteAll(response(*recorded, reply, close)) || close) return;
  }
}

}  // namespace velt::testutil
