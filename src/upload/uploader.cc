#include "upload/uploader.h"


#include "base/log.h"
#include "upload/quarantine.h"

namespace velt::upload {

using base::Level;
using base::Log;

namespace {

constexpr int kAttempts = 5;

// The step that ended the task with `ended`.
Uploader::Next done(Delivery ended, std::optional<bool> answered = {}) {
  return Uploader::Next{true, std::move(ended), std::chrono::seconds(0),
                        answered};
}

}  // namespace

Uploader::Uploader(std::string quarantineDir, UploaderOptions options)
    : client(std::make_unique<platform::HttpClient>(std::move(options.Http))),
      quarantineDir(std::move(quarantineDir)),
      slots(options.ExchangeSlots) {}

std::unique_ptr<Uploader> NewUploader(std::string quarantineDir,
                                      UploaderOptions options) {
  return std::make_unique<Uploader>(std::move(quarantineDir),
                                    std::move(options));
}

Uploader::Next Uploader::Step(const base::CancelToken& cancel, Task& task,
                              const std::string& apiKey) const {
  if (task.attempts < kAttempts) return attemptStep(cancel, task, apiKey);
  return lastStep(task);
}

Uploader::Next Uploader::attemptStep(const base::CancelToken& cancel,
                                     Task& task,
                                     const std::string& apiKey) const {
  const std::string& filePath = task.filePath;
  const auto cancelled = [&] {
    Log(Level::Info, "Upload cancelled",
        {{"file", filePath},
         {"reason", cancel.Reason()},
         {"status", "cancelled"}});
    return done(Delivery{});
  };
  if (cancel.Cancelled()) return cancelled();
  Attempt last = tryUpload(cancel, filePath, task.targetUrl, apiKey);
  if (!last.Err) {
    Log(Level::Info, "Upload finished",
        {{"file", filePath}, {"status", "uploaded"}});
    last.Sent.Final = Delivery::Outcome::Uploaded;
    return done(std::move(last.Sent), true);
  }
  // A shutdown while the attempt waited for an exchange slot ends the task
  // as if before the attempt; one in mid-exchange is a failed attempt like
  // any other (logged, paused for, and counted towards quarantine).
  if (last.Err.IsCancelled() && !last.Exchanged) return cancelled();
  Log(Level::Warn, "Upload attempt failed",
      {{"file", filePath},
       {"attempt", task.attempts + 1},
       {"error", last.Err.Text()}});
  const std::chrono::seconds delay(1 << task.attempts);
  ++task.attempts;
  const std::optional<bool> answered = last.Answered();
  task.lastErr = std::move(last.Err);
  task.lastSent = std::move(last.Sent);
  task.lastCause = last.Cause;
  return Next{false, Delivery{}, delay, answered};
}

Uploader::Next Uploader::lastStep(Task& task) const {
  const std::string& filePath = task.filePath;
  // A fifth exchange cut short by a stop got no answer: the file waits for
  // the API like any other that met none, and the next start offers it
  // again. Without a cause its row would hold it as delivered for good.
  const Delivery::Cause cause =
      task.lastCause.value_or(Delivery::Cause::Unreachable);
  Log(Level::Error, "Failed to upload file after multiple retries",
      {{"file", filePath},
       {"error", task.lastErr.Text()},
       {"status", "failed"}});
  if (!quarantineDir.empty()) {
    Delivery copied = CopyToQuarantine(quarantineDir, filePath);
    if (copied.Final) copied.FailedAs = cause;
    return done(std::move(copied));
  }
  Log(Level::Info,
      "Quarantine disabled, keeping failed file in original directory",
      {{"file", filePath}, {"status", "failed_not_quarantined"}});
  // A file that could not even be opened is no delivery to remember.
  if (task.lastSent.File) {
    task.lastSent.Final = Delivery::Outcome::Failed;
    task.lastSent.FailedAs = cause;
  }
  return done(std::move(task.lastSent));
}

}  // namespace velt::upload
