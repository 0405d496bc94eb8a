#pragma once
// Brings one watched directory and the record of deliveries together: what
// changed while nobody watched (the daemon was stopped, the kernel's event
// queue overflowed, the directory was made anew) is handed on to be sent,
// and the record forgets files that are gone. The daemon's loop calls
// it, after the directory's watch is in place, so that no file can fall
// between the listing and the watch. The directory is read a piece at a
// time, and each piece is reconciled with the record before the next is
// read, so that what is held is bounded by a piece, not by the directory.
// SameContent, alone, reads files; any thread may call it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "daemon/routing.h"
#include "record/delivery_record.h"

namespace velt::daemon {

struct CatchUpCounts {
  int Sent = 0;      // paths handed to Send
  int Checked = 0;   // paths handed to Check
  int Recorded = 0;  // files recorded as present at a first contact
};

// Where a catch-up hands its files on, as it goes.
struct CatchUpSinks {
  std::function<void(const std::string& path)> Send;
  // A file whose row differs from it in a time alone: `row` is that row with
  // the file's times now, to be written when the file still holds the
  // content of the row's digest (SameContent, off the caller's thread); the
  // file is sent otherwise.
  std::function<void(const std::string& path, record::Row row)> Check;
};

// Entries of a directory read and reconciled at a time.
inline constexpr std::size_t kCatchUpPiece = 4096;

// Reads `dir` (a watched directory, cleaned) in pieces of `pieceSize`
// entries and hands on the path (`dir` + "/" + name) of each regular file
// that the routing accepts and that the record does not hold as it is now:
// - no row, or another size, inode or device: sent;
// - another modification time or status change: checked; the same content
//   updates the row, other content is sent (a chmod or a touch sends
//   nothing, a rewrite that kept the size and the time is sent). A file
//   found in place has no digest: another modification time sends it, a
//   status change alone updates its row;
// - a matching row: nothing, the file is not read.
// Rows of names that are no longer a regular file that the routing accepts
// are deleted. A directory the record has never seen is a first contact:
// its files whose last status change came at or before `presentBeforeNs`
// (ns since the epoch) are recorded as present and not sent; later ones are
// sent. Its rows go in piece by piece, in one transaction that marks the
// directory known once the last piece is in. Fails when the directory or
// the record cannot be read; the pieces before the failure have been handed
// on, and a first contact cut short leaves the directory unknown. A record
// that cannot be written sends all the same (the record logs that).
base::Result<CatchUpCounts> CatchUp(record::DeliveryRecord& record,
                                    const std::string& dir,
                                    const Routing& routing,
                                    std::int64_t presentBeforeNs,
                                    const CatchUpSinks& sinks,
                                    std::size_t pieceSize = kCatchUpPiece);

// Whether the file at `path` is still as `row`, the row of a file that
// CatchUp handed to Check, says: the same identity (device, inode, size and
// times) before and after it is read, and the content of the row's digest.
// A file that cannot be read, or changed since it was listed, is not: it is
// sent, which is the safe side, and its attempt says what is wrong.
bool SameContent(const std::string& path, const record::Row& row);

}  // namespace velt::daemon
