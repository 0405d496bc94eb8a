#pragma once
// The record of deliveries: which file of a watched directory reached its
// final outcome (uploaded, quarantined, or failed with quarantine off), and
// in which state, so that a daemon that starts again can tell the files
// written while it was stopped from those it already delivered. An SQLite
// database (WAL, synchronous=NORMAL) in the daemon's state directory.
//
// The daemon opens one record at start. Upload tasks call Put from any
// thread; the main thread reads and reconciles. One connection, guarded by
// a lock of the record's own. A record that cannot be read or written never
// stops a delivery: its failures are logged, and at worst a file is sent
// twice.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/sqlite.h"

namespace velt::record {

// How a file's delivery ended, or that it was found in place.
enum class Outcome {
  Uploaded,     // a 2xx answer
  Quarantined,  // every attempt failed; a copy lies in quarantine
  Failed,       // every attempt failed; quarantine is off
  Present,      // there before the daemon first watched its directory
};
std::string_view OutcomeText(Outcome outcome);

struct Row {
  std::string Dir;  // the watched directory, cleaned
  std::string Name;
  std::uint64_t Size = 0;
  std::int64_t MtimeNs = 0;
  std::uint64_t Inode = 0;
  std::uint64_t Device = 0;
  // Of the bytes sent or copied; none for a file found in place.
  std::optional<platform::Digest> Sha256;
  Outcome Result = Outcome::Uploaded;
  std::int64_t AtNs = 0;  // when it was decided; 0: when it is written
};

// A row for the file `name` of the watched directory `dir` (cleaned) as
// `file` describes it; its digest and outcome are the caller's to set.
Row RowOf(std::string dir, std::string name,
          const platform::FileIdentity& file);

class DeliveryRecord {
 public:
  static constexpr const char* kFileName = "state.db";

  // Opens the record `dir`/state.db, making `dir` (mode 0700) and the file
  // (0600) when missing. A file that is not a record of ours (damaged,
  // truncated, foreign) is moved aside as state.db.damaged-TIME with one
  // ERROR record, and a new record is started. Returns nullptr, after one
  // WARN record, when no record can be had (the daemon then runs without).
  static std::unique_ptr<DeliveryRecord> Open(const std::string& dir);
  ~DeliveryRecord();
  DeliveryRecord(const DeliveryRecord&) = delete;
  DeliveryRecord& operator=(const DeliveryRecord&) = delete;

  const std::string& Path() const { return path; }

  // Whether the directory `dir` (cleaned) has been reconciled before.
  base::Result<bool> Knows(const std::string& dir);
  // Calls `each` with every row of `dir`, in the byte order of the names.
  // `each` must not call back into the record.
  base::Error ForEach(const std::string& dir,
                      const std::function<void(const Row&)>& each);
  // In one transaction: marks `dir` as known, writes `rows` (each replaces
  // the row of its name) and deletes the rows of the names in `gone`. A
  // failure is logged as Put's are, and returned.
  base::Error Apply(const std::string& dir, const std::vector<Row>& rows,
                    const std::vector<std::string>& gone);
  // Writes `row` (replacing the row of its name) once its outcome is final.
  // Rows put by several threads at once are committed together by one of
  // them; Put returns once its row is committed or handed to a commit under
  // way, so the caller must stay counted until every Put has returned. A
  // failure is logged (one WARN until a write succeeds again).
  void Put(Row row);

 private:
  friend class DeliveryRecordTest;

  DeliveryRecord(std::string path, platform::SqlDb opened);
  // The id of `dir`, made when `create` and missing; 0 when missing.
  base::Result<std::int64_t> dirId(const std::string& dir, bool create);
  // Writes `rows` inside the caller's transaction.
  base::Error writeRows(const std::vector<Row>& rows);
  // Steps `statement` once, to its end, and makes it ready to run again.
  base::Error run(platform::SqlStatement& statement);
  // Runs `body` in one write transaction, undone when anything fails; a
  // failure is logged (noteWrite) and returned.
  base::Error inTransaction(const std::function<base::Error()>& body);
  void noteWrite(const base::Error& err);

  // Read-only after construction.
  const std::string path;

  // Guarded by dbMu: the connection and what is cached from it.
  std::mutex dbMu;
  const platform::SqlDb connection;
  sqlite3* const db;  // connection's
  // Prepared once: a delivery costs no parsing of SQL.
  struct Statements {
    platform::SqlStatement begin, commit, rollback, put;
  } statements;
  std::unordered_map<std::string, std::int64_t> dirIds;
  bool writeFailing = false;

  // Guarded by pendingMu: rows waiting for the commit under way.
  std::mutex pendingMu;
  std::vector<Row> pending;
  bool committing = false;
};

}  // namespace velt::record
