#pragma once
// The uploader of a daemon run: sends settled files to the web API, retries
// failures and keeps a copy of a file that keeps failing. The daemon makes
// one with NewUploader; its upload workers share it, unchanged, and run one
// step of a task each (Step: an attempt, or the end of a file that keeps
// failing), from any threads at once, while the daemon's loop waits out the
// pauses between the steps. Upload runs all the steps of one task on the
// calling thread.
//
// Upload (the attempts, their pauses and the end of a file that keeps
// failing) lives in uploader.cc, one attempt (tryUpload) in attempt.cc and
// the quarantine copy in quarantine.cc.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/http_client.h"
#include "upload/delivery.h"
#include "upload/exchange_slots.h"

namespace velt::upload {

struct UploaderOptions {
  platform::HttpClientOptions Http;  // the 30-second limit by default
  // How Upload waits between attempts; a plain sleep unless a test says.
  std::function<void(std::chrono::seconds)> Pause;
  // How many attempts may talk to the server at the same time.
  int ExchangeSlots = 16;
};

class Uploader {
 public:
  // One file's upload between its steps: made with the file and its target
  // address, then only handed back to Step. Used by one step at a time.
  class Task {
   public:
    Task(std::string filePath, std::string targetUrl)
        : filePath(std::move(filePath)), targetUrl(std::move(targetUrl)) {}
    const std::string& FilePath() const { return filePath; }

   private:
    friend class Uploader;

    const std::string filePath;
    const std::string targetUrl;
    int attempts = 0;     // made so far
    base::Error lastErr;  // of the latest failed attempt
    Delivery lastSent;    // what the latest failed attempt read
  };

  // What a step came to: the task is over (`Done`, with how it ended), or
  // its next step is due after `Pause`.
  struct Next {
    bool Done = false;
    Delivery Ended;
    std::chrono::seconds Pause{0};
  };

  Uploader(std::string quarantineDir, UploaderOptions options);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // The next step of `task`. Before the sixth step: "Upload cancelled" and
  // done once `cancel` is cancelled (also while it waits for an exchange
  // slot); else one attempt, done after a success, or a pause of 1, 2, 4, 8
  // or 16 seconds after the first to fifth failure (an exchange cut short
  // by the cancellation is a failure). The sixth step, after the fifth
  // pause, is the end of a file that keeps failing: the quarantine copy,
  // or the record that quarantine is off. Logs what it does; never changes
  // the source file.
  Next Step(const base::CancelToken& cancel, Task& task,
            const std::string& apiKey) const;

  // The whole life of one upload task on the calling thread: its steps,
  // with the pauses between them waited out (the options' Pause); a
  // cancellation does not cut a pause short. Returns how it ended.
  Delivery Upload(const base::CancelToken& cancel, const std::string& filePath,
                  const std::string& targetUrl,
                  const std::string& apiKey) const;

 private:
  friend class AttemptTest;

  // What one attempt came to.
  struct [[nodiscard]] Attempt {
    // Success for an answer in 200..299; else an HTTPError, or the file
    // system's or the HTTP client's error; base::CancelledError() when
    // `cancel` was cancelled while it waited for an exchange slot.
    base::Error Err;
    // Whether it held a slot and began the exchange with the server.
    bool Exchanged = false;
    // The file as it was opened and the digest of the bytes sent (Result
    // untouched).
    Delivery Sent;
  };
  // One POST of the file, while holding an exchange slot.
  Attempt tryUpload(const base::CancelToken& cancel,
                    const std::string& filePath, const std::string& targetUrl,
                    const std::string& apiKey) const;

  // Read-only after construction.
  const std::unique_ptr<platform::HttpClient> client;
  const std::string quarantineDir;  // empty: quarantine is off
  const std::function<void(std::chrono::seconds)> pause;

  mutable ExchangeSlots slots;
};

std::unique_ptr<Uploader> NewUploader(std::string quarantineDir,
                                      UploaderOptions options = {});

}  // namespace velt::upload
