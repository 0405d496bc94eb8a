#include "daemon/daemon.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/cancel.h"
#include "base/log.h"
#include "base/path.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "config/validate.h"
#include "daemon/debouncer.h"
#include "daemon/routing.h"
#include "platform/files.h"
#include "platform/inotify.h"
#include "platform/journal.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "upload/uploader.h"

namespace velt::daemon {
namespace {

using base::Level;
using base::Log;

constexpr auto kDebounceDelay = std::chrono::seconds(2);

// What the dispatch handler and the upload tasks share. Held by shared
// pointers, so that a timer or task thread still running when the daemon
// returns never sees it go.
struct Run {
  config::Config cfg;  // read only
  base::CancelToken token;
  base::WaitGroup uploads;
  std::unique_ptr<upload::Uploader> uploader;
};

[[noreturn]] void failStart(std::string_view msg,
                            std::initializer_list<base::Attr> attrs) {
  Log(Level::Error, msg, attrs);
  std::_Exit(1);
}

// The directory of the configuration that `cleaned` (a watched path) is,
// as configured.
std::string configuredDir(const config::Config& cfg, const std::string& cleaned) {
  if (base::CleanPath(cfg.PdfDir) == cleaned) return cfg.PdfDir;
  if (base::CleanPath(cfg.JsonDir) == cleaned) return cfg.JsonDir;
  return cleaned;
}

// Called with a settled path on the thread of the timer that expired.
void dispatch(const std::shared_ptr<Run>& run, const std::string& path) {
  auto [url, accepted] = resolveTargetURL(path, run->cfg);
  if (!accepted) {
    Log(Level::Debug, "Ignoring event for untracked directory", {{"file", path}});
    return;
  }
  // Counted before it starts, so the shutdown's wait covers it.
  run->uploads.Add(1);
  base::Error err = platform::StartDetached([run, path, url = std::move(url)] {
    run->uploader->Upload(run->token, path, url, run->cfg.ApiKey);
    run->uploads.Done();
  });
  if (err) {
    run->uploads.Done();
    Log(Level::Error, "Failed to start upload task",
        {{"file", path}, {"error", err.Text()}});
  }
}

}  // namespace

std::string OperationText(unsigned kinds) {
  const std::pair<unsigned, const char*> kNames[] = {
      {platform::kWatchCreate, "CREATE"}, {platform::kWatchRemove, "REMOVE"},
      {platform::kWatchWrite, "WRITE"},   {platform::kWatchRename, "RENAME"},
      {platform::kWatchChmod, "CHMOD"}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((kinds & bit) == 0) continue;
    if (!text.empty()) text += "|";
    text += name;
  }
  return text;
}

int RunDaemon(const std::string& configPath) {
  // Process-wide and never destroyed: detached threads may log until the
  // process ends.
  // Under systemd the records go to the journal with their priority; a record
  // the journal does not take, or any record elsewhere, goes to standard
  // output.
  static const bool toJournal = platform::StdoutIsJournal();
  static base::Logger logger([](Level level, std::string_view line) {
    if (toJournal && platform::SendToJournal(level, line)) return;
    platform::WriteStdout(line);
  });
  base::SetLogger(&logger);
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
    failStart("Failed to bind shutdown signals", {{"error", signals.error().Text()}});
  }
  base::Result<std::unique_ptr<platform::Notifier>> watcher =
      platform::Notifier::Create();
  if (!watcher) {
    failStart("Failed to create file watcher", {{"error", watcher.error().Text()}});
  }
  if (base::Error err = (*watcher)->Add(cfg->PdfDir)) {
    failStart("Failed to watch PDF directory",
              {{"path", cfg->PdfDir}, {"error", err.Text()}});
  }
  if (base::Error err = (*watcher)->Add(cfg->JsonDir)) {
    failStart("Failed to watch JSON directory",
              {{"path", cfg->JsonDir}, {"error", err.Text()}});
  }
  Log(Level::Info, "File watcher started, monitoring directories",
      {{"pdf_dir", cfg->PdfDir}, {"json_dir", cfg->JsonDir}});

  auto run = std::make_shared<Run>();
  run->cfg = *cfg;
  run->uploader = upload::NewUploader(cfg->QuarantineDir);
  std::unique_ptr<Debouncer> debouncer = NewDebouncer(
      kDebounceDelay, [run](const std::string& path) { dispatch(run, path); });

  // The loop: a signal, or records from the notifier. A watched directory
  // that goes away (removed, or moved, and perhaps made anew) ends the run
  // with status 1: the service manager's restart validates again, which
  // makes the directory, and watches it afresh. Running on deaf would lose
  // every later file without a word.
  int status = 0;
  pollfd fds[2] = {{(*signals)->Fd(), POLLIN, 0}, {(*watcher)->Fd(), POLLIN, 0}};
  while (!run->token.Cancelled() && status == 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log(Level::Error, "Watcher error",
          {{"error", base::Error::FromErrno("poll", errno).Text()}});
      status = 1;
      break;
    }
    if (fds[0].revents != 0 && (*signals)->Consume()) {
      run->token.Cancel();
      Log(Level::Info, "Shutdown signal received. Gracefully shutting down...");
      break;
    }
    if (fds[1].revents != 0) {
      (*watcher)->ReadPending(
          [&](platform::WatchEvent event) {
            Log(Level::Info, "File event detected",
                {{"file", event.Path}, {"operation", OperationText(event.Kinds)}});
            debouncer->Handle(FileEvent{std::move(event.Path), event.Kinds, ""});
          },
          [](base::Error err) {
            Log(Level::Error, "Watcher error", {{"error", err.Text()}});
          },
          [&] { return !run->token.Cancelled(); });
      for (const std::string& dir : (*watcher)->TakeDropped()) {
        Log(Level::Error, "Watched directory was removed or moved, exiting",
            {{"path", configuredDir(*cfg, dir)}});
        status = 1;
      }
    }
  }

  (*signals)->Stop();
  run->uploads.Wait();
  Log(Level::Info, "All uploads finished. Exiting.");
  watcher->reset();
  return status;
}

}  // namespace velt::daemon
