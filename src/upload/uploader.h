#pragma once
// The upload worker of a daemon run: sends settled files to the web API,
// retries failures and keeps a copy of a file that keeps failing. The daemon
// makes one with NewUploader and shares it, unchanged, with every upload
// task; any number of tasks use it at once, each on its own thread.
//
// Upload (the attempts, their pauses and the end of a file that keeps
// failing) lives in uploader.cc, one attempt (tryUpload) in attempt.cc and
// the quarantine copy in quarantine.cc.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/http_client.h"
#include "upload/delivery.h"
#include "upload/exchange_slots.h"

namespace velt::upload {

struct UploaderOptions {
  platform::HttpClientOptions Http;  // the 30-second limit by default
  // How a task waits between attempts; a plain sleep unless a test says.
  std::function<void(std::chrono::seconds)> Pause;
  // How many attempts may talk to the server at the same time.
  int ExchangeSlots = 16;
};

class Uploader {
 public:
  Uploader(std::string quarantineDir, UploaderOptions options);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // The whole life of one upload task: up to five attempts with pauses of
  // 1, 2, 4, 8 and 16 seconds, stopping before an attempt once `cancel` is
  // cancelled (also while it waits for an exchange slot; an exchange cut
  // short counts as a failed attempt), and a quarantine copy after the
  // fifth failure. Logs every step and returns how it ended; never changes
  // the source file, whatever the configuration.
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
