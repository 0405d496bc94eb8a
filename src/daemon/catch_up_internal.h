#pragma once
// Shared by the catch-up unit (catch_up.cc) and its tests only: what a
// catch-up does with one piece of a directory's listing, decided from the
// piece and the rows of its names without reading a file or the record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/routing.h"
#include "platform/files.h"
#include "record/delivery_record.h"

namespace velt::daemon {

// A file whose row differs from it only in a time.
struct TouchedFile {
  std::string Name;
  // The row with the file's times, to write when the file still holds the
  // content of the row's digest, the file being sent otherwise. None when
  // the row has no digest and the file was modified: it is sent unread.
  std::optional<record::Row> Row;
};

// What a catch-up does with one piece of a directory's listing.
struct CatchUpPlan {
  std::vector<std::string> ToSend;  // names sent as they are
  // Checked after ToSend is sent, in the order of the names; those without
  // a Row are sent.
  std::vector<TouchedFile> Touched;
  std::vector<record::Row> ToWrite;  // rows written as they are
};

// Whether `entry`, what lstat sees now of a name of the directory `dir`
// (none: nothing has the name), is a file that the catch-up compares with
// its row: a regular file that `routing` accepts. The row of a name that is
// anything else is gone.
bool isCompared(const std::string& dir,
                const std::optional<platform::DirEntry>& entry,
                const Routing& routing);

// A piece of a first contact with the directory `dir` (cleaned), `listed`:
// the files whose last status change came at or before `presentBeforeNs`
// (ns since the epoch) are written as present, the others sent.
CatchUpPlan firstContactPlan(const std::string& dir,
                             const std::vector<platform::DirEntry>& listed,
                             std::int64_t presentBeforeNs);

// Compares a piece of a known directory's listing with the rows of its
// names, taken one at a time as DeliveryRecord::RowsNamed hands them over,
// so that only the decisions are held. One thread.
class RowComparison {
 public:
  // `listed`: the piece's files that isCompared takes, sorted by name; it
  // must outlive the comparison.
  explicit RowComparison(const std::vector<platform::DirEntry>& listed)
      : listed(listed) {}
  RowComparison(const RowComparison&) = delete;
  RowComparison& operator=(const RowComparison&) = delete;

  // Takes the row of the next listed name that has one, in the byte order
  // of the names; a row of no listed name is passed over.
  void Take(const record::Row& row);
  // The plan, once the last row was taken: listed files without a row are
  // sent. Called once.
  CatchUpPlan Finish();

 private:
  // Read-only after construction.
  const std::vector<platform::DirEntry>& listed;

  std::size_t next = 0;  // the first listed file not yet compared
  CatchUpPlan plan;
};

}  // namespace velt::daemon
