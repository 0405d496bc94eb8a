/*
 * Keeps a copy of a file that could not be delivered, and takes such copies away again.
 * CopyToQuarantine streams the source into a pending file, then commits it under its final name;
 * the inode, size and time it returns are what RemoveOwnCopy later compares before deleting.
 * RemoveStaleCopies clears pending files that never got that far. Platform errors end here as a
 * log record and an empty, false or zero result.
 */
#include "upload/quarantine.h"

#include <cassert>

#include "base/log.h"
#include "base/path.h"
#include "platform/content_digest.h"
#include "platform/files.h"

namespace velt::upload {

using base::Level;
using base::Log;

Delivery CopyToQuarantine(const std::string& quarantineDir,
                          const std::string& filePath) {
  // An empty directory would make the destination "/" plus the name. The check vanishes under
  // NDEBUG, so callers must keep the rule themselves.
  assert(!quarantineDir.empty());
  if (base::Error err = platform::MakeDirs(quarantineDir, 0755)) {
    Log(Level::Error, "Failed to create quarantine directory",
        {{"dir", quarantineDir}, {"error", err.Text()}});
    return {};
  }
  const std::string name = base::BaseName(filePath);
  const std::string dest = base::CleanPath(quarantineDir + "/" + name);
  // Descriptor and identity come from one open, so the delivery describes the very file whose
  // bytes are copied, even if the name is changed meanwhile.
  base::Result<platform::OpenFile> source = platform::OpenAndIdentify(filePath);
  if (!source) {
    Log(Level::Error, "Failed to open source file for quarantine copy",
        {{"file", filePath}, {"error", source.error().Text()}});
    return {};
  }
  // Used twice below: its mode is masked (0755 gives 0644, 0600 stays 0600), and the whole lets
  // Create refuse a target that is the source itself.
  const platform::FileIdentity& identity = source->Identity;
  // Never wider than the source: a private file stays private.
  base::Result<platform::PendingFile> copy = platform::PendingFile::Create(
      base::CleanPath(quarantineDir), name, identity.Mode & 0644, identity);
  if (!copy) {
    Log(Level::Error, "Failed to create quarantine copy",
        {{"file", filePath}, {"dest", dest}, {"error", copy.error().Text()}});
    return {};
  }
  platform::ContentDigest hash;
  base::Error err = platform::CopyData(
      source->Fd.Get(), filePath, copy->Fd(), dest,
      [&hash](std::string_view piece) { hash.Update(piece); });
  // Commit runs only after a full copy; a copy error takes the same path as a failed commit, and
  // nothing gets the final name.
  base::Result<platform::FileIdentity> committed =
      err ? base::Result<platform::FileIdentity>(err) : copy->Commit();
  if (!committed) {
    Log(Level::Error, "Failed to copy file to quarantine",
        {{"file", filePath},
         {"dest", dest},
         {"error", committed.error().Text()}});
    return {};
  }
  Log(Level::Info, "Copied failed file to quarantine",
      {{"file", filePath},
       {"dest", dest},
       {"status", "failed_quarantined_copy"}});
  Delivery made;
  made.Final = Delivery::Outcome::Quarantined;
  made.File = identity;
  made.Digest = hash.Final();
  made.Copied =
      Delivery::Copy{committed->Inode, committed->Size, committed->MtimeNs};
  return made;
}

bool RemoveOwnCopy(const std::string& quarantineDir,
                   const std::string& sourcePath, const Delivery::Copy& made) {
  if (quarantineDir.empty()) return false;
  const std::string name = base::BaseName(sourcePath);
  const std::string dest = base::CleanPath(quarantineDir + "/" + name);
  // All three must match: an edit of equal size shows in the time, a replacement in the inode.
  base::Result<bool> removed = platform::RemoveFileIf(
      base::CleanPath(quarantineDir), name,
      [&made](const platform::FileIdentity& now) {
        return now.Inode == made.Inode && now.Size == made.Size &&
               now.MtimeNs == made.MtimeNs;
      });
  if (!removed) {
    Log(Level::Warn, "Failed to remove quarantine copy",
        {{"file", sourcePath},
         {"dest", dest},
         {"error", removed.error().Text()}});
    return false;
  }
  // False without an error means the copy is gone or no longer ours, which is not logged.
  if (*removed) {
    Log(Level::Info, "Removed quarantine copy of a file sent later",
        {{"file", sourcePath}, {"dest", dest}});
  }
  return *removed;
}

int RemoveStaleCopies(const std::string& quarantineDir) {
  if (quarantineDir.empty()) return 0;
  base::Result<int> removed = platform::RemoveStalePendingFiles(quarantineDir);
  if (!removed) {
    Log(Level::Warn, "Failed to remove unfinished quarantine copies",
        {{"path", quarantineDir}, {"error", removed.error().Text()}});
    return 0;
  }
  if (*removed > 0) {
    Log(Level::Info, "Removed unfinished quarantine copies",
        {{"path", quarantineDir}, {"count", *removed}});
  }
  return *removed;
}

}  // namespace velt::upload
