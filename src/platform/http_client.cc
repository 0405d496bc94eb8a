#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

#include "base/cancel.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/http_client_internal.h"
#include "platform/proxy.h"

namespace velt::platform {
namespace {

using base::Error;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;
constexpr std::size_t kMaxIdleHandles = 100;
// An answer's body is read up to this much: a kept one (the final answer's)
// is cut there, and a discarded one (a redirect's) is read that far so that
// its connection can serve the next exchange. Past it the transfer ends and
// the connection is closed, so a hostile server cannot make the client hold
// or decode more.
constexpr std::size_t kBodyLimit = 64 * 1024;
// How long the transfer loop waits at most before it looks at the clock.
constexpr auto kMaxPollInterval = std::chrono::milliseconds(1000);
constexpr char kUserAgent[] = "velt-connect/development";
// Header fields that describe a body; a redirect that drops the body drops
// them too.
constexpr std::string_view kBodyFields[] = {
    "content-type", "content-encoding", "content-location", "content-language"};

std::once_flag curlInitOnce;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::string hostOf(const std::string& url) {
  base::Result<base::Url> parsed = base::ParseUrl(url);
  return parsed ? SplitHostPort(parsed->Scheme, parsed->Host).first : "";
}

// "30s", or "300ms" for a limit that is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

Error postError(const std::string& url, const std::string& cause) {
  return Error::Wrap("Post " + base::Quote(url), Error::New(cause));
}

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
  // Bytes that moved either way (body out, header and body in).
  std::uint64_t moved = 0;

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
  hop.moved += *n;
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
  hop.moved += line.size();
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer came before, or a new hop.
    const std::size_t blank = line.find(' ');
    hop.status = blank == std::string_view::npos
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
  hop.moved += n;
  if (hop.keepsBody()) {
    const std::size_t room = kBodyLimit - hop.kept.size();
    hop.kept.append(data, std::min(n, room));
    // Returning less than n ends the transfer: the rest is never decoded.
    return n <= room ? n : 0;
  }
  hop.discarded += n;
  return hop.discarded > kBodyLimit ? 0 : n;
}

}  // namespace

bool sameOrSubdomain(const std::string& host, const std::string& first) {
  if (host == first) return true;
  if (host.find(':') != std::string::npos) return false;  // IPv6 address
  return host.size() > first.size() && host.ends_with(first) &&
         host[host.size() - first.size() - 1] == '.';
}

// One reusable transfer: a multi handle, whose cache keeps the connections
// alive, and one easy handle.
struct HttpClient::Handle {
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
  }
  ~Handle() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURLM* multi;
  CURL* easy;
  Clock::time_point lastUsed;
};

HttpClient::HttpClient(HttpClientOptions options)
    : options(std::move(options)),
      sweeper([this](std::stop_token stop) { sweep(std::move(stop)); }) {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() {
  sweeper.request_stop();
  sweeper.join();
}

std::unique_ptr<HttpClient::Handle> HttpClient::takeHandle() {
  std::scoped_lock lock(mu);
  if (idle.empty()) return std::make_unique<Handle>();
  // The most recently used: its connection is the likeliest to be alive.
  std::unique_ptr<Handle> handle = std::move(idle.back());
  idle.pop_back();
  return handle;
}

void HttpClient::giveBack(std::unique_ptr<Handle> handle) {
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
    std::unique_ptr<Handle> expired = std::move(idle.front());
    idle.erase(idle.begin());
    // Its connections close outside the lock.
    lock.unlock();
    expired.reset();
    lock.lock();
  }
}

// The requests of one exchange: the first POST and the redirects it leads to.
class HttpClient::Exchange {
 public:
  Exchange(const HttpClientOptions& options, const HttpRequest& request,
           Handle& handle, std::stop_token cancel)
      : options(options),
        request(request),
        handle(handle),
        cancel(std::move(cancel)) {}

  base::Result<HttpAnswer> Run() {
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
      char* location = nullptr;
      curl_easy_getinfo(handle.easy, CURLINFO_REDIRECT_URL, &location);
      if (!isRedirect(hop.status) || location == nullptr) {
        HttpAnswer answer;
        answer.StatusCode = hop.status;
        if (hop.keepsBody()) answer.Body = std::move(hop.kept);
        return answer;
      }
      const std::string next = location;
      if (requests >= kMaxRequests) {
        return postError(next, "stopped after 10 redirects");
      }
      if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
        withBody = false;
      }
      beenOnHttps = beenOnHttps || url.starts_with("https:");
      // The key leaves for another host never, and in clear text never
      // once the exchange has been encrypted.
      keepAuth = keepAuth && sameOrSubdomain(hostOf(next), firstHost) &&
                 !(beenOnHttps && next.starts_with("http:"));
      referer = url.starts_with("https:") && next.starts_with("http:") ? "" : url;
      url = next;
    }
  }

 private:
  // Sends one request and waits for its answer's header (and, when the
  // answer is kept, its body). Fails unless the target server's answer
  // header came.
  Error perform(const std::string& url, Hop& hop, bool withBody, bool keepAuth,
                const std::string& referer) {
    CURL* easy = handle.easy;
    curl_easy_reset(easy);
    char errorText[CURL_ERROR_SIZE] = "";
    curl_slist* fields = headerFields(hop, withBody, keepAuth, referer);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Connection set-up (name, TCP, proxy tunnel, TLS) has the limit as a
    // whole; what follows is watched by transfer().
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.Timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(
        easy, CURLOPT_MAXAGE_CONN,
        static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options.IdleLimit)
                              .count()));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Decodes a gzip answer; the field itself is among our own headers.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    const std::string proxy = ProxyForUrl(url);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    // A proxy's "200 Connection established" is not the server's answer:
    // it must never reach onHeader, where it would pass for one.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.CaFile.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, options.CaFile.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    if (withBody) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(hop.body->Size()));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &hop);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &hop);
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    std::string stalled;
    const CURLcode rc = transfer(hop, stalled);
    curl_slist_free_all(fields);
    // Only the server's own answer decides, whatever ended the transfer
    // after its header: the header callback saw it, and the library took it
    // for the response (not a proxy's answer to CONNECT).
    long responseCode = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
    if (hop.headerDone && responseCode == hop.status) return {};
    if (cancel.stop_requested()) {
      return postError(url, std::string(base::kCancelledReason));
    }
    if (!stalled.empty()) return postError(url, stalled);
    if (hop.readError) return postError(url, hop.readError.Text());
    return postError(url, errorText[0] != '\0' ? errorText
                                                : curl_easy_strerror(rc));
  }

  // Runs the transfer on this thread; a cancellation wakes it and ends it
  // at once, unless the whole body has gone out: the server may then have
  // taken the file, and only its answer, awaited within the limits below,
  // tells whether it did. Once
  // connected, it ends the transfer when nothing has moved either way for
  // the limit, when the answer's header has not come within the limit
  // after the body was sent, or when an answer's body takes longer than the
  // limit after its header (what came of it is kept). `stalled` then says
  // which; the library's own result otherwise.
  CURLcode transfer(Hop& hop, std::string& stalled) {
    const auto limit = options.Timeout;
    const std::string limitText = durationText(limit);
    const auto pollInterval = std::min<std::chrono::milliseconds>(
        kMaxPollInterval, limit / 4);
    curl_multi_add_handle(handle.multi, handle.easy);
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    {
      CURLM* multi = handle.multi;
      std::stop_callback wake(cancel, [multi] { curl_multi_wakeup(multi); });
      int running = 1;
      bool connected = false;
      std::uint64_t moved = 0;
      Clock::time_point lastMove = Clock::now();
      std::optional<Clock::time_point> sentAt, headerAt;
      while (running > 0 && !(cancel.stop_requested() && !sentAt)) {
        if (curl_multi_perform(handle.multi, &running) != CURLM_OK) break;
        if (running == 0) break;
        const Clock::time_point now = Clock::now();
        if (!connected) {
          curl_off_t pretransfer = 0;
          curl_easy_getinfo(handle.easy, CURLINFO_PRETRANSFER_TIME_T,
                            &pretransfer);
          // Any byte of the request or answer moving also proves it.
          connected = pretransfer > 0 || hop.moved > 0;
          if (connected) lastMove = now;
        }
        if (hop.moved != moved) {
          moved = hop.moved;
          lastMove = now;
        }
        const bool bodySent =
            hop.body == nullptr || hop.offset >= hop.body->Size();
        if (bodySent && !sentAt) sentAt = now;
        if (hop.headerDone && !headerAt) headerAt = now;
        if (sentAt && !hop.headerDone && now - *sentAt >= limit) {
          stalled = "no answer within " + limitText + " after the request";
        } else if (headerAt && now - *headerAt >= limit) {
          stalled = "the answer's body took longer than " + limitText;
        } else if (connected && now - lastMove >= limit) {
          stalled = "nothing sent or received for " + limitText;
        }
        if (!stalled.empty()) break;
        curl_multi_poll(handle.multi, nullptr, 0,
                        static_cast<int>(pollInterval.count()), nullptr);
      }
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(handle.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
    curl_multi_remove_handle(handle.multi, handle.easy);
    return rc;
  }

  // The header fields in the order they go out after Host: User-Agent,
  // Content-Length, the caller's fields and Referer by name, Accept-Encoding.
  // Empty values take out the fields the library would add by itself.
  curl_slist* headerFields(const Hop& hop, bool withBody, bool keepAuth,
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
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> lines = {std::string("User-Agent: ") + kUserAgent};
    if (withBody) {
      lines.push_back("Content-Length: " + std::to_string(hop.body->Size()));
    }
    for (const auto& [name, value] : sorted) lines.push_back(name + ": " + value);
    for (const char* line : {"Accept-Encoding: gzip", "Accept:", "Expect:",
                             "Proxy-Connection:"}) {
      lines.push_back(line);
    }
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
      list = curl_slist_append(list, line.c_str());
    }
    return list;
  }

  const HttpClientOptions& options;
  const HttpRequest& request;
  Handle& handle;
  std::stop_token cancel;
};

base::Result<HttpAnswer> HttpClient::Post(const HttpRequest& request,
                                          std::stop_token cancel) {
  std::unique_ptr<Handle> handle = takeHandle();
  base::Result<HttpAnswer> answer =
      Exchange(options, request, *handle, std::move(cancel)).Run();
  giveBack(std::move(handle));
  return answer;
}

}  // namespace velt::platform
