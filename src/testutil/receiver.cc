#include "testutil/receiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

namespace velt::testutil {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A head or a chunk-size line must fit in one buffer.
constexpr std::size_t kBufferSize = 256 * 1024;
// The head is read in pieces of this size at most, so that little of a body
// is taken in before the reply chosen from the head says how to read it.
constexpr std::size_t kHeadPiece = 4 * 1024;
constexpr int kMaxRequestsPerConnection = 1'000'000;
// A client silent this long while we wait to read or write is given up.
constexpr milliseconds kIdleTimeout = std::chrono::minutes(5);
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// Endless header lines wait in memory up to this much while the client
// reads none of them.
constexpr std::size_t kMaxUnsent = 64 * 1024;

// The socket's bytes through one fixed buffer, read in large pieces, or at
// a fixed rate once Pace was called.
class Stream {
 public:
  Stream(int fd, int wake) : fd(fd), wake(wake), buf(new char[kBufferSize]) {}

  std::string_view Buffered() const { return {buf.get() + begin, end - begin}; }
  void Consume(std::size_t n) { begin += n; }

  // From now on reads `bytesPerSecond` at most (0: no limit), in twentieths
  // of a second's worth, each read waiting until the bytes before it are
  // due.
  void Pace(std::uint64_t bytesPerSecond) {
    rate = bytesPerSecond;
    paceStart = Clock::now();
    paced = 0;
  }

  // Reads up to `most` bytes more after what is buffered; false at the end
  // of the stream, on an error, a full buffer, a long silence or when the
  // Receiver goes.
  bool Fill(std::size_t most = kBufferSize) {
    if (begin == end) begin = end = 0;
    if (end == kBufferSize) {
      if (begin == 0) return false;
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    most = std::min(most, kBufferSize - end);
    if (rate > 0) {
      most = std::min<std::size_t>(most, std::max<std::uint64_t>(1, rate / 20));
      const auto due =
          paceStart +
          std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(static_cast<double>(paced) / rate));
      const Clock::time_point now = Clock::now();
      if (due > now &&
          WaitFor(-1, 0, wake, std::chrono::ceil<milliseconds>(due - now)) ==
              Wait::Stop) {
        return false;
      }
    }
    for (int tries = 0; tries < 1000; ++tries) {
      if (WaitFor(fd, POLLIN, wake, kIdleTimeout) != Wait::Ready) return false;
      const ssize_t n = recv(fd, buf.get() + end, most, MSG_DONTWAIT);
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        paced += static_cast<std::uint64_t>(n);
        return true;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
    }
    return false;
  }

  bool WriteAll(std::string_view data) {
    return SendAll(fd, wake, data, kIdleTimeout);
  }

 private:
  int fd;
  int wake;
  std::unique_ptr<char[]> buf;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t rate = 0;  // bytes per second; 0: no limit
  Clock::time_point paceStart;
  std::uint64_t paced = 0;  // bytes read since paceStart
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

// Cut: the body reached the reply's ResetAfterBytes before its end.
enum class Read { Ok, Closed, Bad, Cut };

}  // namespace

bool ParseRequestHead(std::string_view head, ReceivedRequest& req) {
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

namespace {

Read readHead(Stream& in, ReceivedRequest& req) {
  // Offsets stay valid across Fill, which keeps the unread bytes in order.
  for (std::size_t searched = 0;;) {
    const std::string_view data = in.Buffered();
    const std::size_t end = data.find("\r\n\r\n", searched);
    if (end != std::string_view::npos) {
      const bool ok = ParseRequestHead(data.substr(0, end + 4), req);
      in.Consume(end + 4);
      return ok ? Read::Ok : Read::Bad;
    }
    searched = data.size() < 3 ? 0 : data.size() - 3;
    if (!in.Fill(kHeadPiece)) {
      return data.size() == kBufferSize ? Read::Bad : Read::Closed;
    }
  }
}

// Collects the body: its length and checksum always, its bytes up to the
// limit, and (while not truncated) the raw bytes of a chunked body. Takes
// no more than `cutAt` body bytes.
class BodySink {
 public:
  BodySink(ReceivedRequest& req, std::size_t limit, std::uint64_t cutAt)
      : req(req), limit(limit), cutAt(cutAt) {
    req.BodyCrc32 = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  }

  std::uint64_t RoomBeforeCut() const { return cutAt - req.BodySize; }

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
  std::uint64_t cutAt;
  std::string raw;
};

// Passes the next `n` bytes of the stream to `sink` (and to Raw if chunked).
Read copyBytes(Stream& in, std::uint64_t n, BodySink& sink, bool chunked) {
  while (n > 0) {
    if (sink.RoomBeforeCut() == 0) return Read::Cut;
    if (in.Buffered().empty() && !in.Fill()) return Read::Closed;
    const std::string_view piece = in.Buffered().substr(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(
               {n, in.Buffered().size(), sink.RoomBeforeCut()})));
    sink.Add(piece);
    if (chunked) sink.AddRaw(piece);
    in.Consume(piece.size());
    n -= piece.size();
  }
  return Read::Ok;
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
    if (const Read r = copyBytes(in, size, sink, true); r != Read::Ok) return r;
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

Read readBody(Stream& in, ReceivedRequest& req, std::size_t limit,
              std::uint64_t cutAt) {
  BodySink sink(req, limit, cutAt);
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
    result = copyBytes(in, n, sink, false);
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

// Sends the status line, then header lines at `perSecond` without end,
// until the client goes, the Receiver goes or `limit` passes.
void sendEndlessHeaders(int fd, int wake, int perSecond, milliseconds limit) {
  if (!SendAll(fd, wake, "HTTP/1.1 200 OK\r\n", kIdleTimeout)) return;
  const auto gap = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / perSecond));
  const Clock::time_point deadline = Clock::now() + limit;
  Clock::time_point next = Clock::now();
  std::string unsent;
  for (std::uint64_t line = 0;;) {
    // Every line that is due, a bounded number at a time.
    for (int i = 0; i < 1000 && next <= Clock::now(); ++i, next += gap) {
      if (unsent.size() < kMaxUnsent) {
        unsent += "X-Filler-" + std::to_string(line++) + ": " +
                  std::string(40, 'f') + "\r\n";
      }
    }
    const ssize_t n =
        send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (n > 0) unsent.erase(0, static_cast<std::size_t>(n));
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return;
    const Clock::time_point until = std::min(std::max(next, now), deadline);
    if (until > now &&
        WaitForHangUp(fd, wake, std::chrono::ceil<milliseconds>(until - now)) !=
            Wait::Timeout) {
      return;
    }
  }
}

// Reads the body of `req` as `early` (the reply chosen from the head, or
// null) says: after a stall, at a pace, up to a cut. Closed also when the
// client goes during the stall or the Receiver goes.
Read takeBody(int fd, int wake, Stream& in, ReceivedRequest& req,
              const Reply* early, std::size_t limit) {
  std::uint64_t cutAt = std::numeric_limits<std::uint64_t>::max();
  if (early != nullptr) {
    if (early->StallFor.count() > 0 &&
        WaitForHangUp(fd, wake, early->StallFor) != Wait::Timeout) {
      return Read::Closed;
    }
    in.Pace(early->ReadBytesPerSecond);
    cutAt = early->ResetAfterBytes.value_or(cutAt);
  }
  const Read r = readBody(in, req, limit, cutAt);
  in.Pace(0);
  return r;
}

// Answers `req` as `reply` says; an Ending when the connection is done.
std::optional<Ending> answer(int fd, int wake, Stream& out,
                             const ReceivedRequest& req, const Reply& reply) {
  if (reply.NeverAnswer) {
    Drain(fd, wake, reply.HoldFor);
    return Ending::Close;
  }
  if (reply.Delay.count() > 0 &&
      WaitFor(-1, 0, wake, reply.Delay) == Wait::Stop) {
    return Ending::Close;
  }
  if (reply.EndlessHeadersPerSecond > 0) {
    sendEndlessHeaders(fd, wake, reply.EndlessHeadersPerSecond, reply.HoldFor);
    return Ending::Close;
  }
  const bool close = wantsClose(req, reply);
  if (!out.WriteAll(response(req, reply, close)) || close) return Ending::Close;
  return std::nullopt;
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "";
}

std::string ReceivedRequest::FileName() const {
  std::string type = Header("Content-Type");
  for (char& c : type) c = static_cast<char>(std::tolower(c));
  if (!type.starts_with("multipart/")) return "";
  constexpr std::string_view kKey = "filename=\"";
  const std::size_t at = Body.find(kKey);
  if (at == std::string::npos) return "";
  const std::size_t start = at + kKey.size();
  for (std::size_t i = start; i < Body.size() && Body[i] != '\r'; ++i) {
    if (Body[i] == '\\') {
      ++i;  // an escaped character
    } else if (Body[i] == '"') {
      return Body.substr(start, i - start);
    }
  }
  return "";
}

Receiver::Receiver(std::uint16_t wantPort)
    : bodyLimit(std::numeric_limits<std::size_t>::max()),
      server(wantPort, [this](int fd, int index, int wake) {
        return serve(fd, index, wake);
      }) {}

Receiver::~Receiver() { server.Stop(); }

std::string Receiver::Url() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

void Receiver::SetHandler(Handler h) {
  std::scoped_lock lock(mu);
  choice = Choice{.Whole = std::move(h), .Head = nullptr};
}

void Receiver::SetHeadHandler(HeadHandler h) {
  std::scoped_lock lock(mu);
  choice = Choice{.Whole = nullptr, .Head = std::move(h)};
}

void Receiver::ReplyWith(Reply reply) {
  SetHeadHandler(
      [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

void Receiver::SetObserver(Observer o) {
  std::scoped_lock lock(mu);
  observer = std::move(o);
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
  Observer o;
  {
    std::scoped_lock lock(mu);
    requests.push_back(shared);
    o = observer;
  }
  arrived.notify_all();
  if (o) o(*shared);
  return shared;
}

Receiver::Choice Receiver::currentChoice() const {
  std::scoped_lock lock(mu);
  return choice;
}

Ending Receiver::serve(int fd, int index, int wake) {
  Stream in(fd, wake);
  for (int i = 0; i < kMaxRequestsPerConnection; ++i) {
    ReceivedRequest req;
    req.Connection = index;
    Read r = readHead(in, req);
    if (r == Read::Closed) return Ending::Close;
    if (r == Read::Bad) {
      in.WriteAll(response(req, Reply{.Status = 400}, true));
      return Ending::Close;
    }
    const Choice chosen = currentChoice();
    // A reply chosen from the head; it decides how the body is read.
    const std::optional<Reply> early =
        chosen.Head ? std::optional<Reply>(chosen.Head(req)) : std::nullopt;
    const bool holdsBack =
        early && (early->StallFor.count() > 0 ||
                  early->ReadBytesPerSecond > 0 || early->ResetAfterBytes);
    if (equalsIgnoreCase(req.Header("Expect"), "100-continue") &&
        !in.WriteAll(kContinue)) {
      return Ending::Close;
    }
    r = takeBody(fd, wake, in, req, early ? &*early : nullptr,
                 bodyLimit.load());
    if (r == Read::Bad) {
      in.WriteAll(response(req, Reply{.Status = 400}, true));
      return Ending::Close;
    }
    if (r == Read::Closed && !holdsBack) return Ending::Close;
    req.Incomplete = r != Read::Ok;
    const std::shared_ptr<const ReceivedRequest> recorded =
        record(std::move(req));
    if (r == Read::Closed) return Ending::Close;
    if (early && early->ResetAfterBytes) return Ending::Reset;
    const Reply reply =
        early ? *early : (chosen.Whole ? chosen.Whole(*recorded) : Reply{});
    if (const std::optional<Ending> end =
            answer(fd, wake, in, *recorded, reply))
      return *end;
  }
  return Ending::Close;
}

}  // namespace velt::testutil
