#pragma once
// Brings one watched directory and the record of deliveries together: what
// changed while nobody watched (the daemon was stopped, the kernel's event
// queue overflowed, the directory was made anew) is handed on to be sent,
// and the record forgets files that are gone. The daemon's loop calls
// it, after the directory's watch is in place, so that no file can fall
// between the listing and the watch.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "daemon/routing.h"
#include "record/delivery_record.h"

namespace velt::daemon {

struct CatchUpCounts {
  int Sent = 0;      // paths handed to `send`
  int Recorded = 0;  // files recorded as present at a first contact
};

// Lists `dir` (a watched directory, cleaned) and calls `send` with the path
// (`dir` + "/" + name) of each regular file that the routing accepts and
// that the record does not hold as it is now:
// - no row, or another size, inode or device: sent;
// - another modification time or status change: the file is hashed; the
//   same content updates the row, other content is sent (a chmod or a touch
//   sends nothing, a rewrite that kept the size and the time is sent). A
//   file found in place has no digest: another modification time sends it,
//   a status change alone updates its row;
// - a matching row: nothing, the file is not read.
// Rows of names no longer there are deleted. A directory the record has
// never seen is a first contact: its files whose last status change came at
// or before `presentBeforeNs` (ns since the epoch) are recorded as present
// and not sent; later ones are sent. Fails, having sent nothing, when the
// directory or the record cannot be read. A record that cannot be written
// sends all the same (the record logs that).
base::Result<CatchUpCounts> CatchUp(
    record::DeliveryRecord& record, const std::string& dir,
    const Routing& routing, std::int64_t presentBeforeNs,
    const std::function<void(const std::string& path)>& send);

}  // namespace velt::daemon
