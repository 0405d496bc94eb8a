#include "base/log.h"
#include "base/path.h"
#include "platform/files.h"
#include "upload/multipart.h"
#include "upload/uploader.h"

namespace velt::upload {

using base::Level;
using base::Log;

namespace {
constexpr int kAttempts = 5;
}  // namespace

Delivery Uploader::Upload(const base::CancelToken& ctx,
                          const std::string& filePath,
                          const std::string& targetUrl,
                          const std::string& apiKey) const {
  const auto cancelled = [&] {
    Log(Level::Info, "Upload cancelled",
        {{"file", filePath}, {"reason", ctx.Reason()}, {"status", "cancelled"}});
    return Delivery{};
  };
  base::Error lastErr;
  Delivery last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (ctx.Cancelled()) return cancelled();
    bool cancelledWaiting = false;
    last = Delivery{};
    lastErr =
        tryUpload(ctx, filePath, targetUrl, apiKey, &cancelledWaiting, &last);
    // Cancelled before it could talk to the server: as if before the attempt.
    if (cancelledWaiting) return cancelled();
    if (!lastErr) {
      Log(Level::Info, "Upload finished",
          {{"file", filePath}, {"status", "uploaded"}});
      last.Result = Delivery::Outcome::Uploaded;
      return last;
    }
    const std::chrono::seconds delay(1 << attempt);
    Log(Level::Warn, "Upload attempt failed",
        {{"file", filePath}, {"attempt", attempt + 1}, {"error", lastErr.Text()}});
    // A plain wait: a shutdown does not cut it short.
    pause(delay);
  }
  Log(Level::Error, "Failed to upload file after multiple retries",
      {{"file", filePath}, {"error", lastErr.Text()}, {"status", "failed"}});
  return copyToQuarantine(filePath, std::move(last));
}

// The copy is written under a temporary name inside the quarantine directory
// and renamed into place once whole and on disk, so a quarantine file is
// always a complete copy. The directory is opened without following a
// symbolic link, the copy never replaces the source itself, and the source
// is only ever read: whatever the configuration, no source changes.
Delivery Uploader::copyToQuarantine(const std::string& filePath,
                                    Delivery lastAttempt) const {
  if (quarantineDir.empty()) {
    Log(Level::Info,
        "Quarantine disabled, keeping failed file in original directory",
        {{"file", filePath}, {"status", "failed_not_quarantined"}});
    // A file that could not even be opened is no delivery to remember.
    if (lastAttempt.File) lastAttempt.Result = Delivery::Outcome::Failed;
    return lastAttempt;
  }
  if (base::Error err = platform::MakeDirs(quarantineDir, 0755)) {
    Log(Level::Error, "Failed to create quarantine directory",
        {{"dir", quarantineDir}, {"error", err.Text()}});
    return {};
  }
  const std::string name = base::BaseName(filePath);
  const std::string dest = base::CleanPath(quarantineDir + "/" + name);
  base::Result<platform::UniqueFd> source = platform::OpenForReading(filePath);
  base::Result<platform::FileIdentity> identity =
      source ? platform::Identify(source->Get(), filePath)
             : base::Result<platform::FileIdentity>(source.error());
  if (!identity) {
    Log(Level::Error, "Failed to open source file for quarantine copy",
        {{"file", filePath}, {"error", identity.error().Text()}});
    return {};
  }
  // Never wider than the source: a private file stays private.
  base::Result<platform::PendingFile> copy = platform::PendingFile::Create(
      base::CleanPath(quarantineDir), name, identity->Mode & 0644, *identity);
  if (!copy) {
    Log(Level::Error, "Failed to create quarantine copy",
        {{"file", filePath}, {"dest", dest}, {"error", copy.error().Text()}});
    return {};
  }
  platform::Sha256 sha;
  base::Error err =
      platform::CopyData(source->Get(), filePath, copy->Fd(), dest,
                         [&sha](std::string_view piece) { sha.Update(piece); });
  if (!err) err = copy->Commit();
  if (err) {
    Log(Level::Error, "Failed to copy file to quarantine",
        {{"file", filePath}, {"dest", dest}, {"error", err.Text()}});
    return {};
  }
  Log(Level::Info, "Copied failed file to quarantine",
      {{"file", filePath}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
  return Delivery{Delivery::Outcome::Quarantined, *identity, sha.Final()};
}

}  // namespace velt::upload
