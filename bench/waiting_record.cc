/*
 * Prepares a daemon's SQLite record in steps that build on each other, and counts its rows.
 * RecordAsPresent lets a daemon fill the record and stops it; WriteQuarantineCopies puts files on
 * disk and notes their identity; MakeWaiting then rewrites the rows and attaches those copies by
 * directory and name. Failures come back as an empty optional or an error.
 */
#include "bench/waiting_record.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include "bench/file_writes.h"
#include "platform/sqlite.h"
#include "testutil/log_records.h"

namespace velt::bench {
namespace {

constexpr std::chrono::milliseconds kBusyWait{2000};
// Far above what a first start over 100,000 files should take.
constexpr std::chrono::seconds kStartLimit{120};

using base::Error;

// Text that does not start with a number leaves n at 0, which is returned as a count, not as an
// error.
base::Result<long> countOf(sqlite3* db, const char* sql) {
  base::Result<std::string> text = platform::SqlQueryText(db, sql);
  if (!text) return text.error();
  long n = 0;
  std::from_chars(text->data(), text->data() + text->size(), n);
  return n;
}

// The copy columns of each of `copies`' rows; within the caller's
// transaction.
Error setCopies(sqlite3* db, const std::vector<QuarantineCopy>& copies) {
  // A copy whose directory or name matches no row updates nothing and is not reported as an error.
  constexpr const char* kSql =
      "UPDATE deliveries SET copy_inode=?1, copy_size=?2, copy_mtime_ns=?3"
      " WHERE dir_id=(SELECT id FROM dirs WHERE path=?4) AND name=?5";
  platform::SqlStatement st(db, kSql);
  if (!st.Ok()) return platform::SqlError(db, kSql);
  for (const QuarantineCopy& c : copies) {
    st.Int(1, static_cast<std::int64_t>(c.Inode));
    st.Int(2, static_cast<std::int64_t>(c.Size));
    st.Int(3, c.MtimeNs);
    st.Blob(4, c.Dir);
    st.Blob(5, c.Name);
    if (base::Result<bool> step = st.Step(); !step) return step.error();
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    st.Reset();
  }
  return {};
}

}  // namespace

std::optional<long> RecordAsPresent(const BenchSetup& setup,
                                    const std::string& dir,
                                    const std::string& url) {
  BenchDaemon daemon(setup, BenchConfig(url, dir), kStartLimit);
  if (!daemon.Started()) return std::nullopt;
  daemon.Stop();
  const std::vector<testutil::LogRecord> log =
      testutil::ParseRecords(daemon.Lines());
  // Stays 0 when no such record was logged; counts of 3 and 4 give 7.
  long recorded = 0;
  for (const testutil::LogRecord& r :
       testutil::WithMessage(log, "Recorded files already present"))
    recorded += static_cast<long>(r.IntAttr("count").value_or(0));
  return recorded;
}

std::optional<std::vector<QuarantineCopy>> WriteQuarantineCopies(
    const std::vector<std::string>& paths, const std::string& quarantineDir,
    const std::string& content) {
  std::vector<QuarantineCopy> copies;
  copies.reserve(paths.size());
  for (const std::string& path : paths) {
    // For "/in/a/x.pdf", Dir is "/in/a" and Name is "x.pdf". The copy's path uses the name alone,
    // so paths with the same last part share one copy file.
    const std::size_t slash = path.rfind('/');
    QuarantineCopy c{.Dir = path.substr(0, slash),
                     .Name = path.substr(slash + 1)};
    const std::string copy = quarantineDir + "/" + c.Name;
    struct stat st {};
    if (!WriteWhole(copy, content) || stat(copy.c_str(), &st) != 0) {
      std::fprintf(stderr, "cannot write %s\n", copy.c_str());
      return std::nullopt;
    }
    c.Inode = static_cast<std::uint64_t>(st.st_ino);
    c.Size = static_cast<std::uint64_t>(st.st_size);
    // 2 s and 5 ns give 2,000,000,005; the LL factor keeps the product in 64 bits where time_t is
    // narrower.
    c.MtimeNs = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    copies.push_back(std::move(c));
  }
  return copies;
}

base::Result<long> MakeWaiting(const std::string& recordPath,
                               std::int64_t failedAtNs,
                               const std::vector<QuarantineCopy>& copies) {
  base::Result<platform::SqlDb> db = platform::SqlOpen(recordPath, kBusyWait);
  if (!db) return db.error();
  sqlite3* const c = db->get();
  // Takes SQLite's write lock now, so that another writer shows up as an error before any row
  // changes.
  if (Error err = platform::SqlExec(c, "BEGIN IMMEDIATE")) return err;
  constexpr const char* kSql =
      "UPDATE deliveries SET outcome='quarantined', cause='unreachable',"
      " at_ns=?1";
  platform::SqlStatement all(c, kSql);
  if (!all.Ok()) return platform::SqlError(c, kSql);
  all.Int(1, failedAtNs);
  Error err;
  if (base::Result<bool> step = all.Step(); !step) err = step.error();
  // Each step runs only if those before it succeeded, so err keeps the first failure; a failed
  // COMMIT is rolled back too.
  if (!err) err = setCopies(c, copies);
  if (!err) err = platform::SqlExec(c, "COMMIT");
  if (err) {
    (void)platform::SqlExec(c, "ROLLBACK");  // the error above is the one told
    return err;
  }
  return countOf(c,
                 "SELECT count(*) FROM deliveries WHERE outcome='quarantined'"
                 " AND cause='unreachable'");
}

// Rows changed by MakeWaiting count here too, since their outcome is 'quarantined'.
base::Result<long> CountFailedRows(const std::string& recordPath) {
  base::Result<platform::SqlDb> db = platform::SqlOpen(recordPath, kBusyWait);
  if (!db) return db.error();
  return countOf(db->get(),
                 "SELECT count(*) FROM deliveries"
                 " WHERE outcome IN ('quarantined', 'failed')");
}

}  // namespace velt::bench
