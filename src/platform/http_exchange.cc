// One exchange of the HTTP client, on a transfer handle it is lent: its
// requests, their libcurl options and callbacks, the transfer loop and its
// stall rules, and the answer read from them; the texts of its errors. The
// handles, their pool and libcurl's set-up for the process are the client's
// (http_client.cc).

#include "platform/http_client_internal.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/build_info.h"
#include "base/cancel.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/curl_options.h"
#include "platform/http_client.h"
#include "platform/proxy.h"
#include "platform/stall_watch.h"

namespace velt::platform {
namespace {

using base::Error;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;
// An answer's body is read up to this much: a kept one (the final answer's)
// is cut there, and a discarded one (a redirect's) is read that far so that
// its connection can serve the next exchange. Past it the transfer ends and
// the connection is closed, so a hostile server cannot make the client hold
// or decode more.
constexpr std::size_t kBodyLimit = 64 * 1024;
// How long the transfer loop waits at most before it looks at the clock.
constexpr auto kMaxPollInterval = std::chrono::milliseconds(1000);
// Header fields that describe a body; a redirect that drops the body drops
// them too.
constexpr std::string_view kBodyFields[] = {
    "content-type", "content-encoding", "content-location", "content-language"};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::string hostOf(const std::string& url) {
  base::Result<base::Url> parsed = base::ParseUrl(url);
  return parsed ? SplitHostPort(parsed->Scheme, parsed->Host).first : "";
}

struct FreeFields {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// The header fields of one request; the easy handle reads them until its
// transfer ends.
using HeaderFields = std::unique_ptr<curl_slist, FreeFields>;

// What one request of an exchange sent and received.
struct Hop {
  BodySource* body = nullptr;
  std::uint64_t offset = 0;
  Error readError;
  long status = 0;
  bool headerDone = false;
  bool hasLocation = false;
  std::string kept;
  std::size_t discarded = 0;
  // Bytes that moved: of the body out (again after a rewind), and of the
  // answer's header and body in.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;

  // Whether this is the final answer, whose body the caller gets: any
  // status but a redirect that is followed. What the status means is the
  // caller's to decide.
  bool keepsBody() const { return !(isRedirect(status) && hasLocation); }
};

size_t onRead(char* buf, size_t size, size_t count, void* userdata) {
  Hop& hop = *static_cast<Hop*>(userdata);
  const std::uint64_t left = hop.body->Size() - hop.offset;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (want == 0) return 0;
  base::Result<std::size_t> n = hop.body->ReadAt(hop.offset, buf, want);
  if (!n) {
    hop.readError = n.error();
    return CURL_READFUNC_ABORT;
  }
  hop.offset += *n;
  hop.sent += *n;
  return *n;
}

int onSeek(void* userdata, curl_off_t offset, int origin) {
  Hop& hop = *static_cast<Hop*>(userdata);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  hop.offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t onHeader(char* buf, size_t size, size_t count, void* userdata) {
  Hop& hop = *static_cast<Hop*>(userdata);
  const std::string_view line(buf, size * count);
  hop.received += line.size();
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer came before, or a new hop.
    const std::size_t blank = line.find(' ');
    hop.status =
        blank == std::string_view::npos
            ? 0
            : std::strtol(std::string(line.substr(blank + 1, 3)).c_str(),
                          nullptr, 10);
    hop.headerDone = false;
    hop.hasLocation = false;
  } else if (line == "\r\n" || line == "\n") {
    hop.headerDone = hop.status >= 200;
  } else if (base::ToLowerAscii(line.substr(0, 9)) == "location:") {
    hop.hasLocation = true;
  }
  return size * count;
}

size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
  Hop& hop = *static_cast<Hop*>(userdata);
  const std::size_t n = size * count;
  hop.received += n;
  if (hop.keepsBody()) {
    const std::size_t room = kBodyLimit - hop.kept.size();
    hop.kept.append(data, std::min(n, room));
    // Returning less than n ends the transfer: the rest is never decoded.
    return n <= room ? n : 0;
  }
  hop.discarded += n;
  return hop.discarded > kBodyLimit ? 0 : n;
}

// The requests of one exchange: the first POST and the redirects it leads to.
class Exchange {
 public:
  Exchange(const HttpClientOptions& options, const HttpRequest& request,
           TransferHandle& handle, std::stop_token cancel, PostFailure& failure)
      : options(options),
        request(request),
        handle(handle),
        cancel(std::move(cancel)),
        failure(failure) {}

  // Sets `failure` as it goes: Transport unless a final answer came or
  // readAnswer or the redirect limit say otherwise.
  base::Result<HttpAnswer> Run() {
    failure = PostFailure::Transport;
    std::string url = request.Url;
    const std::string firstHost = hostOf(url);
    bool withBody = request.Body != nullptr;
    bool keepAuth = true;
    bool beenOnHttps = false;
    std::string referer;
    for (int requests = 1;; ++requests) {
      Hop hop;
      hop.body = withBody ? request.Body : nullptr;
      if (Error err = perform(url, hop, withBody, keepAuth, referer)) {
        return err;
      }
      base::Result<std::optional<std::string>> next = redirectTarget(url, hop);
      if (!next) return next.error();
      if (!next->has_value()) {
        failure = PostFailure::None;
        return finalAnswer(hop);
      }
      const std::string target = std::move(**next);
      if (requests >= kMaxRequests) {
        failure = PostFailure::RedirectLimit;
        return PostError(target, Error::New("stopped after 10 redirects"));
      }
      if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
        withBody = false;
      }
      beenOnHttps = beenOnHttps || url.starts_with("https:");
      // The key leaves for another host never, and in clear text never
      // once the exchange has been encrypted.
      keepAuth = keepAuth && sameOrSubdomain(hostOf(target), firstHost) &&
                 !(beenOnHttps && target.starts_with("http:"));
      referer =
          url.starts_with("https:") && target.starts_with("http:") ? "" : url;
      url = target;
    }
  }

 private:
  // How a transfer ended: the library's result, or what cut it short.
  struct Ending {
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    Error cut;  // a stall rule, or a failure of the multi interface
  };

  // Sends one request and waits for its answer's header (and, when the
  // answer is kept, its body). Fails unless the target server's answer
  // header came.
  Error perform(const std::string& url, Hop& hop, bool withBody, bool keepAuth,
                const std::string& referer) {
    curl_easy_reset(handle.easy);
    handle.errorText[0] = '\0';
    base::Result<HeaderFields> fields =
        headerFields(hop, withBody, keepAuth, referer);
    if (!fields) return PostError(url, fields.error());
    // A refused option fails the request before anything goes out.
    if (Error err = configure(url, hop, withBody, fields->get())) {
      return PostError(url, err);
    }
    const Ending ending = transfer(hop);
    return readAnswer(url, hop, ending);
  }

  // Sets every option of one request; fails with the first one refused.
  Error configure(const std::string& url, Hop& hop, bool withBody,
                  curl_slist* fields) {
    CurlOptions set(handle.easy);
    configureConnection(set, url);
    configureMessage(set, hop, withBody, fields);
    return set.Refusal();
  }

  // Where and how the request goes: URL, protocols, proxy, TLS, limits.
  void configureConnection(CurlOptions& set, const std::string& url) {
    VELT_CURL_SET(set, CURLOPT_URL, url.c_str());
    VELT_CURL_SET(set, CURLOPT_PROTOCOLS_STR, "http,https");
    VELT_CURL_SET(set, CURLOPT_ERRORBUFFER, handle.errorText);
    VELT_CURL_SET(set, CURLOPT_NOSIGNAL, 1L);
    // Connection set-up (name, TCP, proxy tunnel, TLS) has the limit as a
    // whole; what follows is watched by drive().
    VELT_CURL_SET(set, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(options.Timeout.count()));
    VELT_CURL_SET(set, CURLOPT_TCP_KEEPALIVE, 1L);
    VELT_CURL_SET(set, CURLOPT_TCP_KEEPIDLE, 30L);
    VELT_CURL_SET(set, CURLOPT_TCP_KEEPINTVL, 30L);
    VELT_CURL_SET(set, CURLOPT_MAXAGE_CONN,
                  static_cast<long>(
                      std::chrono::ceil<std::chrono::seconds>(options.IdleLimit)
                          .count()));
    VELT_CURL_SET(set, CURLOPT_HTTP_VERSION,
                  static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Decodes a gzip answer; the field itself is among our own headers.
    VELT_CURL_SET(set, CURLOPT_ACCEPT_ENCODING, "gzip");
    // The library copies the text.
    const std::string proxy = ProxyForUrl(url);
    VELT_CURL_SET(set, CURLOPT_PROXY, proxy.c_str());
    // A proxy's "200 Connection established" is not the server's answer:
    // it must never reach onHeader, where it would pass for one.
    VELT_CURL_SET(set, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.CaFile.empty()) {
      VELT_CURL_SET(set, CURLOPT_CAINFO, options.CaFile.c_str());
    }
  }

  // What the request says and what becomes of the answer: method, header
  // fields, and the callbacks of the body out and of the answer in.
  void configureMessage(CurlOptions& set, Hop& hop, bool withBody,
                        curl_slist* fields) {
    VELT_CURL_SET(set, CURLOPT_HTTPHEADER, fields);
    VELT_CURL_SET(set, CURLOPT_HEADERFUNCTION, onHeader);
    VELT_CURL_SET(set, CURLOPT_HEADERDATA, &hop);
    VELT_CURL_SET(set, CURLOPT_WRITEFUNCTION, onWrite);
    VELT_CURL_SET(set, CURLOPT_WRITEDATA, &hop);
    if (!withBody) {
      VELT_CURL_SET(set, CURLOPT_HTTPGET, 1L);
      return;
    }
    VELT_CURL_SET(set, CURLOPT_POST, 1L);
    VELT_CURL_SET(set, CURLOPT_POSTFIELDSIZE_LARGE,
                  static_cast<curl_off_t>(hop.body->Size()));
    VELT_CURL_SET(set, CURLOPT_READFUNCTION, onRead);
    VELT_CURL_SET(set, CURLOPT_READDATA, &hop);
    VELT_CURL_SET(set, CURLOPT_SEEKFUNCTION, onSeek);
    VELT_CURL_SET(set, CURLOPT_SEEKDATA, &hop);
  }

  // Runs the request's transfer in the multi handle and takes it out again.
  Ending transfer(const Hop& hop) {
    Ending ending;
    const CURLMcode added = curl_multi_add_handle(handle.multi, handle.easy);
    if (added != CURLM_OK) {
      handle.reusable = false;
      ending.cut = MultiError("curl_multi_add_handle", added);
      return ending;
    }
    ending.cut = drive(hop);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(handle.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) ending.result = msg->data.result;
    }
    if (curl_multi_remove_handle(handle.multi, handle.easy) != CURLM_OK) {
      handle.reusable = false;
    }
    return ending;
  }

  // Runs the transfer on this thread; a cancellation wakes it and ends it
  // at once, unless the whole body has gone out: the server may then have
  // taken the file, and only its answer, awaited within the stall rules
  // (StallWatch), tells whether it did. Returns what cut the transfer
  // short (a stall rule, in its text, or a failure of the multi interface;
  // what came of an answer's body by then is kept), or success when it
  // ended by itself or by the cancellation.
  Error drive(const Hop& hop) {
    CURLM* multi = handle.multi;
    // A wake-up that fails leaves the wait to end by its interval.
    std::stop_callback wake(cancel,
                            [multi] { (void)curl_multi_wakeup(multi); });
    StallWatch watch(options.Timeout);
    const auto pollInterval = std::min<std::chrono::milliseconds>(
        kMaxPollInterval, options.Timeout / 4);
    bool bodySent = false;
    while (!(cancel.stop_requested() && !bodySent)) {
      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi, &running);
      if (performed != CURLM_OK) {
        return MultiError("curl_multi_perform", performed);
      }
      if (running == 0) return {};
      const Clock::time_point now = Clock::now();
      bodySent =
          bodySent || hop.body == nullptr || hop.offset >= hop.body->Size();
      tell(watch, hop, bodySent, now);
      if (const Stall stall = watch.Check(now); stall != Stall::None) {
        return Error::New(StallText(stall, options.Timeout));
      }
      const CURLMcode polled = curl_multi_poll(
          multi, nullptr, 0, static_cast<int>(pollInterval.count()), nullptr);
      if (polled != CURLM_OK) return MultiError("curl_multi_poll", polled);
    }
    return {};
  }

  // Tells `watch` what the transfer has done by `now`.
  void tell(StallWatch& watch, const Hop& hop, bool bodySent,
            Clock::time_point now) const {
    // Where the library cannot tell, the first byte moving proves the
    // connection.
    curl_off_t pretransfer = 0;
    const bool known =
        curl_easy_getinfo(handle.easy, CURLINFO_PRETRANSFER_TIME_T,
                          &pretransfer) == CURLE_OK;
    if (known && pretransfer > 0) watch.Connected(now);
    watch.Moved(hop.sent, hop.received, now);
    if (bodySent) watch.BodySent(now);
    if (hop.headerDone) watch.HeaderReceived(now);
  }

  // Success when the target server's answer header came; else why not,
  // with its kind in `failure`.
  Error readAnswer(const std::string& url, const Hop& hop,
                   const Ending& ending) {
    // Only the server's own answer decides, whatever ended the transfer
    // after its header: the header callback saw it, and the library took it
    // for the response (not a proxy's answer to CONNECT).
    long responseCode = 0;
    const bool known = curl_easy_getinfo(handle.easy, CURLINFO_RESPONSE_CODE,
                                         &responseCode) == CURLE_OK;
    if (known && hop.headerDone && responseCode == hop.status) return {};
    if (cancel.stop_requested()) {
      failure = PostFailure::Cancelled;
      return PostError(url, base::CancelledError());
    }
    if (ending.cut) return PostError(url, ending.cut);
    if (hop.readError) {
      failure = PostFailure::BodyRead;
      return PostError(url, hop.readError);
    }
    return PostError(url, Error::New(handle.errorText[0] != '\0'
                                         ? handle.errorText
                                         : curl_easy_strerror(ending.result)));
  }

  // Where the answer to `url` sends the exchange next: nothing when it is
  // the final answer.
  base::Result<std::optional<std::string>> redirectTarget(
      const std::string& url, const Hop& hop) const {
    char* location = nullptr;
    const CURLcode rc =
        curl_easy_getinfo(handle.easy, CURLINFO_REDIRECT_URL, &location);
    if (rc != CURLE_OK) {
      return PostError(url,
                       Error::New(std::string("get CURLINFO_REDIRECT_URL: ") +
                                  curl_easy_strerror(rc)));
    }
    if (!isRedirect(hop.status) || location == nullptr) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(location);
  }

  static HttpAnswer finalAnswer(Hop& hop) {
    HttpAnswer answer;
    answer.StatusCode = hop.status;
    if (hop.keepsBody()) answer.Body = std::move(hop.kept);
    return answer;
  }

  // The header fields in the order they go out after Host: User-Agent,
  // Content-Length, the caller's fields and Referer by name, Accept-Encoding.
  // Empty values take out the fields the library would add by itself.
  base::Result<HeaderFields> headerFields(const Hop& hop, bool withBody,
                                          bool keepAuth,
                                          const std::string& referer) const {
    HeaderList sorted;
    for (const auto& [name, value] : request.Headers) {
      const std::string lower = base::ToLowerAscii(name);
      if (lower == "authorization" && !keepAuth) continue;
      if (!withBody && std::find(std::begin(kBodyFields), std::end(kBodyFields),
                                 lower) != std::end(kBodyFields)) {
        continue;
      }
      sorted.emplace_back(name, value);
    }
    if (!referer.empty()) sorted.emplace_back("Referer", referer);
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> lines = {std::string("User-Agent: velt-connect/") +
                                      base::kVersion};
    if (withBody) {
      lines.push_back("Content-Length: " + std::to_string(hop.body->Size()));
    }
    for (const auto& [name, value] : sorted)
      lines.push_back(name + ": " + value);
    for (const char* line :
         {"Accept-Encoding: gzip", "Accept:", "Expect:", "Proxy-Connection:"}) {
      lines.push_back(line);
    }
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
      curl_slist* longer = curl_slist_append(list, line.c_str());
      if (longer == nullptr) {
        curl_slist_free_all(list);
        return Error::New("out of memory for the header fields");
      }
      list = longer;
    }
    return HeaderFields(list);
  }

  const HttpClientOptions& options;
  const HttpRequest& request;
  TransferHandle& handle;
  std::stop_token cancel;
  PostFailure& failure;
};

}  // namespace

Error PostError(const std::string& url, Error cause) {
  return Error::Wrap("Post " + base::Quote(url), std::move(cause));
}

Error MultiError(std::string_view call, CURLMcode code) {
  return Error::New(std::string(call) + ": " + curl_multi_strerror(code));
}

bool sameOrSubdomain(const std::string& host, const std::string& first) {
  if (host == first) return true;
  if (host.find(':') != std::string::npos) return false;  // IPv6 address
  return host.size() > first.size() && host.ends_with(first) &&
         host[host.size() - first.size() - 1] == '.';
}

base::Result<HttpAnswer> RunExchange(const HttpClientOptions& options,
                                     const HttpRequest& request,
                                     TransferHandle& handle,
                                     std::stop_token cancel,
                                     PostFailure& failure) {
  return Exchange(options, request, handle, std::move(cancel), failure).Run();
}

}  // namespace velt::platform
