#pragma once
// The uploader of a daemon run: sends settled files to the web API, retries
// failures and keeps a copy of a file that keeps failing. The daemon makes
// one with NewUploader; its upload workers share it, unchanged, and run one
// step of a task each (Step: an attempt, or the end of a file that keeps
// failing), from any threads at once, while the daemon's loop waits out the
// pauses between the steps. Offer is one more attempt for a file whose task
// failed, from any thread.
//
// The steps (the attempts, their pauses and the end of a file that keeps
// failing) live in uploader.cc, one attempt (tryUpload, and Offer) in
// attempt.cc, why one failed in failure_cause.cc and the quarantine copy in
// quarantine.cc.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
    std::optional<Delivery::Cause> lastCause;  // of the latest failure
  };

  // What a step came to: the task is over (`Done`, with how it ended), or
  // its next step is due after `Pause`.
  struct Next {
    bool Done = false;
    Delivery Ended;
    std::chrono::seconds Pause{0};
    // Whether the API answered this step's attempt: true after a 2xx or a
    // refusal of the file (Delivery::Cause::Refused), false when it could
    // not be reached (Unreachable). None when the step made no exchange
    // (the file could not be opened, a cancellation came first, the sixth
    // step) or its exchange told nothing of the API (cut short by a
    // cancellation, the file unreadable as it streamed).
    std::optional<bool> Answered;
  };

  // What offering a waiting file again came to.
  struct Offered {
    // Final Uploaded after a 2xx (File and Digest as the attempt read
    // them); otherwise no Final, and FailedAs says why it failed (none when
    // cancelled or when the file was no longer the one expected).
    Delivery Ended;
    // As Next::Answered for this one attempt.
    std::optional<bool> Answered;
    // The attempt's error; empty after a success.
    base::Error Err;
    // The file opened is not the one `expected` describes (another size,
    // mtime, ctime, inode or device): nothing was sent.
    bool Changed = false;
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
  // or the record that quarantine is off; a delivery it ends as Quarantined
  // or Failed has FailedAs, the cause of the fifth attempt's failure
  // (Unreachable when a cancellation cut that exchange short). Logs
  // what it does; never changes the source file.
  Next Step(const base::CancelToken& cancel, Task& task,
            const std::string& apiKey) const;

  // One attempt for a file that failed before: opens it, checks it is still
  // `expected`, and POSTs it like any attempt (logging "File sent
  // successfully" on a 2xx, as tryUpload does), and nothing else: no
  // "Upload attempt failed", no "Upload finished", no pause, no quarantine.
  // A cancellation before it or while it waits for an exchange slot sends
  // nothing; one in mid-exchange cuts it short.
  Offered Offer(const base::CancelToken& cancel, const std::string& filePath,
                const std::string& targetUrl, const std::string& apiKey,
                const platform::FileIdentity& expected) const;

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
    // Why it failed: Unreadable when the file could not be opened, else as
    // CauseOfExchange says; none after a success, and when it was cancelled
    // or the file was not the one expected.
    std::optional<Delivery::Cause> Cause;
    // The file opened was not the one expected: nothing was sent.
    bool Changed = false;
    // The file as it was opened and the digest of the bytes sent (Final
    // untouched).
    Delivery Sent;

    // As Next::Answered.
    std::optional<bool> Answered() const;
  };
  // One POST of the file, while holding an exchange slot. With `expected`,
  // the file opened must be that one (size, times, inode and device), or
  // the attempt fails before it takes a slot.
  Attempt tryUpload(const base::CancelToken& cancel,
                    const std::string& filePath, const std::string& targetUrl,
                    const std::string& apiKey,
                    const platform::FileIdentity* expected = nullptr) const;

  // The first to fifth step of `task`: an attempt (see Step).
  Next attemptStep(const base::CancelToken& cancel, Task& task,
                   const std::string& apiKey) const;
  // The sixth step of `task`: the end of a file that keeps failing.
  Next lastStep(Task& task) const;

  // Read-only after construction.
  const std::unique_ptr<platform::HttpClient> client;
  const std::string quarantineDir;  // empty: quarantine is off

  mutable ExchangeSlots slots;
};

std::unique_ptr<Uploader> NewUploader(std::string quarantineDir,
                                      UploaderOptions options = {});

}  // namespace velt::upload
