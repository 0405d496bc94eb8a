#pragma once
// The HTTP client of the uploads: POSTs a body that can be read again,
// follows redirects by the program's own rules, and keeps connections alive
// between exchanges. The uploader owns one client, which serves every upload
// thread at once; each exchange runs on its caller's thread and can be
// aborted through a std::stop_token from any thread. A thread of the
// client's own closes connections that have been idle for 90 seconds
// (IdleLimit).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velt::platform {

// The bytes of a request body, readable from any offset, so that a redirect
// can send them again.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to `len` bytes at `offset`; returns how many (0 only past the
  // end) or why it cannot.
  virtual base::Result<std::size_t> ReadAt(std::uint64_t offset, char* buf,
                                           std::size_t len) = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Url;
  HeaderList Headers;          // the caller's own fields, e.g. Authorization
  BodySource* Body = nullptr;  // must outlive the exchange
};

struct HttpAnswer {
  long StatusCode = 0;
  // The decoded body of the final answer, whatever its status: its first
  // 64 KiB at most; the rest is never read.
  std::string Body;
};

struct HttpClientOptions {
  // The limit of each wait of a request: setting up its connection (proxy
  // tunnel and TLS included), a stretch in which nothing moves either way,
  // the answer's header once the body has been sent, and the answer's body
  // once its header came. While the body goes out, a transfer that keeps
  // moving is not cut off.
  std::chrono::milliseconds Timeout{30000};
  // How long a connection may wait for the next exchange before it is
  // closed.
  std::chrono::milliseconds IdleLimit{90000};
  std::string CaFile;  // trust this bundle instead of the system's roots
};

// What kept an exchange from the target server's final answer, for a caller
// that tells the kinds apart: the error's text says the rest, and never
// needs to be read for this.
enum class PostFailure {
  None,           // the final answer came, whatever its status
  Transport,      // any other failure: connection, name lookup, TLS, a
                  // proxy, a time limit, a reset, a refused option
  RedirectLimit,  // "stopped after 10 redirects"
  BodyRead,       // the body's source could not give its bytes (ReadAt)
  Cancelled,      // through `cancel`
};

// A transfer the client keeps between exchanges (http_client_internal.h).
struct TransferHandle;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` as a POST and follows redirects. Returns the target
  // server's last answer's status and body (whatever the status), or the
  // error "Post \"URL\": cause" for a transport failure, a time limit, the
  // redirect limit, an option libcurl refuses ("set CURLOPT_...: text",
  // before anything is sent) or cancellation through `cancel`: a cancelled
  // exchange fails with "context canceled", an error whose IsCancelled() is
  // true. Once the whole body has gone out a cancellation waits for the
  // answer, which alone tells whether the server took it. The caller's
  // Authorization field goes only to the first host and its subdomains, and
  // never over http once a hop was https. `failure`, when given, is set to
  // what kept the exchange from a final answer (None when it came).
  base::Result<HttpAnswer> Post(const HttpRequest& request,
                                std::stop_token cancel,
                                PostFailure* failure = nullptr);

 private:
  // An idle handle, or a new one; fails when libcurl cannot make one.
  base::Result<std::unique_ptr<TransferHandle>> takeHandle();
  // Keeps `handle` for the next exchange, or closes it.
  void giveBack(std::unique_ptr<TransferHandle> handle);
  // Closes each idle handle, with its connections, once it has been idle
  // for options.IdleLimit, so that an idle program holds no connection.
  void sweep(std::stop_token stop);

  // Read-only after construction.
  const HttpClientOptions options;

  // Guarded by mu: handles whose connections wait for the next exchange.
  std::mutex mu;
  std::condition_variable_any idleChanged;
  std::vector<std::unique_ptr<TransferHandle>> idle;

  // Last: stopped and joined before the members it uses go.
  std::jthread sweeper;
};

}  // namespace velt::platform
