#pragma once
// Answering a request the Receiver has read: the Reply that says what to
// answer (and how to treat the request on its way in), and its writing to
// the client as a sound server would, or as a hostile peer does: late,
// never, gzip-compressed, or with header lines that never end. Functions
// over one connection's SocketStream, called on that connection's thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testutil/loopback_server.h"
#include "testutil/request_reader.h"
#include "testutil/socket_stream.h"

namespace velt::testutil {

// What to answer to one request, and how to treat the request on its way in.
struct Reply {
  int Status = 200;
  // Members have initializers so that designated initializers may omit them
  // without warnings.
  std::string Body{};
  // Sent in this order before the ones the Receiver adds; a Content-Length
  // or Connection given here replaces its own, and "Connection: close" ends
  // the connection after the answer.
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::chrono::milliseconds Delay{0};  // wait before answering
  bool Gzip = false;  // Body gzip-compressed, with Content-Encoding: gzip
  // Read the request, then keep the connection open and silent until the
  // Receiver goes, the client closes it or HoldFor passes; then close it
  // without a word.
  bool NeverAnswer = false;
  std::chrono::milliseconds HoldFor = std::chrono::minutes(10);

  // How the body is read. These act before the body is read, so they take
  // effect only in a reply chosen from the head (ReplyWith, SetHeadHandler);
  // a Handler sees the whole body and comes too late for them.
  //
  // After the head (and a 100 Continue when asked for), read nothing for
  // this long, then go on; the request ends, recorded Incomplete, when the
  // client closes or resets meanwhile.
  std::chrono::milliseconds StallFor{0};
  // Read the body at this rate at most, in twentieths of a second's worth;
  // 0 reads it as fast as it comes. The kernel's socket buffers still take
  // what fits in them.
  std::uint64_t ReadBytesPerSecond = 0;
  // Read at most this many bytes of the (de-chunked) body, record the
  // request (Incomplete when the body had more) and reset the connection
  // (RST) without an answer.
  std::optional<std::uint64_t> ResetAfterBytes{};

  // Instead of an answer: the status line, then one header line after
  // another at this many lines per second, without the empty line that would
  // end them, until the client closes or the Receiver goes (HoldFor at most).
  // 0 answers normally.
  int EndlessHeadersPerSecond = 0;
};

// Sends "100 Continue" when `req` expects it; false when that failed.
bool SendContinueIfExpected(SocketStream& out, const ReceivedRequest& req);

// Sends a 400 to `req` (its head read in part or whole), for a connection
// that then ends.
void SendBadRequest(SocketStream& out, const ReceivedRequest& req);

// Answers `req` as `reply` says: after its Delay, with its status, headers
// and body, or in its hostile ways. Returns how the connection is to end
// when the answer ends it (it failed, was never meant to come whole, or
// either side asked to close), or nullopt when the next request may follow.
std::optional<Ending> SendAnswer(SocketStream& out, const ReceivedRequest& req,
                                 const Reply& reply);

}  // namespace velt::testutil
