#pragma once
// The record's file and its versions: state.db opened in WAL mode, made
// with the current schema when new, brought up to date from an older
// version, or, when it is no record of ours (damaged, cut, foreign), moved
// aside and a new record started in its place that holds a Recovery. Also
// how the record's writes are made to outlast a power cut. DeliveryRecord
// alone uses it, on the thread that owns the record.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/sqlite.h"
#include "record/delivery_record.h"

namespace velt::record {

// A record's file, open and of the current version.
struct RecordFile {
  platform::SqlDb Db;
  // Set when it replaced a damaged record, until DeleteRecovery.
  std::optional<Recovery> PendingRecovery;
};

// Opens the record `path` (`dir`/state.db) as DeliveryRecord::Open says;
// returns why it cannot be had (for the caller's WARN) after logging the
// ERROR of a damaged file that could not be moved aside.
base::Result<RecordFile> OpenRecordFile(const std::string& dir,
                                        const std::string& path);

// Runs `body` (whole transactions) on `db` with its commits synced, then
// folds the WAL into the main file and syncs that too, so that what it
// wrote outlasts a power cut from here on, even without the WAL.
base::Error Synced(sqlite3* db, const std::function<base::Error()>& body);

// Forgets the Recovery that `db` holds, synced.
base::Error DeleteRecovery(sqlite3* db);

}  // namespace velt::record
