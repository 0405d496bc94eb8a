#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests, the demo and benchmarks. It reads
// the socket itself, records every request with its bytes in the order they
// came, and answers as a handler decides: as a sound server would, or as a
// hostile peer or a faulty network does (resets, slow or stalled reading,
// answers that never end, decompression bombs; see Reply and replies.h).
// One thread accepts connections and one thread serves each of them; the
// Receiver owns them all and stops them when it goes. Every public method
// may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testutil/loopback_server.h"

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

// Reads a request line and header fields from `head` (which ends in CRLF
// CRLF) into `req`, and `head` into its Raw; false when they are malformed.
bool ParseRequestHead(std::string_view head, ReceivedRequest& req);

class Receiver {
 public:
  // Chooses the reply once the whole request is read and recorded.
  using Handler = std::function<Reply(const ReceivedRequest&)>;
  // Chooses the reply from a request with only its head (empty Body, Raw
  // the head), before the body is read.
  using HeadHandler = std::function<Reply(const ReceivedRequest& head)>;
  // Sees each request as it is recorded, before its answer goes out.
  using Observer = std::function<void(const ReceivedRequest&)>;

  // Listens on 127.0.0.1 at a free port, or at `port` when non-zero.
  explicit Receiver(std::uint16_t port = 0);
  // Stops accepting, closes every connection and joins every thread, also
  // while a reply is pending or a body is held back.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool Ok() const { return server.Ok(); }  // whether it listens
  std::uint16_t Port() const { return server.Port(); }
  std::string Url() const;  // "http://127.0.0.1:PORT"

  // Decides the answer to each request; called on the connection's thread
  // after the request was recorded, possibly on several threads at once.
  // The default answers 200 with an empty body. Replaces any head handler.
  void SetHandler(Handler handler);
  // Decides the answer to each request from its head, on the connection's
  // thread, possibly on several threads at once; needed for the Reply
  // fields that change how the body is read. Replaces any Handler.
  void SetHeadHandler(HeadHandler handler);
  void ReplyWith(Reply reply);  // the same reply to every request, any field
  // Called on the connection's thread with each request as it is recorded,
  // possibly on several threads at once; may call Clear.
  void SetObserver(Observer observer);

  std::vector<ReceivedRequest> Requests() const;  // in arrival order
  std::size_t Count() const;
  // Waits until at least `n` requests are recorded, up to `timeout`;
  // returns whether they came.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const;
  void Clear();  // forgets the recorded requests
  // Keeps at most `bytes` of each body in memory (see ReceivedRequest).
  void SetBodyLimit(std::size_t bytes);

 private:
  // The two ways of choosing replies; one of them is set at a time.
  struct Choice {
    Handler Whole;
    HeadHandler Head;
  };

  Ending serve(int fd, int index, int wake);
  std::shared_ptr<const ReceivedRequest> record(ReceivedRequest request);
  Choice currentChoice() const;

  std::atomic<std::size_t> bodyLimit;

  // Guarded by mu.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  // Shared with the handler's call, so that a large body is never copied.
  std::vector<std::shared_ptr<const ReceivedRequest>> requests;
  Choice choice;
  Observer observer;

  // Last, so that its threads stop before the members they use go.
  LoopbackServer server;
};

}  // namespace velt::testutil
