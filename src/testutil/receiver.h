#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests, the demo and benchmarks. It reads
// the socket itself, records every request with its bytes in the order they
// came, and answers as a handler decides: as a sound server would, or as a
// hostile peer or a faulty network does (resets, slow or stalled reading,
// answers that never end, decompression bombs; see Reply and replies.h).
// Requests are read as request_reader.h says and answered as answer.h
// says; the Receiver chooses the replies and keeps what it received.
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
#include <string>
#include <vector>

#include "testutil/answer.h"
#include "testutil/loopback_server.h"
#include "testutil/request_reader.h"

namespace velt::testutil {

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
