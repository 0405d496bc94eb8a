#pragma once
// The record of deliveries: which file of a watched directory reached its
// final outcome (uploaded, quarantined, or failed with quarantine off), and
// in which state, so that a daemon that starts again can tell the files
// written while it was stopped from those it already delivered. An SQLite
// database (WAL, synchronous=NORMAL) in the daemon's state directory; its
// file and versions are record_file's, the columns of its rows row_format's,
// and the queries this class's.
//
// What a power cut may take: the record itself, a directory's mark and the
// rows of a first contact are synced before the daemon relies on them, so a
// known directory never becomes a first contact again. A first contact's
// rows go in a piece at a time, but all in the one transaction that marks
// the directory: a cut before its commit leaves the directory unknown, with
// none of them, and the next start takes it anew. Delivery rows are synced
// every kCheckpointRows rows: a cut costs at most about that many, each a
// file sent once more, never a file lost.
//
// The daemon opens one record at start; its loop alone uses it: it reads
// and reconciles, and writes the outcomes of each turn in one transaction.
// One connection, no lock. A record that cannot be read or written never
// stops a delivery: its failures are logged, rows that could not be written
// are kept in memory (up to kUnwrittenRows) and written with the next
// commit that succeeds, and at worst a file is sent twice.
//
// The rows of failed files say why the last attempt failed; those of one
// cause (the API could not be reached, say) are read back in pages, in the
// order of their failures, so that the daemon can offer their files again
// without holding them all in memory.
//
// For a person at the device, the record holds the view `waiting`, kept in
// every version from 5 on: `sqlite3 -readonly state.db 'SELECT * FROM
// waiting'` lists each failed file (the rows above, of every directory the
// record knows, watched or no longer), in the order of their failures, then
// of their paths, with the columns path (TEXT: the directory, "/", the name),
// cause (TEXT: unreachable, refused or unreadable), failed_at (TEXT: the time
// of the final failure in UTC, RFC 3339 in whole seconds, the fraction
// dropped: "2027-01-04T08:15:02Z") and size (INTEGER: bytes). The daemon
// never reads it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/content_digest.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "upload/delivery.h"

namespace velt::record {

// What a row says of its file: how its delivery ended (one of
// upload::Delivery::Outcome, through OutcomeOf), or that it was found in
// place.
enum class Outcome {
  Uploaded,
  Quarantined,
  Failed,
  Present,  // there before the daemon first watched its directory
};
// The row's outcome for a delivery that ended as `delivered`.
Outcome OutcomeOf(upload::Delivery::Outcome delivered);
// The text the record's file keeps for `outcome`.
std::string_view OutcomeText(Outcome outcome);

struct Row {
  std::string Dir;  // the watched directory, cleaned
  std::string Name;
  // The file as recorded, compared with platform::SameFile: its status
  // change 0 when unknown (a row of an older record); no permission bits.
  platform::FileIdentity File;
  // Of the bytes sent or copied; none for a file found in place, and for
  // the rows of an older record, whose digests were of another kind.
  std::optional<platform::Digest> Digest;
  record::Outcome Outcome = record::Outcome::Uploaded;
  // When it was decided, for a failed file its last failure; 0: when it is
  // written.
  std::int64_t AtNs = 0;
  // With Quarantined or Failed: why the last attempt failed. Rows of an
  // older record that failed count as Unreachable.
  std::optional<upload::Delivery::Cause> FailedAs;
  // With Quarantined: the copy as the daemon made it; none for rows of an
  // older record.
  std::optional<upload::Delivery::Copy> Copied;
};

// A row for the file `name` of the watched directory `dir` (cleaned) as
// `file` describes it; its digest and outcome are the caller's to set.
Row RowOf(std::string dir, std::string name,
          const platform::FileIdentity& file);

// What a record started in place of a damaged one keeps until the daemon
// has taken its directories anew.
struct Recovery {
  // A first contact sends the files changed after this (ns since the
  // epoch): a day before the damaged record's last change, so that files
  // that were waiting then are not taken as delivered.
  std::int64_t SendAfterNs = 0;
  std::string MovedTo;  // where the damaged file went
  std::string Error;    // why it was taken as damaged
};

class FirstContact;
struct RecordFile;

class DeliveryRecord {
 public:
  static constexpr const char* kFileName = "state.db";
  // Delivery rows committed between two syncs of the record.
  static constexpr int kCheckpointRows = 100;
  // Rows kept in memory while the record cannot be written.
  static constexpr std::size_t kUnwrittenRows = 10'000;
  // How far before a damaged record's last change a first contact sends.
  static constexpr std::int64_t kRecoveryWindowNs = 24LL * 3600 * 1'000'000'000;

  // Opens the record `dir`/state.db, making `dir` (mode 0700) and the file
  // (0600) when missing, and syncs what it made. A file that is not a record
  // of ours (damaged, truncated, foreign) is moved aside as
  // state.db.damaged-TIME and a new record is started that holds a Recovery
  // until EndRecovery: the daemon logs the damage once it knows what its
  // first contacts sent. Returns nullptr, after one WARN record, when no
  // record can be had now (the daemon then runs without): `dir` or the file
  // cannot be made, another process holds the file's lock, WAL cannot be had
  // there, or a statement does not prepare on the file (its reason in the
  // WARN).
  static std::unique_ptr<DeliveryRecord> Open(const std::string& dir);
  ~DeliveryRecord();
  DeliveryRecord(const DeliveryRecord&) = delete;
  DeliveryRecord& operator=(const DeliveryRecord&) = delete;

  const std::string& Path() const { return path; }

  // Set when this record replaced a damaged one, until EndRecovery.
  const std::optional<Recovery>& PendingRecovery() const { return recovery; }
  // Forgets the Recovery (synced): the directories have been taken anew.
  void EndRecovery();

  // Whether the directory `dir` (cleaned) has been reconciled before.
  base::Result<bool> Knows(const std::string& dir);
  // Calls `each` with every row of `dir`, in the byte order of the names.
  // `each` must not call back into the record.
  base::Error ForEach(const std::string& dir,
                      const std::function<void(const Row&)>& each);
  // Calls `each` with the row of each of `names` that `dir` holds, in the
  // order of `names` (a name without a row is passed over): a look-up of
  // the key each, all in one read. `each` must not call back into the
  // record.
  base::Error RowsNamed(const std::string& dir,
                        const std::vector<std::string>& names,
                        const std::function<void(const Row&)>& each);
  // How many rows `dir` holds.
  base::Result<std::int64_t> CountRows(const std::string& dir);
  // The names of the rows of `dir` after `after` (nullptr: from the first),
  // in byte order, at most `limit`.
  base::Result<std::vector<std::string>> NamesAfter(const std::string& dir,
                                                    const std::string* after,
                                                    std::size_t limit);
  // In one transaction, synced before it returns: marks `dir` as known,
  // writes `rows` (each replaces the row of its name) and deletes the rows
  // of the names in `gone`. A failure is logged as Put's are, and returned.
  base::Error Apply(const std::string& dir, const std::vector<Row>& rows,
                    const std::vector<std::string>& gone);
  // Starts a first contact with `dir` (cleaned), written a piece at a time;
  // nothing else may use the record until it has gone. A failure to start is
  // logged as Put's are, and kept by the FirstContact.
  FirstContact StartFirstContact(const std::string& dir);
  // Writes `rows` (each replacing the row of its name, in order), whose
  // outcomes are final, in one transaction. A failure is logged (one WARN
  // until a write succeeds again) and the rows are kept for the next commit;
  // rows dropped past kUnwrittenRows are counted in a WARN when writes
  // succeed again. The destructor tries them once more.
  void Put(std::vector<Row> rows);

  // The rows of failed files (outcome Quarantined or Failed) whose FailedAs
  // is `cause`, in the directories of the scope, with Dir filled in; a read
  // that fails returns its error.
  //
  // The scope: from now on, the rows of the directories `dirs` (cleaned, at
  // most two: the watched ones) only; every directory until it is set. Rows
  // of a directory no longer watched then neither wait nor count.
  void ScopeFailed(std::vector<std::string> dirs);
  //
  // A key in the order of failure: the time, then the directory, then the
  // name. The rows that failed at or before `atMostNs`, in the order of
  // (AtNs, Dir, Name), after the row `after` (the last of the previous page,
  // as returned; nullptr: from the start), at most `limit`.
  base::Result<std::vector<Row>> FailedPage(upload::Delivery::Cause cause,
                                            std::int64_t atMostNs,
                                            const Row* after,
                                            std::size_t limit);
  // The `limit` smallest of the same rows (by Size, then AtNs).
  base::Result<std::vector<Row>> SmallestFailed(upload::Delivery::Cause cause,
                                                std::int64_t atMostNs,
                                                std::size_t limit);
  // The earliest failure time of the rows of `cause` that failed after
  // `afterNs`; none when there is none.
  base::Result<std::optional<std::int64_t>> EarliestFailed(
      upload::Delivery::Cause cause, std::int64_t afterNs);
  // How many rows of `cause` there are.
  base::Result<std::int64_t> CountFailed(upload::Delivery::Cause cause);

 private:
  friend class DeliveryRecordTest;
  friend class FirstContact;

  struct Statements;
  DeliveryRecord(std::string path, RecordFile file, Statements prepared);
  // The id of `dir`, made when `create` and missing; 0 when missing.
  base::Result<std::int64_t> dirId(const std::string& dir, bool create);
  // Binds the scope of the queries of failed rows to `query`.
  base::Error bindScope(platform::SqlStatement& query);
  // Writes `rows` inside the caller's transaction.
  base::Error writeRows(const std::vector<Row>& rows);
  // Ends the transaction of a first contact with `dir`: commits it with the
  // directory's mark, synced; or, when `undone` (a failure of its own or of
  // its caller), takes it back. Logs a failure of its own and returns it.
  base::Error endFirstContact(const std::string& dir, bool undone);
  // Up to `limit` rows of `query`, a query of failed rows whose parameters
  // are bound.
  base::Result<std::vector<Row>> readFailed(platform::SqlStatement& query,
                                            std::size_t limit);
  // Steps `statement` once, to its end, and makes it ready to run again.
  base::Error run(platform::SqlStatement& statement);
  // Runs `body` in one write transaction, undone when anything fails; a
  // failure is logged (noteWrite) and returned. `synced`: the commit is on
  // disk, and in the main file, when it returns.
  base::Error inTransaction(const std::function<base::Error()>& body,
                            bool isSynced = false);
  void noteWrite(const base::Error& err);
  // Commits `batch` with the rows kept from failed commits before it.
  void commitRows(std::vector<Row> batch);
  // Keeps `rows` after the kept ones, dropping the oldest past the bound.
  void keepUnwritten(std::vector<Row>& rows);

  // Read-only after construction.
  const std::string path;
  std::optional<Recovery> recovery;

  // The connection and what is cached from it.
  const platform::SqlDb connection;
  sqlite3* const db;  // connection's
  // Prepared once: a delivery, or a page of failed rows, costs no parsing of
  // SQL. Open prepares each (none is null after it) or fails.
  struct Statements {
    // Prepares each on `db`; returns why the first that did not failed.
    base::Error Prepare(sqlite3* db);
    std::unique_ptr<platform::SqlStatement> begin, beginRead, commit, rollback,
        put, rowNamed;
    std::unique_ptr<platform::SqlStatement> failedPage, smallestFailed,
        earliestFailed, countFailed;
  } statements;
  std::unordered_map<std::string, std::int64_t> dirIds;
  std::optional<std::vector<std::string>> failedScope;  // see ScopeFailed
  bool writeFailing = false;
  // Delivery rows committed since the record was last synced.
  int unsyncedRows = 0;
  // Rows whose commit failed, oldest first, how many were let go, and when
  // they are tried again.
  std::deque<Row> unwritten;
  std::size_t droppedRows = 0;
  std::chrono::steady_clock::time_point retryAt;
};

// A first contact with a directory, written a piece at a time into one
// transaction, so that neither the whole listing nor all its rows are held
// at once: its rows and the directory's mark land together, synced, when it
// is marked, or not at all. While it lives the record serves nothing else;
// the record must outlive it. One thread.
class FirstContact {
 public:
  FirstContact(FirstContact&& other) noexcept;
  FirstContact& operator=(FirstContact&&) = delete;
  FirstContact(const FirstContact&) = delete;
  FirstContact& operator=(const FirstContact&) = delete;
  // Takes back what was written, unless it was marked.
  ~FirstContact();

  // Writes `rows`, rows of the directory (each replaces the row of its
  // name). After a failure, which takes the first contact back (logged as
  // Put's are), nothing more is written.
  void Write(const std::vector<Row>& rows);
  // Marks the directory as known and commits, synced before it returns.
  // Returns the failure that took the first contact back, if any. Called
  // once.
  base::Error Mark();

 private:
  friend class DeliveryRecord;
  FirstContact(DeliveryRecord* record, std::string dir, base::Error failed)
      : record(record), dir(std::move(dir)), failed(std::move(failed)) {}

  DeliveryRecord* record;  // while the transaction is open; null after
  std::string dir;
  base::Error failed;
};

}  // namespace velt::record
