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

void Uploader::Upload(const base::CancelToken& ctx, const std::string& filePath,
                      const std::string& targetUrl,
                      const std::string& apiKey) const {
  base::Error lastErr;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (ctx.Cancelled() || !slots.Acquire(ctx.StopToken())) {
      Log(Level::Info, "Upload cancelled",
          {{"file", filePath}, {"reason", ctx.Reason()}, {"status", "cancelled"}});
      return;
    }
    lastErr = tryUpload(ctx, filePath, targetUrl, apiKey);
    slots.Release();
    if (!lastErr) {
      Log(Level::Info, "Upload finished",
          {{"file", filePath}, {"status", "uploaded"}});
      return;
    }
    const std::chrono::seconds delay(1 << attempt);
    Log(Level::Warn, "Upload attempt failed",
        {{"file", filePath}, {"attempt", attempt + 1}, {"error", lastErr.Text()}});
    // A plain wait: a shutdown does not cut it short.
    pause(delay);
  }
  Log(Level::Error, "Failed to upload file after multiple retries",
      {{"file", filePath}, {"error", lastErr.Text()}, {"status", "failed"}});
  copyToQuarantine(filePath);
}

void Uploader::copyToQuarantine(const std::string& filePath) const {
  if (quarantineDir.empty()) {
    Log(Level::Info,
        "Quarantine disabled, keeping failed file in original directory",
        {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return;
  }
  if (base::Error err = platform::MakeDirs(quarantineDir, 0755)) {
    Log(Level::Error, "Failed to create quarantine directory",
        {{"dir", quarantineDir}, {"error", err.Text()}});
    return;
  }
  const std::string dest =
      base::CleanPath(quarantineDir + "/" + BaseName(filePath));
  base::Result<platform::UniqueFd> source = platform::OpenForReading(filePath);
  if (!source) {
    Log(Level::Error, "Failed to open source file for quarantine copy",
        {{"file", filePath}, {"error", source.error().Text()}});
    return;
  }
  base::Result<platform::UniqueFd> copy = platform::CreateOrTruncate(dest, 0644);
  if (!copy) {
    Log(Level::Error, "Failed to create quarantine copy",
        {{"file", filePath}, {"dest", dest}, {"error", copy.error().Text()}});
    return;
  }
  if (base::Error err =
          platform::CopyData(source->Get(), filePath, copy->Get(), dest)) {
    Log(Level::Error, "Failed to copy file to quarantine",
        {{"file", filePath}, {"dest", dest}, {"error", err.Text()}});
    return;
  }
  Log(Level::Info, "Copied failed file to quarantine",
      {{"file", filePath}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
}

}  // namespace velt::upload
