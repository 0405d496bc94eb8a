#pragma once
// Shared by the catch-up unit (catch_up.cc) and its tests only: what a
// catch-up does with one directory, decided from its listing and its rows
// in the record without reading a file or the record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

struct CatchUpPlan {
  std::vector<std::string> ToSend;  // names sent as they are
  // Sent after ToSend, in the order of the names, but for those whose
  // content matches their Row: that row is written instead.
  std::vector<TouchedFile> Touched;
  std::vector<record::Row> ToWrite;  // rows written as they are
  std::vector<std::string> Gone;     // names whose rows are deleted
};

// A first contact with the directory `dir` (cleaned) holding `listed`: the
// files whose last status change came at or before `presentBeforeNs` (ns
// since the epoch) are written as present, the others sent.
CatchUpPlan firstContactPlan(const std::string& dir,
                             const std::vector<platform::DirEntry>& listed,
                             std::int64_t presentBeforeNs);

// Compares a known directory's listing with its rows, taken one at a time
// as DeliveryRecord::ForEach hands them over, so that only the decisions
// are held. One thread.
class RowComparison {
 public:
  // `listed`: the regular files that the routing accepts, sorted by name;
  // it must outlive the comparison.
  explicit RowComparison(const std::vector<platform::DirEntry>& listed)
      : listed(listed) {}
  RowComparison(const RowComparison&) = delete;
  RowComparison& operator=(const RowComparison&) = delete;

  // Takes the next row of the directory, in the byte order of the names.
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
