// velt-receiver: a stand-alone HTTP receiver on 127.0.0.1 for the demo and
// benchmarks. It answers every request with one status, prints one line per
// request on standard output and runs until SIGINT or SIGTERM. The other
// flags make it a hostile or faulty peer (see Reply in receiver.h); they
// combine, e.g. --read-rate with --status. With --random it draws one of
// 200, 500, a reset mid-body or a hang for each request instead, and prints
// how often it drew each when it stops.
//
//   velt-receiver [--port N] [--status CODE] [--body-limit BYTES] [--log FILE]
//                 [--reset-after BYTES] [--read-rate BYTES_PER_SECOND]
//                 [--stall SECONDS] [--hang SECONDS]
//                 [--endless-headers LINES_PER_SECOND] [--gzip-bomb MIB]
//                 [--redirect URL]
//                 [--random OK,ERROR,RESET,HANG [--seed N] [--hang-seconds N]]

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "testutil/receiver.h"
#include "testutil/replies.h"

namespace {

using velt::testutil::FaultWeights;
using velt::testutil::GzipBomb;
using velt::testutil::KindOf;
using velt::testutil::RandomFaults;
using velt::testutil::ReceivedRequest;
using velt::testutil::Receiver;
using velt::testutil::Redirect;
using velt::testutil::Reply;

constexpr char kUsage[] =
    "usage: velt-receiver [--port N] [--status CODE] [--body-limit BYTES] "
    "[--log FILE]\n"
    "                     [--reset-after BYTES] [--read-rate "
    "BYTES_PER_SECOND]\n"
    "                     [--stall SECONDS] [--hang SECONDS]\n"
    "                     [--endless-headers LINES_PER_SECOND] "
    "[--gzip-bomb MIB]\n"
    "                     [--redirect URL]\n"
    "                     [--random OK,ERROR,RESET,HANG [--seed N] "
    "[--hang-seconds N]]\n";
// Without --body-limit only the first MiB of each body stays in memory
// (enough for the part headers); sizes are always exact.
constexpr std::size_t kDefaultBodyLimit = 1 << 20;

struct Options {
  unsigned Port = 0;
  int Status = 200;
  std::size_t BodyLimit = kDefaultBodyLimit;
  std::string Log;
  Reply Fixed;  // the reply without --random; Status is set at the end
  std::uint64_t GzipBombMib = 0;
  std::string RedirectTo;
  bool Random = false;
  FaultWeights Weights;
  std::uint64_t Seed = 1;
};

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool parseSeconds(std::string_view text, std::chrono::milliseconds& out) {
  unsigned n = 0;
  if (!parseNumber(text, n)) return false;
  out = std::chrono::seconds(n);
  return true;
}

// The flags that make the peer misbehave.
bool parseFault(std::string_view flag, std::string_view value, Options& opts) {
  Reply& r = opts.Fixed;
  if (flag == "--reset-after") {
    std::uint64_t n = 0;
    if (!parseNumber(value, n)) return false;
    r.ResetAfterBytes = n;
    return true;
  }
  if (flag == "--read-rate")
    return parseNumber(value, r.ReadBytesPerSecond) && r.ReadBytesPerSecond > 0;
  if (flag == "--stall") return parseSeconds(value, r.StallFor);
  if (flag == "--hang") {
    r.NeverAnswer = true;
    return parseSeconds(value, r.HoldFor);
  }
  if (flag == "--endless-headers")
    return parseNumber(value, r.EndlessHeadersPerSecond) &&
           r.EndlessHeadersPerSecond > 0;
  if (flag == "--gzip-bomb")
    return parseNumber(value, opts.GzipBombMib) && opts.GzipBombMib > 0 &&
           opts.GzipBombMib <= 1 << 20;
  if (flag == "--redirect") {
    opts.RedirectTo = value;
    return !value.empty();
  }
  if (flag == "--random") {
    opts.Random = true;
    const velt::base::Result<FaultWeights> w =
        velt::testutil::ParseFaultWeights(value, opts.Weights);
    if (w) opts.Weights = *w;
    return w.has_value();
  }
  if (flag == "--seed") return parseNumber(value, opts.Seed);
  if (flag == "--hang-seconds")
    return parseSeconds(value, opts.Weights.HangFor);
  return false;
}

bool parseArgs(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string_view flag = argv[i], value = argv[i + 1];
    bool ok = true;
    if (flag == "--port") {
      ok = parseNumber(value, opts.Port) && opts.Port <= 65535;
    } else if (flag == "--status") {
      ok = parseNumber(value, opts.Status) && opts.Status >= 100 &&
           opts.Status <= 999;
    } else if (flag == "--body-limit") {
      ok = parseNumber(value, opts.BodyLimit);
    } else if (flag == "--log") {
      opts.Log = value;
    } else {
      ok = parseFault(flag, value, opts);
    }
    if (!ok) return false;
  }
  return true;
}

// ` filename="NAME"` as sent in the first multipart part that has one, or "".
std::string fileNameOf(const ReceivedRequest& r) {
  const std::string name = r.FileName();
  return name.empty() ? "" : " filename=\"" + name + "\"";
}

// The one reply for every request, from the flags.
Reply fixedReply(const Options& opts) {
  Reply reply = opts.Fixed;
  reply.Status = opts.Status;
  if (opts.GzipBombMib > 0) {
    const Reply bomb = GzipBomb(opts.GzipBombMib << 20);
    reply.Body = bomb.Body;
    reply.Headers.insert(reply.Headers.end(), bomb.Headers.begin(),
                         bomb.Headers.end());
  }
  if (!opts.RedirectTo.empty()) {
    const bool redirectStatus = opts.Status >= 300 && opts.Status < 400;
    const Reply hop =
        Redirect(opts.RedirectTo, redirectStatus ? opts.Status : 302);
    reply.Status = hop.Status;
    reply.Headers.insert(reply.Headers.end(), hop.Headers.begin(),
                         hop.Headers.end());
  }
  return reply;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseArgs(argc, argv, opts)) {
    fputs(kUsage, stderr);
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask
  // and only sigwait below takes these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<FILE, FileCloser> log;
  if (!opts.Log.empty()) {
    log.reset(fopen(opts.Log.c_str(), "ae"));
    if (!log) {
      fprintf(stderr, "velt-receiver: open %s: %s\n", opts.Log.c_str(),
              strerror(errno));
      return 1;
    }
  }
  // Before the receiver, whose threads use them until it goes.
  std::mutex outMu;
  std::atomic<long> drawn[4] = {0, 0, 0, 0};
  const Receiver::HeadHandler random =
      opts.Random ? RandomFaults(opts.Weights, opts.Seed) : nullptr;
  Receiver receiver(static_cast<std::uint16_t>(opts.Port));
  if (!receiver.Ok()) {
    fprintf(stderr, "velt-receiver: cannot listen on 127.0.0.1:%u\n",
            opts.Port);
    return 1;
  }
  receiver.SetBodyLimit(opts.BodyLimit);
  if (random) {
    receiver.SetHeadHandler([&](const ReceivedRequest& head) {
      Reply reply = random(head);
      ++drawn[static_cast<int>(KindOf(reply))];
      return reply;
    });
  } else {
    receiver.ReplyWith(fixedReply(opts));
  }
  {
    // Held until the first line is out, so that no request line precedes it.
    std::scoped_lock lock(outMu);
    receiver.SetObserver([&](const ReceivedRequest& r) {
      const std::string line =
          r.Method + " " + r.Target + " bytes=" + std::to_string(r.BodySize) +
          fileNameOf(r) + (r.Incomplete ? " incomplete" : "") + "\n";
      const std::size_t headEnd = r.Raw.find("\r\n\r\n");
      const std::string head = r.Raw.substr(0, headEnd + 4);
      {
        std::scoped_lock lock(outMu);
        fputs(line.c_str(), stdout);
        fflush(stdout);
        if (log) {
          fwrite(head.data(), 1, head.size(), log.get());
          fprintf(log.get(), "bytes=%llu\n\n",
                  static_cast<unsigned long long>(r.BodySize));
          fflush(log.get());
        }
      }
      // Nothing reads the records here; dropping them keeps memory flat.
      receiver.Clear();
    });
    printf("listening on %s\n", receiver.Url().c_str());
    fflush(stdout);
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  if (random) {
    std::scoped_lock lock(outMu);
    printf("answers 200=%ld 500=%ld reset=%ld hang=%ld\n", drawn[0].load(),
           drawn[1].load(), drawn[2].load(), drawn[3].load());
    fflush(stdout);
  }
  return 0;
}
