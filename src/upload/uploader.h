#pragma once
// The upload worker of a daemon run: sends settled files to the web API,
// retries failures and keeps a copy of a file that keeps failing. The daemon
// makes one with NewUploader and shares it, unchanged, with every upload
// task; any number of tasks use it at once, each on its own thread.
//
// One attempt (tryUpload) lives in uploader.cc; the attempts, their pauses
// and the quarantine copy (Upload, copyToQuarantine) live in retry.cc.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/sha256.h"
#include "upload/exchange_slots.h"

namespace velt::upload {

struct UploaderOptions {
  platform::HttpClientOptions Http;  // the 30-second limit by default
  // How a task waits between attempts; a plain sleep unless a test says.
  std::function<void(std::chrono::seconds)> Pause;
  // How many attempts may talk to the server at the same time.
  int ExchangeSlots = 16;
};

// How an upload task ended, for the record of deliveries.
struct Delivery {
  enum class Outcome {
    None,         // nothing final: cancelled, or the quarantine copy failed
    Uploaded,     // a 2xx answer
    Quarantined,  // every attempt failed; the copy lies in quarantine
    Failed,       // every attempt failed; quarantine is off
  };
  Outcome Result = Outcome::None;
  // The file as it was opened for the bytes that decided the outcome (the
  // successful attempt, the quarantine copy, the last attempt); none when
  // it could not be opened.
  std::optional<platform::FileIdentity> File;
  // The SHA-256 of those bytes, when all of them were read.
  std::optional<platform::Digest> Sha256;
};

class Uploader {
 public:
  Uploader(std::string quarantineDir, UploaderOptions options);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // The whole life of one upload task: up to five attempts with pauses of
  // 1, 2, 4, 8 and 16 seconds, stopping before an attempt once `ctx` is
  // cancelled (also while it waits for an exchange slot), and a quarantine
  // copy after the fifth failure. Logs every step and returns how it
  // ended; never changes the source file, whatever the configuration.
  Delivery Upload(const base::CancelToken& ctx, const std::string& filePath,
                  const std::string& targetUrl,
                  const std::string& apiKey) const;

 private:
  friend class UploaderTest;

  // One POST of the file, while holding an exchange slot; success, an
  // HTTPError's error for an answer outside 200..299, or the file system's
  // or HTTP client's error. When `ctx` is cancelled while it waits for a
  // slot, it fails with the token's reason and sets `*cancelledWaiting`.
  // `sent`, when given, gets the file and the digest of the bytes sent
  // (Result untouched).
  base::Error tryUpload(const base::CancelToken& ctx,
                        const std::string& filePath,
                        const std::string& targetUrl, const std::string& apiKey,
                        bool* cancelledWaiting = nullptr,
                        Delivery* sent = nullptr) const;
  // The last step of a file whose attempts all failed; `lastAttempt` is
  // what the last attempt read, returned as it is when quarantine is off.
  Delivery copyToQuarantine(const std::string& filePath,
                            Delivery lastAttempt) const;

  // Read-only after construction.
  const std::unique_ptr<platform::HttpClient> client;
  const std::string quarantineDir;  // empty: quarantine is off
  const std::function<void(std::chrono::seconds)> pause;

  mutable ExchangeSlots slots;
};

std::unique_ptr<Uploader> NewUploader(std::string quarantineDir,
                                      UploaderOptions options = {});

}  // namespace velt::upload
