#pragma once
// Shared by the HTTP client (http_client.cc: libcurl's set-up, the transfer
// handles, their pool and sweeper), one exchange (http_exchange.cc: requests,
// callbacks, transfer, answer, error texts) and their tests only.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http_client.h"

namespace velt::platform {

// The header fields of a handle's requests, as libcurl reads them
// (CURLOPT_HTTPHEADER). They are written anew for each request, line by
// line, but a line the same as the last request's in its place is kept as it
// is: from one upload to the next only the lines of the body (its length, its
// type) change. The list is the handle's own memory, never
// curl_slist_append's; libcurl only reads it.
class FieldList {
 public:
  // Begins the fields of the next request; Add then gives them in order.
  void Start() { count = 0; }
  // Appends the line made of `pieces`, as in {"Accept:"} or {name, ": ",
  // value}.
  void Add(std::initializer_list<std::string_view> pieces);
  // The list of the lines given since Start, or null when there are none;
  // valid until the next Start or Add.
  curl_slist* Head();

 private:
  std::size_t count = 0;  // of the lines in use
  // Lines beyond `count` are a longer request's, kept to be compared.
  std::vector<std::string> lines;
  std::vector<curl_slist> nodes;  // over the first `count` lines
};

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
  // Whether the easy handle holds the options that every request of the
  // client shares, and nothing that its last transfer may have left behind
  // beyond what each request sets again (http_exchange.cc says which); until
  // then a request starts from curl_easy_reset.
  bool ready = false;
  // The fields of the last request; the easy handle points at them.
  FieldList fields;
  // A small body read whole, which libcurl sends with the request's head;
  // kept between requests so that its room is made once.
  std::string wholeBody;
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
