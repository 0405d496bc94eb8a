// velt-receiver: a stand-alone HTTP receiver on 127.0.0.1 for the demo and
// benchmarks. It answers every request with one status, prints one line per
// request on standard output and runs until SIGINT or SIGTERM.
//
//   velt-receiver [--port N] [--status CODE] [--body-limit BYTES] [--log FILE]

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "testutil/receiver.h"

namespace {

using velt::testutil::ReceivedRequest;
using velt::testutil::Receiver;
using velt::testutil::Reply;

constexpr char kUsage[] =
    "usage: velt-receiver [--port N] [--status CODE] [--body-limit BYTES] "
    "[--log FILE]\n";
// Without --body-limit only the first MiB of each body stays in memory
// (enough for the part headers); sizes are always exact.
constexpr std::size_t kDefaultBodyLimit = 1 << 20;

struct Options {
  unsigned Port = 0;
  int Status = 200;
  std::size_t BodyLimit = kDefaultBodyLimit;
  std::string Log;
};

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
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
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

// ` filename="NAME"` as sent in the first multipart part that has one, or "".
std::string fileNameOf(const ReceivedRequest& r) {
  std::string type = r.Header("Content-Type");
  for (char& c : type) c = static_cast<char>(std::tolower(c));
  if (type.rfind("multipart/", 0) != 0) return "";
  const std::size_t at = r.Body.find("filename=\"");
  const std::size_t end =
      at == std::string::npos ? at : r.Body.find('"', at + 10);
  if (end == std::string::npos) return "";
  return " " + r.Body.substr(at, end + 1 - at);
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
  Receiver receiver(static_cast<std::uint16_t>(opts.Port));
  if (!receiver.Ok()) {
    fprintf(stderr, "velt-receiver: cannot listen on 127.0.0.1:%u\n",
            opts.Port);
    return 1;
  }
  receiver.SetBodyLimit(opts.BodyLimit);
  std::mutex outMu;
  {
    // Held until the first line is out, so that no request line precedes it.
    std::scoped_lock lock(outMu);
    receiver.SetHandler([&](const ReceivedRequest& r) {
      const std::string line = r.Method + " " + r.Target +
                               " bytes=" + std::to_string(r.BodySize) +
                               fileNameOf(r) + "\n";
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
      return Reply{.Status = opts.Status};
    });
    printf("listening on %s\n", receiver.Url().c_str());
    fflush(stdout);
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}
