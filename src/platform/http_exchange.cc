// One exchange of the HTTP client, on a transfer handle it is lent: its
// requests, their libcurl options and callbacks, the transfer loop and its
// stall rules, and the answer read from them; the texts of its errors. The
// handles, their pool and libcurl's set-up for the process are the client's
// (http_client.cc).

#include "platform/http_client_internal.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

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
// A body up to this size is read whole before its request goes out and
// handed to libcurl with it, which sends the request's head and body in one
// write (a streamed body goes out in writes of its own, after the head). A
// handle keeps this much room at most.
constexpr std::uint64_t kWholeBodyLimit = 16 * 1024;
// Header fields that describe a body; a redirect that drops the body drops
// them too.
constexpr std::string_view kBodyFields[] = {
    "content-type", "content-encoding", "content-location", "content-language"};

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `name` is `lower` in any case of its ASCII letters.
bool isNamed(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() &&
         std::equal(name.begin(), name.end(), lower.begin(),
                    [](char a, char b) { return lowerAscii(a) == b; });
}

bool isBodyField(std::string_view name) {
  return std::any_of(
      std::begin(kBodyFields), std::end(kBodyFields),
      [name](std::string_view field) { return isNamed(name, field); });
}

// Whether `text` (a URL, a proxy's) may hold a user name or password, which
// libcurl turns into authentication of its own.
bool mayHoldCredentials(const std::string& text) {
  return text.find('@') != std::string::npos;
}

// Whether `line` is the concatenation of `pieces`.
bool spells(std::string_view line,
            std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    if (!line.starts_with(piece)) return false;
    line.remove_prefix(piece.size());
  }
  return line.empty();
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::string hostOf(const std::string& url) {
  base::Result<base::Url> parsed = base::ParseUrl(url);
  return parsed ? SplitHostPort(parsed->Scheme, parsed->Host).first : "";
}

// What one request of an exchange sent and received.
struct Hop {
  BodySource* body = nullptr;
  // The body was read whole and goes out with the head (kWholeBodyLimit):
  // libcurl's count of bytes uploaded says how far it went.
  bool whole = false;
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
  // A GET has no body; libcurl does not ask it for one.
  if (hop.body == nullptr) return 0;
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
  } else if (isNamed(line.substr(0, 9), "location:")) {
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
    // Wanted only once a redirect is followed.
    std::optional<std::string> firstHost;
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
      if (!firstHost) firstHost = hostOf(request.Url);
      // The key leaves for another host never, and in clear text never
      // once the exchange has been encrypted.
      keepAuth = keepAuth && sameOrSubdomain(hostOf(target), *firstHost) &&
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
    // The transfer ran on a connection it found open, and opened none.
    bool reused = false;
  };

  // Sends one request and waits for its answer's header (and, when the
  // answer is kept, its body). Fails unless the target server's answer
  // header came.
  Error perform(const std::string& url, Hop& hop, bool withBody, bool keepAuth,
                const std::string& referer) {
    handle.errorText[0] = '\0';
    if (withBody && hop.body->Size() <= kWholeBodyLimit) {
      // Read before anything goes out: a body that cannot be read sends
      // nothing.
      if (Error err = readWhole(*hop.body)) {
        failure = PostFailure::BodyRead;
        return PostError(url, err);
      }
      hop.whole = true;
    }
    headerFields(handle.fields, hop, withBody, keepAuth, referer);
    const std::string proxy = ProxyForUrl(url);
    // Not ready while the options are half set or a transfer runs.
    const bool ready = std::exchange(handle.ready, false);
    // A refused option fails the request before anything goes out.
    if (Error err = configure(ready, url, proxy, hop, withBody)) {
      return PostError(url, err);
    }
    const Ending ending = transfer(hop);
    handle.ready = staysReady(ending, url, proxy);
    return readAnswer(url, hop, ending);
  }

  // Reads all of `body` into the handle's room for it.
  Error readWhole(BodySource& body) {
    const std::size_t size = static_cast<std::size_t>(body.Size());
    handle.wholeBody.resize(size);
    for (std::size_t at = 0; at < size;) {
      base::Result<std::size_t> n =
          body.ReadAt(at, handle.wholeBody.data() + at, size - at);
      if (!n) return n.error();
      if (*n == 0) return Error::New("the body ended before its size");
      at += *n;
    }
    return {};
  }

  // Each option of a request is in one of two groups.
  //
  // The handle's own are alike for every request of the client, whose
  // options never change. configureHandle sets them after a curl_easy_reset,
  // which a handle that is not ready (TransferHandle::ready) gets first, and
  // they are kept while it stays ready: PROTOCOLS_STR, ERRORBUFFER, NOSIGNAL,
  // CONNECTTIMEOUT_MS, TCP_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL,
  // MAXAGE_CONN, HTTP_VERSION, ACCEPT_ENCODING, SUPPRESS_CONNECT_HEADERS,
  // CAINFO, and HEADERFUNCTION, WRITEFUNCTION, READFUNCTION, SEEKFUNCTION.
  //
  // The request's own are set by configureRequest for every request, ready
  // handle or not, so that none is left from the last request: URL, PROXY
  // (from the environment, for that URL), HTTPHEADER, the hop as HEADERDATA,
  // WRITEDATA, READDATA and SEEKDATA, HTTPGET or POST, POSTFIELDS (a body
  // read whole, or none: the read callback's) and POSTFIELDSIZE_LARGE (the
  // body's size; -1, libcurl's default, for a GET).
  //
  // No other option is ever set, so each keeps libcurl's default either way
  // (CUSTOMREQUEST, NOBODY, RANGE, INFILESIZE, UPLOAD, FOLLOWLOCATION and
  // REFERER among them), and libcurl changes none of them itself. What it
  // keeps of a transfer beside its options is staysReady's to weigh.
  Error configure(bool ready, const std::string& url, const std::string& proxy,
                  Hop& hop, bool withBody) {
    if (!ready) curl_easy_reset(handle.easy);
    CurlOptions set(handle.easy);
    if (!ready) configureHandle(set);
    configureRequest(set, url, proxy, hop, withBody);
    return set.Refusal();
  }

  // How every request of the client goes: protocols, TLS, limits, and the
  // callbacks of the body out and of the answer in.
  void configureHandle(CurlOptions& set) {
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
    // A proxy's "200 Connection established" is not the server's answer:
    // it must never reach onHeader, where it would pass for one.
    VELT_CURL_SET(set, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.CaFile.empty()) {
      VELT_CURL_SET(set, CURLOPT_CAINFO, options.CaFile.c_str());
    }
    VELT_CURL_SET(set, CURLOPT_HEADERFUNCTION, onHeader);
    VELT_CURL_SET(set, CURLOPT_WRITEFUNCTION, onWrite);
    VELT_CURL_SET(set, CURLOPT_READFUNCTION, onRead);
    VELT_CURL_SET(set, CURLOPT_SEEKFUNCTION, onSeek);
  }

  // Where this request goes and what it says: URL, proxy, header fields,
  // method and body, and the hop its callbacks serve.
  void configureRequest(CurlOptions& set, const std::string& url,
                        const std::string& proxy, Hop& hop, bool withBody) {
    // The library copies the texts.
    VELT_CURL_SET(set, CURLOPT_URL, url.c_str());
    VELT_CURL_SET(set, CURLOPT_PROXY, proxy.c_str());
    VELT_CURL_SET(set, CURLOPT_HTTPHEADER, handle.fields.Head());
    VELT_CURL_SET(set, CURLOPT_HEADERDATA, &hop);
    VELT_CURL_SET(set, CURLOPT_WRITEDATA, &hop);
    VELT_CURL_SET(set, CURLOPT_READDATA, &hop);
    VELT_CURL_SET(set, CURLOPT_SEEKDATA, &hop);
    // The library reads a whole body where it lies, until the transfer
    // ends. Setting POSTFIELDS makes a request a POST: it goes before
    // HTTPGET.
    VELT_CURL_SET(set, CURLOPT_POSTFIELDS,
                  hop.whole ? handle.wholeBody.data() : nullptr);
    if (!withBody) {
      VELT_CURL_SET(set, CURLOPT_HTTPGET, 1L);
      VELT_CURL_SET(set, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
      return;
    }
    VELT_CURL_SET(set, CURLOPT_POST, 1L);
    VELT_CURL_SET(set, CURLOPT_POSTFIELDSIZE_LARGE,
                  static_cast<curl_off_t>(hop.body->Size()));
  }

  // Whether the handle may serve the next request without a reset after a
  // transfer that ended so with `url` through `proxy`. libcurl keeps two
  // things between transfers that only curl_easy_reset clears: how often it
  // retried a request on a new connection because the one it found open had
  // died (at five in all it would give up), and what it learnt of a
  // server's or proxy's authentication, which it does only with credentials
  // of the URL or proxy. So the handle stays ready only after a transfer that
  // ended by itself, opened no connection, and had no credentials in play;
  // a failure, a cut and a new connection cost the next request a reset.
  bool staysReady(const Ending& ending, const std::string& url,
                  const std::string& proxy) const {
    return ending.result == CURLE_OK && !ending.cut && ending.reused &&
           !mayHoldCredentials(url) && !mayHoldCredentials(proxy);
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
    long connects = -1;
    ending.reused = curl_easy_getinfo(handle.easy, CURLINFO_NUM_CONNECTS,
                                      &connects) == CURLE_OK &&
                    connects == 0;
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
      const std::uint64_t sent = hop.whole ? uploaded() : hop.sent;
      bodySent = bodySent || hop.body == nullptr ||
                 (hop.whole ? sent : hop.offset) >= hop.body->Size();
      tell(watch, hop, sent, bodySent, now);
      if (const Stall stall = watch.Check(now); stall != Stall::None) {
        return Error::New(StallText(stall, options.Timeout));
      }
      const CURLMcode polled = curl_multi_poll(
          multi, nullptr, 0, static_cast<int>(pollInterval.count()), nullptr);
      if (polled != CURLM_OK) return MultiError("curl_multi_poll", polled);
    }
    return {};
  }

  // The bytes of a whole body that libcurl has sent so far.
  std::uint64_t uploaded() const {
    curl_off_t n = 0;
    if (curl_easy_getinfo(handle.easy, CURLINFO_SIZE_UPLOAD_T, &n) != CURLE_OK ||
        n < 0) {
      return 0;
    }
    return static_cast<std::uint64_t>(n);
  }

  // Tells `watch` what the transfer has done by `now`, `sent` bytes of the
  // body out.
  void tell(StallWatch& watch, const Hop& hop, std::uint64_t sent,
            bool bodySent, Clock::time_point now) const {
    // Where the library cannot tell, the first byte moving proves the
    // connection.
    curl_off_t pretransfer = 0;
    const bool known =
        curl_easy_getinfo(handle.easy, CURLINFO_PRETRANSFER_TIME_T,
                          &pretransfer) == CURLE_OK;
    if (known && pretransfer > 0) watch.Connected(now);
    watch.Moved(sent, hop.received, now);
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

  // Writes into `fields` the header fields in the order they go out after
  // Host: User-Agent, Content-Length, the caller's fields and Referer by
  // name, Accept-Encoding. Empty values take out the fields the library
  // would add by itself.
  void headerFields(FieldList& fields, const Hop& hop, bool withBody,
                    bool keepAuth, const std::string& referer) const {
    using Field = std::pair<std::string_view, std::string_view>;
    std::vector<Field> sorted;
    sorted.reserve(request.Headers.size() + 1);
    for (const auto& [name, value] : request.Headers) {
      if (!keepAuth && isNamed(name, "authorization")) continue;
      if (!withBody && isBodyField(name)) continue;
      sorted.emplace_back(name, value);
    }
    if (!referer.empty()) sorted.emplace_back("Referer", referer);
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const Field& a, const Field& b) { return a.first < b.first; });
    fields.Start();
    fields.Add({"User-Agent: velt-connect/", base::kVersion});
    if (withBody) {
      char size[24];
      const std::to_chars_result written =
          std::to_chars(std::begin(size), std::end(size), hop.body->Size());
      fields.Add({"Content-Length: ",
                  std::string_view(size, written.ptr - std::begin(size))});
    }
    for (const auto& [name, value] : sorted) fields.Add({name, ": ", value});
    for (std::string_view line :
         {"Accept-Encoding: gzip", "Accept:", "Expect:", "Proxy-Connection:"}) {
      fields.Add({line});
    }
  }

  const HttpClientOptions& options;
  const HttpRequest& request;
  TransferHandle& handle;
  std::stop_token cancel;
  PostFailure& failure;
};

}  // namespace

void FieldList::Add(std::initializer_list<std::string_view> pieces) {
  if (count == lines.size()) lines.emplace_back();
  std::string& line = lines[count++];
  if (spells(line, pieces)) return;
  line.clear();
  for (std::string_view piece : pieces) line.append(piece);
}

curl_slist* FieldList::Head() {
  // The lines may have moved since the last request, and with them their
  // text.
  nodes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    nodes[i].data = lines[i].data();
    nodes[i].next = i + 1 < count ? &nodes[i + 1] : nullptr;
  }
  return count == 0 ? nullptr : nodes.data();
}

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
