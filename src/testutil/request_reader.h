#pragma once
// Reading an HTTP/1.1 request as the Receiver takes it in: the request line
// and header fields, then the body by Content-Length or chunked (trailers
// read and dropped), into a ReceivedRequest that keeps the bytes as they
// came. The body may be held back first, read at a pace or cut short, as the
// Receiver's reply chosen from the head asks. Functions over one
// connection's SocketStream, called on that connection's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testutil/socket_stream.h"

namespace velt::testutil {

struct ReceivedRequest {
  std::string Method, Target, Version;  // "POST", "/api", "HTTP/1.1"
  // In order, names as sent, values without surrounding spaces and tabs.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The body bytes (de-chunked). Beyond the body limit only its first
  // limit bytes are kept and BodyTruncated is set.
  std::string Body;
  std::uint64_t BodySize = 0;   // the whole body's length, kept or not
  std::uint32_t BodyCrc32 = 0;  // zlib's crc32() of the whole body
  bool BodyTruncated = false;
  bool Chunked = false;  // the body came with Transfer-Encoding: chunked
  // The body was not read whole: the Receiver reset the connection as its
  // reply's ResetAfterBytes asked, or the client (or the Receiver) went
  // while a StallFor or ReadBytesPerSecond reply held the body back. Only
  // requests with such a reply are recorded unfinished; others are
  // recorded once read whole.
  bool Incomplete = false;
  // The request exactly as read: head and body bytes (chunk framing and
  // trailers included). Only the head when BodyTruncated or Incomplete.
  std::string Raw;
  int Connection = 0;  // index of the TCP connection, in accept order

  // The first value of header `name` (any case), or "" when absent.
  std::string Header(std::string_view name) const;
  // The filename="..." of a multipart body's first part as sent (escapes
  // kept), or "" when the body is not multipart or names no file.
  std::string FileName() const;
};

// Reads a request line and header fields from `head` (which ends in CRLF
// CRLF) into `req`, and `head` into its Raw; false when they are malformed.
bool ParseRequestHead(std::string_view head, ReceivedRequest& req);

// How a read ended. Closed: the client went, was silent too long or the
// server stopped; Bad: the bytes are no HTTP/1.1 request; Cut: the body
// reached BodyReading::CutAt before its end.
enum class ReadResult { Ok, Closed, Bad, Cut };

// How a body is read.
struct BodyReading {
  // Before the first body byte, read nothing for this long; the read ends
  // Closed when the client closes or resets meanwhile.
  std::chrono::milliseconds StallFor{0};
  std::uint64_t BytesPerSecond = 0;  // see SocketStream::Pace; 0: no limit
  // Take at most this many (de-chunked) body bytes.
  std::uint64_t CutAt = std::numeric_limits<std::uint64_t>::max();
  // Keep at most this many body bytes in Body (see ReceivedRequest).
  std::size_t Limit = std::numeric_limits<std::size_t>::max();
};

// Reads the next head from `in` into `req` (see ParseRequestHead); Bad also
// when it does not fit in the stream's buffer.
ReadResult ReadHead(SocketStream& in, ReceivedRequest& req);

// Reads the body that the head in `req` announces, as `how` says, into
// `req`: its size and checksum always, its bytes up to the limit, and on Ok
// (unless truncated) the bytes as they came appended to Raw. The stream
// reads at full speed again afterwards.
ReadResult ReadBody(SocketStream& in, ReceivedRequest& req,
                    const BodyReading& how);

}  // namespace velt::testutil
