#include "testutil/answer.h"

#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/text.h"

namespace velt::testutil {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// Endless header lines wait in memory up to this much while the client
// reads none of them.
constexpr std::size_t kMaxUnsent = 64 * 1024;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether the connection ends after this answer: as the client asked, or
// as the reply says with its own Connection: close.
bool wantsClose(const ReceivedRequest& req, const Reply& reply) {
  for (const auto& [name, value] : reply.Headers) {
    if (base::ToLowerAscii(name) == "connection" &&
        contains(base::ToLowerAscii(value), "close")) {
      return true;
    }
  }
  const std::string connection = base::ToLowerAscii(req.Header("Connection"));
  if (req.Version == "HTTP/1.0") return !contains(connection, "keep-alive");
  return contains(connection, "close");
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
    const std::string lowerName = base::ToLowerAscii(name);
    hasLength = hasLength || lowerName == "content-length";
    hasConnection = hasConnection || lowerName == "connection";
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
void sendEndlessHeaders(SocketStream& out, int perSecond, milliseconds limit) {
  if (!out.WriteAll("HTTP/1.1 200 OK\r\n")) return;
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
    const ssize_t n = send(out.Fd(), unsent.data(), unsent.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (n > 0) unsent.erase(0, static_cast<std::size_t>(n));
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return;
    const Clock::time_point until = std::min(std::max(next, now), deadline);
    if (until > now && WaitForHangUp(out.Fd(), out.Wake(),
                                     std::chrono::ceil<milliseconds>(
                                         until - now)) != Wait::Timeout) {
      return;
    }
  }
}

}  // namespace

bool SendContinueIfExpected(SocketStream& out, const ReceivedRequest& req) {
  if (base::ToLowerAscii(req.Header("Expect")) != "100-continue") return true;
  return out.WriteAll(kContinue);
}

void SendBadRequest(SocketStream& out, const ReceivedRequest& req) {
  out.WriteAll(response(req, Reply{.Status = 400}, true));
}

std::optional<Ending> SendAnswer(SocketStream& out, const ReceivedRequest& req,
                                 const Reply& reply) {
  if (reply.NeverAnswer) {
    Drain(out.Fd(), out.Wake(), reply.HoldFor);
    return Ending::Close;
  }
  if (reply.Delay.count() > 0 &&
      WaitFor(-1, 0, out.Wake(), reply.Delay) == Wait::Stop) {
    return Ending::Close;
  }
  if (reply.EndlessHeadersPerSecond > 0) {
    sendEndlessHeaders(out, reply.EndlessHeadersPerSecond, reply.HoldFor);
    return Ending::Close;
  }
  const bool close = wantsClose(req, reply);
  if (!out.WriteAll(response(req, reply, close)) || close) return Ending::Close;
  return std::nullopt;
}

}  // namespace velt::testutil
