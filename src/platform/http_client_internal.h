#pragma once
// Shared by the HTTP client (http_client.cc: libcurl's set-up, the transfer
// handles, their pool and sweeper), one exchange (http_exchange.cc: requests,
// callbacks, transfer, answer, error texts) and their tests only.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http_client.h"

namespace velt::platform {

// One reusable transfer: a multi handle, whose cache keeps the connections
// alive, and one easy handle.
struct TransferHandle {
  TransferHandle() = default;
  ~TransferHandle();
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  // A new handle, or why libcurl could not make one.
  static base::Result<std::unique_ptr<TransferHandle>> Make();

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The library's own text for a failed transfer. It lives as long as the
  // easy handle, which keeps pointing at it between exchanges.
  char errorText[CURL_ERROR_SIZE] = "";
  std::chrono::steady_clock::time_point lastUsed;
  // False once the easy handle could not be taken out of the multi handle:
  // it cannot run again, so it is closed instead of kept.
  bool reusable = true;
};

// libcurl's set-up for the whole process, run once by the first call, from
// any thread; its result, which each exchange reports when it failed.
CURLcode InitCurl();

// "Post \"URL\": " and `cause`.
base::Error PostError(const std::string& url, base::Error cause);

// `call`, ": " and libcurl's text for `code`, as in "curl_multi_poll: ...".
base::Error MultiError(std::string_view call, CURLMcode code);

// Runs the requests of one exchange of `request` on `handle` and sets
// `failure` to what kept it from a final answer (see HttpClient::Post).
base::Result<HttpAnswer> RunExchange(const HttpClientOptions& options,
                                     const HttpRequest& request,
                                     TransferHandle& handle,
                                     std::stop_token cancel,
                                     PostFailure& failure);

// Whether `host` is `first` or one of its subdomains (both in lower case,
// without port); IPv6 addresses match only themselves.
bool sameOrSubdomain(const std::string& host, const std::string& first);

}  // namespace velt::platform
