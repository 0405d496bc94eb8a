#include "daemon/daemon.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/cancel.h"
#include "base/log.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "config/validate.h"
#include "daemon/debouncer.h"
#include "daemon/routing.h"
#include "platform/files.h"
#include "platform/journal.h"
#include "platform/notifier.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "upload/uploader.h"

namespace velt::daemon {
namespace {

using base::Level;
using base::Log;
using platform::EventKind;

constexpr auto kDebounceDelay = std::chrono::seconds(2);

// What the dispatch handler and the upload tasks share. Held by shared
// pointers, so that a timer or task thread still running when the daemon
// returns never sees it go.
struct RunState {
  RunState(const config::Config& cfg,
           std::unique_ptr<upload::Uploader> uploader)
      : cfg(cfg), routing(cfg), uploader(std::move(uploader)) {}

  // Read-only after construction.
  const config::Config cfg;
  const Routing routing;
  const std::unique_ptr<upload::Uploader> uploader;

  // Safe from any thread.
  base::CancelToken token;
  base::WaitGroup uploads;
};

// What the main thread holds from start to shutdown. The members are
// destroyed in the reverse of their order here: the debouncer first, the
// signal watch last.
struct Daemon {
  std::unique_ptr<platform::SignalWatch> signals;
  std::unique_ptr<platform::Notifier> notifier;
  std::shared_ptr<RunState> state;
  std::unique_ptr<Debouncer> debouncer;
};

[[noreturn]] void failStart(std::string_view msg,
                            std::initializer_list<base::Attr> attrs) {
  Log(Level::Error, msg, attrs);
  std::_Exit(1);
}

// Publishes the process-wide logger. Under systemd the records go to the
// journal with their priority; a record the journal does not take, or any
// record elsewhere, goes to standard output.
void installLogger() {
  static const bool toJournal = platform::StdoutIsJournal();
  // Never destroyed: detached threads may log until the process ends.
  static base::Logger& logger =
      *new base::Logger([](Level level, std::string_view line) {
        if (toJournal && platform::SendToJournal(level, line)) return;
        platform::WriteStdout(line);
      });
  base::SetLogger(&logger);
}

// A notifier on both directories of `cfg`; a failure ends the process.
std::unique_ptr<platform::Notifier> watchDirs(const config::Config& cfg) {
  base::Result<std::unique_ptr<platform::Notifier>> notifier =
      platform::Notifier::Create();
  if (!notifier) {
    failStart("Failed to create file watcher",
              {{"error", notifier.error().Text()}});
  }
  if (base::Error err = (*notifier)->Add(cfg.PdfDir)) {
    failStart("Failed to watch PDF directory",
              {{"path", cfg.PdfDir}, {"error", err.Text()}});
  }
  if (base::Error err = (*notifier)->Add(cfg.JsonDir)) {
    failStart("Failed to watch JSON directory",
              {{"path", cfg.JsonDir}, {"error", err.Text()}});
  }
  return std::move(*notifier);
}

// Called with a settled path on the thread of the timer that expired.
void dispatch(const std::shared_ptr<RunState>& state, const std::string& path) {
  auto [url, accepted] = resolveTargetURL(path, state->routing);
  if (!accepted) {
    Log(Level::Debug, "Ignoring event for untracked directory",
        {{"file", path}});
    return;
  }
  // Counted before it starts, so the shutdown's wait covers it.
  state->uploads.Add(1);
  base::Error err =
      platform::StartDetached([state, path, url = std::move(url)] {
        state->uploader->Upload(state->token, path, url, state->cfg.ApiKey);
        state->uploads.Done();
      });
  if (err) {
    state->uploads.Done();
    Log(Level::Error, "Failed to start upload task",
        {{"file", path}, {"error", err.Text()}});
  }
}

// Loads and checks the configuration, binds the shutdown signals, watches
// both directories and readies the debouncer. A failure ends the process
// with status 1.
Daemon startDaemon(const std::string& configPath) {
  installLogger();
  // Before the first record: a standard output that went away must not end
  // the daemon.
  platform::IgnoreBrokenPipe();
  Log(Level::Info, "Starting velt-connect daemon");

  base::Result<config::Config> cfg = config::LoadConfig(configPath);
  if (!cfg) {
    failStart("Failed to load config. Please run 'velt-connect config'.",
              {{"error", cfg.error().Text()}});
  }
  if (base::Error err = config::ValidateConfig(*cfg)) {
    failStart("Invalid config. Please run 'velt-connect validate'.",
              {{"error", err.Text()}});
  }
  platform::RaiseOpenFileLimit();
  base::Result<std::unique_ptr<platform::SignalWatch>> signals =
      platform::SignalWatch::Start();
  if (!signals) {
    failStart("Failed to bind shutdown signals",
              {{"error", signals.error().Text()}});
  }
  Daemon d;
  d.signals = std::move(*signals);
  d.notifier = watchDirs(*cfg);
  Log(Level::Info, "File watcher started, monitoring directories",
      {{"pdf_dir", cfg->PdfDir}, {"json_dir", cfg->JsonDir}});

  d.state =
      std::make_shared<RunState>(*cfg, upload::NewUploader(cfg->QuarantineDir));
  d.debouncer = NewDebouncer(
      kDebounceDelay,
      [state = d.state](const std::string& path) { dispatch(state, path); });
  return d;
}

// Hands what the notifier has read to the debouncer. False when a watched
// directory went away.
bool readNotifier(Daemon& d) {
  d.notifier->ReadPending(
      [&](platform::FileEvent event) {
        Log(Level::Info, "File event detected",
            {{"file", event.Path}, {"operation", OperationText(event.Kinds)}});
        d.debouncer->Handle(event);
      },
      [](base::Error err) {
        Log(Level::Error, "Watcher error", {{"error", err.Text()}});
      },
      [&] { return !d.state->token.Cancelled(); });
  bool kept = true;
  for (const std::string& dir : d.notifier->TakeDropped()) {
    Log(Level::Error, "Watched directory was removed or moved, exiting",
        {{"path", d.state->routing.ConfiguredDir(dir)}});
    kept = false;
  }
  return kept;
}

// Waits for a signal or records from the notifier and returns the exit
// status. A watched directory that goes away (removed, or moved, and perhaps
// made anew) ends the run with status 1: the service manager's restart
// validates again, which makes the directory, and watches it afresh. Running
// on deaf would lose every later file without a word.
int runLoop(Daemon& d) {
  pollfd fds[2] = {{d.signals->Fd(), POLLIN, 0}, {d.notifier->Fd(), POLLIN, 0}};
  while (!d.state->token.Cancelled()) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log(Level::Error, "Watcher error",
          {{"error", base::Error::FromErrno("poll", errno).Text()}});
      return 1;
    }
    if (fds[0].revents != 0 && d.signals->Consume()) {
      d.state->token.Cancel();
      Log(Level::Info, "Shutdown signal received. Gracefully shutting down...");
      return 0;
    }
    if (fds[1].revents != 0 && !readNotifier(d)) return 1;
  }
  return 0;
}

// Stops taking signals, waits for the running uploads, then stops watching.
void shutDown(Daemon& d) {
  d.signals->Stop();
  d.state->uploads.Wait();
  Log(Level::Info, "All uploads finished. Exiting.");
  d.notifier.reset();
}

}  // namespace

std::string OperationText(unsigned kinds) {
  const std::pair<EventKind, const char*> kNames[] = {
      {EventKind::Create, "CREATE"},
      {EventKind::Remove, "REMOVE"},
      {EventKind::Write, "WRITE"},
      {EventKind::Rename, "RENAME"},
      {EventKind::Chmod, "CHMOD"}};
  std::string text;
  for (const auto& [kind, name] : kNames) {
    if (!platform::HasKind(kinds, kind)) continue;
    if (!text.empty()) text += "|";
    text += name;
  }
  return text;
}

int RunDaemon(const std::string& configPath) {
  Daemon d = startDaemon(configPath);
  const int status = runLoop(d);
  shutDown(d);
  return status;
}

}  // namespace velt::daemon
