// The HTTP client between exchanges: libcurl's set-up for the process, the
// transfer handles whose connections outlive an exchange, their pool and the
// sweeper that closes idle ones. One exchange runs in http_exchange.cc.

#include "platform/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/http_client_internal.h"

namespace velt::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdleHandles = 100;

}  // namespace

CURLcode InitCurl() {
  // curl_global_init is not thread-safe on every libcurl: a function-local
  // static runs it once, and other first callers wait for its result.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

TransferHandle::~TransferHandle() {
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

base::Result<std::unique_ptr<TransferHandle>> TransferHandle::Make() {
  if (const CURLcode rc = InitCurl(); rc != CURLE_OK) {
    return base::Error::New(std::string("curl_global_init: ") +
                            curl_easy_strerror(rc));
  }
  auto handle = std::make_unique<TransferHandle>();
  handle->multi = curl_multi_init();
  handle->easy = curl_easy_init();
  if (handle->multi == nullptr || handle->easy == nullptr) {
    return base::Error::New("out of memory for a transfer");
  }
  const CURLMcode mc =
      curl_multi_setopt(handle->multi, CURLMOPT_MAXCONNECTS, 4L);
  if (mc != CURLM_OK) return MultiError("set CURLMOPT_MAXCONNECTS", mc);
  return handle;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options(std::move(options)),
      sweeper([this](std::stop_token stop) { sweep(std::move(stop)); }) {
  // Before any exchange runs; a failure fails each exchange
  // (TransferHandle::Make).
  (void)InitCurl();
}

HttpClient::~HttpClient() {
  sweeper.request_stop();
  sweeper.join();
}

base::Result<std::unique_ptr<TransferHandle>> HttpClient::takeHandle() {
  {
    std::scoped_lock lock(mu);
    if (!idle.empty()) {
      // The most recently used: its connection is the likeliest to be alive.
      std::unique_ptr<TransferHandle> handle = std::move(idle.back());
      idle.pop_back();
      return handle;
    }
  }
  return TransferHandle::Make();
}

void HttpClient::giveBack(std::unique_ptr<TransferHandle> handle) {
  if (!handle->reusable) return;  // closed as it goes
  handle->lastUsed = Clock::now();
  bool wasEmpty = false;
  {
    std::scoped_lock lock(mu);
    if (idle.size() >= kMaxIdleHandles) return;  // closed as it goes
    wasEmpty = idle.empty();
    idle.push_back(std::move(handle));
  }
  // The sweeper waits for the oldest idle handle's expiry, which a handle
  // put behind it does not move: it needs waking only when there was none.
  if (wasEmpty) idleChanged.notify_one();
}

void HttpClient::sweep(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    if (idle.empty()) {
      idleChanged.wait(lock, stop, [this] { return !idle.empty(); });
      continue;
    }
    // `idle` is in order of use: the first is the oldest.
    const Clock::time_point expiry = idle.front()->lastUsed + options.IdleLimit;
    if (Clock::now() < expiry) {
      idleChanged.wait_until(lock, stop, expiry, [] { return false; });
      continue;
    }
    std::unique_ptr<TransferHandle> expired = std::move(idle.front());
    idle.erase(idle.begin());
    // Its connections close outside the lock.
    lock.unlock();
    expired.reset();
    lock.lock();
  }
}

base::Result<HttpAnswer> HttpClient::Post(const HttpRequest& request,
                                          std::stop_token cancel,
                                          PostFailure* failure) {
  PostFailure ignored = PostFailure::None;
  PostFailure& failed = failure != nullptr ? *failure : ignored;
  failed = PostFailure::Transport;
  base::Result<std::unique_ptr<TransferHandle>> handle = takeHandle();
  if (!handle) return PostError(request.Url, handle.error());
  base::Result<HttpAnswer> answer =
      RunExchange(options, request, **handle, std::move(cancel), failed);
  giveBack(std::move(*handle));
  return answer;
}

}  // namespace velt::platform
