#pragma once
// The quarantine copy: the last step of a file whose every upload attempt
// failed, when a quarantine directory is configured. The copy is written
// under a temporary name inside the quarantine directory and renamed into
// place once whole and on disk, so a quarantine file is always a complete
// copy. The directory is opened without following a symbolic link, a link
// at the copy's name is replaced, never written through, the copy never
// replaces the source itself, and the source is only ever read: whatever
// the configuration, no source changes. Any thread, one call per file.

#include <string>

#include "upload/delivery.h"

namespace velt::upload {

// Copies the file `filePath` into `quarantineDir` (not empty) under its base
// name, making the directory and its missing parents first (0755 less the
// mask). The copy's permission bits are the source's within 0644, less the
// mask; a file of that name already in quarantine is replaced. Logs how it
// went. Returns a Quarantined delivery with the source as it was opened,
// the digest of the bytes copied, taken while they stream, and the copy as
// it was once whole and on disk (Copied); an empty Delivery (no Final)
// when no copy was made.
Delivery CopyToQuarantine(const std::string& quarantineDir,
                          const std::string& filePath);

// Removes the copy of `sourcePath` (its base name in `quarantineDir`) when
// it is still the one the daemon made: a regular file (not followed if a
// link) with `made`'s inode, size and modification time. A copy that
// somebody changed or replaced stays. Logs INFO "Removed quarantine copy
// of a file sent later" with "file" (sourcePath) and "dest" (the copy's
// path) when it removed it; WARN "Failed to remove quarantine copy" with
// "file", "dest", "error" when the removal failed (the quarantine directory
// a symbolic link among the reasons); nothing when the copy is gone or not
// the daemon's, or `quarantineDir` is empty. Returns whether it removed it.
bool RemoveOwnCopy(const std::string& quarantineDir,
                   const std::string& sourcePath, const Delivery::Copy& made);

// Removes the copies in `quarantineDir` that a crash or a power cut stopped
// before they were whole: their temporary files, never a finished copy nor
// anything else. Call it while no copy is being made, as the daemon does
// once at its start. Logs how many it removed, when any, or why it could
// not. Returns how many it removed: 0 when `quarantineDir` is empty or does
// not exist, and after a failure (logged).
int RemoveStaleCopies(const std::string& quarantineDir);

}  // namespace velt::upload
