#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests, the demo and benchmarks. It reads
// the socket itself, records every request with its bytes in the order they
// came, and answers as a handler decides. One thread accepts connections and
// one thread serves each of them; the Receiver owns them all and stops them
// when it goes. Every public method may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"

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
  // The request exactly as read: head and body bytes (chunk framing and
  // trailers included). Only the head when BodyTruncated.
  std::string Raw;
  int Connection = 0;  // index of the TCP connection, in accept order

  // The first value of header `name` (any case), or "" when absent.
  std::string Header(std::string_view name) const;
};

// What to answer to one request.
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
  // Receiver goes or the client closes it.
  bool NeverAnswer = false;
};

class Receiver {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  // Listens on 127.0.0.1 at a free port, or at `port` when non-zero.
  explicit Receiver(std::uint16_t port = 0);
  // Stops accepting, closes every connection and joins every thread, also
  // while a Delay or NeverAnswer reply is pending.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool Ok() const { return listener.Valid(); }  // whether it listens
  std::uint16_t Port() const { return port; }
  std::string Url() const;  // "http://127.0.0.1:PORT"

  // Decides the answer to each request; called on the connection's thread
  // after the request was recorded, possibly on several threads at once.
  // The default answers 200 with an empty body.
  void SetHandler(Handler handler);
  void ReplyWith(Reply reply);  // the same reply to every request

  std::vector<ReceivedRequest> Requests() const;  // in arrival order
  std::size_t Count() const;
  // Waits until at least `n` requests are recorded, up to `timeout`;
  // returns whether they came.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const;
  void Clear();  // forgets the recorded requests
  // Keeps at most `bytes` of each body in memory (see ReceivedRequest).
  void SetBodyLimit(std::size_t bytes);

 private:
  struct Conn;

  void acceptLoop();
  void serve(Conn& conn);
  std::shared_ptr<const ReceivedRequest> record(ReceivedRequest request);
  Handler currentHandler() const;

  // Read-only after construction.
  platform::UniqueFd wake;  // an eventfd, readable once the Receiver goes
  platform::UniqueFd listener;
  std::uint16_t port = 0;

  std::atomic<std::size_t> bodyLimit;

  // Guarded by mu.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  // Shared with the handler's call, so that a large body is never copied.
  std::vector<std::shared_ptr<const ReceivedRequest>> requests;
  Handler handler;

  // Touched by the accept thread only, then by the destructor after it.
  std::list<std::unique_ptr<Conn>> conns;
  std::jthread acceptThread;
};

}  // namespace velt::testutil
