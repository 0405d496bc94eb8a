#include "platform/http_client.h"

#include <curl/curl.h>

#include <utility>

#include "platform/http_client_internal.h"

namespace velt::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdleHandles = 100;

}  // namespace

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
  {
    std::scoped_lock lock(mu);
    if (idle.size() >= kMaxIdleHandles) return;  // closed as it goes
    idle.push_back(std::move(handle));
  }
  idleChanged.notify_one();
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
                                          std::stop_token cancel) {
  base::Result<std::unique_ptr<TransferHandle>> handle = takeHandle();
  if (!handle) return PostError(request.Url, handle.error());
  base::Result<HttpAnswer> answer =
      RunExchange(options, request, **handle, std::move(cancel));
  giveBack(std::move(*handle));
  return answer;
}

}  // namespace velt::platform
