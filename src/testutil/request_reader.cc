#include "testutil/request_reader.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace velt::testutil {
namespace {

// The head is read in pieces of this size at most, so that little of a body
// is taken in before the reply chosen from the head says how to read it.
constexpr std::size_t kHeadPiece = 4 * 1024;

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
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
ReadResult copyBytes(SocketStream& in, std::uint64_t n, BodySink& sink,
                     bool chunked) {
  while (n > 0) {
    if (sink.RoomBeforeCut() == 0) return ReadResult::Cut;
    if (in.Buffered().empty() && !in.Fill()) return ReadResult::Closed;
    const std::string_view piece = in.Buffered().substr(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(
               {n, in.Buffered().size(), sink.RoomBeforeCut()})));
    sink.Add(piece);
    if (chunked) sink.AddRaw(piece);
    in.Consume(piece.size());
    n -= piece.size();
  }
  return ReadResult::Ok;
}

// The next line without its CRLF; false at the end of the stream.
bool readLine(SocketStream& in, BodySink& sink, std::string& line) {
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

ReadResult readChunked(SocketStream& in, BodySink& sink) {
  std::string line;
  for (;;) {
    if (!readLine(in, sink, line)) return ReadResult::Closed;
    const std::string_view digits =
        trim(std::string_view(line).substr(0, line.find(';')));
    std::uint64_t size = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
      return ReadResult::Bad;
    if (size == 0) break;
    if (const ReadResult r = copyBytes(in, size, sink, true);
        r != ReadResult::Ok) {
      return r;
    }
    if (!readLine(in, sink, line)) return ReadResult::Closed;
    if (!line.empty()) return ReadResult::Bad;
  }
  // Trailer fields, up to the empty line.
  for (int fields = 0; fields < 10'000; ++fields) {
    if (!readLine(in, sink, line)) return ReadResult::Closed;
    if (line.empty()) return ReadResult::Ok;
  }
  return ReadResult::Bad;
}

ReadResult readFramedBody(SocketStream& in, ReceivedRequest& req,
                          BodySink& sink) {
  const std::string coding =
      base::ToLowerAscii(req.Header("Transfer-Encoding"));
  const std::string length = req.Header("Content-Length");
  if (!coding.empty()) {
    if (coding.find("chunked") == std::string::npos) return ReadResult::Bad;
    req.Chunked = true;
    return readChunked(in, sink);
  }
  if (length.empty()) return ReadResult::Ok;
  std::uint64_t n = 0;
  const auto [ptr, ec] =
      std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec != std::errc() || ptr != length.data() + length.size())
    return ReadResult::Bad;
  return copyBytes(in, n, sink, false);
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  const std::string want = base::ToLowerAscii(name);
  for (const auto& [key, value] : Headers) {
    if (base::ToLowerAscii(key) == want) return value;
  }
  return "";
}

std::string ReceivedRequest::FileName() const {
  const std::string type = base::ToLowerAscii(Header("Content-Type"));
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

ReadResult ReadHead(SocketStream& in, ReceivedRequest& req) {
  // Offsets stay valid across Fill, which keeps the unread bytes in order.
  for (std::size_t searched = 0;;) {
    const std::string_view data = in.Buffered();
    const std::size_t end = data.find("\r\n\r\n", searched);
    if (end != std::string_view::npos) {
      const bool ok = ParseRequestHead(data.substr(0, end + 4), req);
      in.Consume(end + 4);
      return ok ? ReadResult::Ok : ReadResult::Bad;
    }
    searched = data.size() < 3 ? 0 : data.size() - 3;
    if (!in.Fill(kHeadPiece)) {
      return data.size() == SocketStream::kBufferSize ? ReadResult::Bad
                                                      : ReadResult::Closed;
    }
  }
}

ReadResult ReadBody(SocketStream& in, ReceivedRequest& req,
                    const BodyReading& how) {
  if (how.StallFor.count() > 0 && !in.Stall(how.StallFor))
    return ReadResult::Closed;
  in.Pace(how.BytesPerSecond);
  BodySink sink(req, how.Limit, how.CutAt);
  const ReadResult result = readFramedBody(in, req, sink);
  in.Pace(0);
  if (result == ReadResult::Ok) sink.Finish();
  return result;
}

}  // namespace velt::testutil
