#pragma once
// The record of deliveries made to hold files that wait for the API, for
// the daemon benchmark: a first daemon finds the files in place and records
// them as present; then, with SQL on the record's file while no daemon runs,
// their rows become those of files whose last attempt failed because the
// API could not be reached, each with the file's identity as the daemon
// recorded it and, when asked, a quarantine copy made here. Used by one
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bench/bench_daemon.h"

namespace velt::bench {

// Starts a daemon on `dir` (sending to `url`) that meets its directories for
// the first time, so that it records the files in them as present, and
// stops it as soon as it watches. Returns the files its log says it
// recorded; nothing when it did not start (its log is on standard error).
std::optional<long> RecordAsPresent(const BenchSetup& setup,
                                    const std::string& dir,
                                    const std::string& url);

// A copy of the file `Name` of the watched directory `Dir` in the
// quarantine directory, as it is on disk.
struct QuarantineCopy {
  std::string Dir, Name;
  std::uint64_t Inode = 0, Size = 0;
  std::int64_t MtimeNs = 0;
};

// Writes `content` as the quarantine copy of each of `paths` (files of a
// watched directory) into `quarantineDir`, under the name the daemon gives
// its copy; returns the copies as they are on disk, nothing after a failed
// write (said on standard error).
std::optional<std::vector<QuarantineCopy>> WriteQuarantineCopies(
    const std::vector<std::string>& paths, const std::string& quarantineDir,
    const std::string& content);

// Turns every row of the record `recordPath` into one of a quarantined
// file whose last attempt, at `failedAtNs` (ns since the epoch), failed
// because the API could not be reached, and gives the rows of `copies`
// their copy; in one transaction. Returns the rows that now wait; an error
// when the record could not be opened or written (a daemon holds it, say).
base::Result<long> MakeWaiting(const std::string& recordPath,
                               std::int64_t failedAtNs,
                               const std::vector<QuarantineCopy>& copies);

// The rows of the record `recordPath` whose file failed (quarantined or
// failed), whatever the cause.
base::Result<long> CountFailedRows(const std::string& recordPath);

}  // namespace velt::bench
