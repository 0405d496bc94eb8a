#include "record/delivery_record.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <utility>

#include "base/log.h"
#include "platform/sqlite.h"
#include "record/record_file.h"
#include "record/row_format.h"

namespace velt::record {
namespace {

using base::Error;
using base::Level;
using base::Log;
using platform::SqlError;
using platform::SqlExec;
using platform::SqlStatement;

// How long rows whose commit failed wait before they are tried again.
constexpr std::chrono::seconds kRetryAfter{1};

// The rows of failed files, as the index `failed` holds them, in the
// directories of the scope: every one when ?10 is 0, else those of the ids
// ?11 and ?12 (ScopeFailed).
constexpr const char* kWaiting =
    "cause IS NOT NULL AND outcome IN ('quarantined', 'failed')"
    " AND (?10=0 OR dir_id IN (?11, ?12))";
// The rows of failed files of the cause ?1 that failed at or before ?2, each
// with its directory (the column after RowColumns), constrained further by
// `more`.
std::string failedQuery(const char* more) {
  return "SELECT " + RowColumns() +
         ", dirs.path FROM deliveries CROSS JOIN dirs"
         " ON dirs.id=deliveries.dir_id WHERE cause=?1 AND " +
         kWaiting + " AND at_ns<=?2 " + more;
}

// Makes a statement prepared once ready to run again however its run ends:
// one that stops short of its last row would hold a read transaction open.
class Rewind {
 public:
  explicit Rewind(SqlStatement& statement) : statement(statement) {}
  ~Rewind() { statement.Reset(); }
  Rewind(const Rewind&) = delete;
  Rewind& operator=(const Rewind&) = delete;

 private:
  SqlStatement& statement;
};

std::int64_t limitOf(std::size_t limit) {
  // Compared as 64 bits: a 32-bit size_t cannot hold the bound.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(
      limit,
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

}  // namespace

Row RowOf(std::string dir, std::string name,
          const platform::FileIdentity& file) {
  Row row;
  row.Dir = std::move(dir);
  row.Name = std::move(name);
  row.File = file;
  row.File.Mode = 0;  // the record keeps no permission bits
  return row;
}

std::unique_ptr<DeliveryRecord> DeliveryRecord::Open(const std::string& dir) {
  const std::string path = dir + "/" + kFileName;
  base::Result<RecordFile> file = OpenRecordFile(dir, path);
  Statements statements;
  Error err = file ? statements.Prepare(file->Db.get()) : file.error();
  if (err) {
    if (file) err = Error::Wrap(path, err);
    Log(Level::Warn, "Failed to open delivery record",
        {{"path", path}, {"error", err.Text()}});
    return nullptr;
  }
  return std::unique_ptr<DeliveryRecord>(
      new DeliveryRecord(path, std::move(*file), std::move(statements)));
}

base::Error DeliveryRecord::Statements::Prepare(sqlite3* db) {
  const std::pair<std::unique_ptr<SqlStatement>*, std::string> kStatements[] = {
      {&begin, "BEGIN IMMEDIATE"},
      {&beginRead, "BEGIN"},
      {&commit, "COMMIT"},
      {&rollback, "ROLLBACK"},
      {&put, PutRow()},
      {&rowNamed,
       "SELECT " + RowColumns() + " FROM deliveries WHERE dir_id=? AND name=?"},
      {&failedPage, failedQuery("AND (at_ns, dir_id, name) > (?3, ?4, ?5)"
                                " ORDER BY at_ns, dir_id, name LIMIT ?6")},
      {&smallestFailed,
       failedQuery("ORDER BY size, at_ns, dir_id, name LIMIT ?3")},
      {&earliestFailed,
       std::string("SELECT at_ns FROM deliveries WHERE cause=?1 AND ") +
           kWaiting + " AND at_ns>?2 ORDER BY at_ns LIMIT 1"},
      {&countFailed,
       std::string("SELECT count(*) FROM deliveries WHERE cause=?1 AND ") +
           kWaiting},
  };
  for (const auto& [statement, sql] : kStatements) {
    *statement = std::make_unique<SqlStatement>(db, sql.c_str());
    // Before the next statement, whose success clears the reason.
    if (!(*statement)->Ok()) return SqlError(db, sql);
  }
  return {};
}

void DeliveryRecord::EndRecovery() {
  if (!recovery) return;
  recovery.reset();
  if (Error err = DeleteRecovery(db)) noteWrite(err);
}

DeliveryRecord::DeliveryRecord(std::string path, RecordFile file,
                               Statements prepared)
    : path(std::move(path)),
      recovery(std::move(file.PendingRecovery)),
      connection(std::move(file.Db)),
      db(connection.get()),
      statements(std::move(prepared)) {}

DeliveryRecord::~DeliveryRecord() {
  retryAt = {};  // a last try
  if (!unwritten.empty()) commitRows({});
}

base::Result<std::int64_t> DeliveryRecord::dirId(const std::string& dir,
                                                 bool create) {
  if (auto it = dirIds.find(dir); it != dirIds.end()) return it->second;
  SqlStatement find(db, "SELECT id FROM dirs WHERE path=?");
  if (!find.Ok()) return SqlError(db, "read " + path);
  find.Blob(1, dir);
  base::Result<bool> found = find.Step();
  if (!found) return SqlError(db, "read " + path);
  if (*found) return dirIds[dir] = find.IntAt(0);
  if (!create) return std::int64_t{0};
  SqlStatement add(db, "INSERT INTO dirs(path, first_seen_ns) VALUES(?, ?)");
  if (!add.Ok()) return SqlError(db, "write " + path);
  add.Blob(1, dir);
  add.Int(2, NowNs());
  if (!add.Step()) return SqlError(db, "write " + path);
  // The id of the row just made; the cache is cleared when the transaction
  // is undone.
  find.Reset();
  find.Blob(1, dir);
  found = find.Step();
  if (!found || !*found) return SqlError(db, "read " + path);
  return dirIds[dir] = find.IntAt(0);
}

base::Result<bool> DeliveryRecord::Knows(const std::string& dir) {
  base::Result<std::int64_t> id = dirId(dir, false);
  if (!id) return id.error();
  return *id != 0;
}

base::Error DeliveryRecord::ForEach(
    const std::string& dir, const std::function<void(const Row&)>& each) {
  base::Result<std::int64_t> id = dirId(dir, false);
  if (!id) return id.error();
  if (*id == 0) return {};
  const std::string sql = "SELECT " + RowColumns() +
                          " FROM deliveries WHERE dir_id=? ORDER BY name";
  SqlStatement st(db, sql.c_str());
  if (!st.Ok()) return SqlError(db, "read " + path);
  st.Int(1, *id);
  Row row;
  row.Dir = dir;
  for (;;) {
    base::Result<bool> more = st.Step();
    if (!more) return SqlError(db, "read " + path);
    if (!*more) return {};
    ReadRow(st, row);
    each(row);
  }
}

base::Error DeliveryRecord::RowsNamed(
    const std::string& dir, const std::vector<std::string>& names,
    const std::function<void(const Row&)>& each) {
  base::Result<std::int64_t> id = dirId(dir, false);
  if (!id) return id.error();
  if (*id == 0 || names.empty()) return {};
  SqlStatement& st = *statements.rowNamed;
  // One read transaction: a look-up outside one would take the file's lock
  // and let go of it again, two system calls a name.
  if (!statements.beginRead->Step()) {
    statements.beginRead->Reset();
    return SqlError(db, "read " + path);
  }
  statements.beginRead->Reset();
  const auto lookUp = [&]() -> Error {
    Row row;
    row.Dir = dir;
    for (const std::string& name : names) {
      Rewind rewind(st);
      st.Int(1, *id);
      st.Blob(2, name);
      base::Result<bool> found = st.Step();
      if (!found) return SqlError(db, "read " + path);
      if (!*found) continue;
      ReadRow(st, row);
      each(row);
    }
    return {};
  };
  const Error err = lookUp();
  (void)run(*statements.commit);  // a read transaction ends without fail
  return err;
}

base::Result<std::int64_t> DeliveryRecord::CountRows(const std::string& dir) {
  base::Result<std::int64_t> id = dirId(dir, false);
  if (!id) return id.error();
  if (*id == 0) return std::int64_t{0};
  SqlStatement st(db, "SELECT count(*) FROM deliveries WHERE dir_id=?");
  if (!st.Ok()) return SqlError(db, "read " + path);
  st.Int(1, *id);
  base::Result<bool> found = st.Step();
  if (!found || !*found) return SqlError(db, "read " + path);
  return st.IntAt(0);
}

base::Result<std::vector<std::string>> DeliveryRecord::NamesAfter(
    const std::string& dir, const std::string* after, std::size_t limit) {
  base::Result<std::int64_t> id = dirId(dir, false);
  if (!id) return id.error();
  std::vector<std::string> names;
  if (*id == 0) return names;
  // An empty blob comes before every name.
  SqlStatement st(db,
                  "SELECT name FROM deliveries WHERE dir_id=? AND name>?"
                  " ORDER BY name LIMIT ?");
  if (!st.Ok()) return SqlError(db, "read " + path);
  st.Int(1, *id);
  st.Blob(2, after != nullptr ? std::string_view(*after) : "");
  st.Int(3, limitOf(limit));
  for (;;) {
    base::Result<bool> more = st.Step();
    if (!more) return SqlError(db, "read " + path);
    if (!*more) return names;
    names.push_back(st.BlobAt(0));
  }
}

base::Result<std::vector<Row>> DeliveryRecord::readFailed(SqlStatement& query,
                                                          std::size_t limit) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < limit; ++i) {
    base::Result<bool> more = query.Step();
    if (!more) return SqlError(db, "read " + path);
    if (!*more) break;
    Row& row = rows.emplace_back();
    ReadRow(query, row);
    row.Dir = query.BlobAt(RowColumnCount());
  }
  return rows;
}

void DeliveryRecord::ScopeFailed(std::vector<std::string> dirs) {
  failedScope = std::move(dirs);
}

base::Error DeliveryRecord::bindScope(SqlStatement& query) {
  query.Int(10, failedScope ? 1 : 0);
  if (!failedScope) return {};
  // Looked up at each query: a directory the record learns later counts
  // from then on. An unknown one (id 0) holds no row.
  for (std::size_t i = 0; i < 2; ++i) {
    std::int64_t id = 0;
    if (i < failedScope->size()) {
      base::Result<std::int64_t> known = dirId((*failedScope)[i], false);
      if (!known) return known.error();
      id = *known;
    }
    query.Int(static_cast<int>(11 + i), id);
  }
  return {};
}

base::Result<std::vector<Row>> DeliveryRecord::FailedPage(
    upload::Delivery::Cause cause, std::int64_t atMostNs, const Row* after,
    std::size_t limit) {
  SqlStatement& query = *statements.failedPage;
  // No directory has id 0, so a key of id 0 comes before every row of its
  // time: the start of the order, or the place of a row whose directory the
  // record does not know (its time's rows come again rather than be missed).
  std::int64_t afterAt = std::numeric_limits<std::int64_t>::min();
  std::int64_t afterDir = 0;
  std::string_view afterName;
  if (after) {
    base::Result<std::int64_t> id = dirId(after->Dir, false);
    if (!id) return id.error();
    afterAt = after->AtNs;
    afterDir = *id;
    afterName = after->Name;
  }
  Rewind rewind(query);
  if (Error err = bindScope(query)) return err;
  query.Text(1, CauseText(cause));
  query.Int(2, atMostNs);
  query.Int(3, afterAt);
  query.Int(4, afterDir);
  query.Blob(5, afterName);
  query.Int(6, limitOf(limit));
  return readFailed(query, limit);
}

base::Result<std::vector<Row>> DeliveryRecord::SmallestFailed(
    upload::Delivery::Cause cause, std::int64_t atMostNs, std::size_t limit) {
  SqlStatement& query = *statements.smallestFailed;
  Rewind rewind(query);
  if (Error err = bindScope(query)) return err;
  query.Text(1, CauseText(cause));
  query.Int(2, atMostNs);
  query.Int(3, limitOf(limit));
  return readFailed(query, limit);
}

base::Result<std::optional<std::int64_t>> DeliveryRecord::EarliestFailed(
    upload::Delivery::Cause cause, std::int64_t afterNs) {
  SqlStatement& query = *statements.earliestFailed;
  Rewind rewind(query);
  if (Error err = bindScope(query)) return err;
  query.Text(1, CauseText(cause));
  query.Int(2, afterNs);
  base::Result<bool> found = query.Step();
  if (!found) return SqlError(db, "read " + path);
  if (!*found) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(query.IntAt(0));
}

base::Result<std::int64_t> DeliveryRecord::CountFailed(
    upload::Delivery::Cause cause) {
  SqlStatement& query = *statements.countFailed;
  Rewind rewind(query);
  if (Error err = bindScope(query)) return err;
  query.Text(1, CauseText(cause));
  base::Result<bool> found = query.Step();
  if (!found || !*found) return SqlError(db, "read " + path);
  return query.IntAt(0);
}

base::Error DeliveryRecord::writeRows(const std::vector<Row>& rows) {
  SqlStatement& put = *statements.put;
  const std::int64_t now = NowNs();
  for (const Row& row : rows) {
    base::Result<std::int64_t> id = dirId(row.Dir, true);
    if (!id) return id.error();
    BindRow(put, *id, row, now);
    const bool written = put.Step().has_value();
    const Error err = written ? Error() : SqlError(db, "write " + path);
    put.Reset();
    if (err) return err;
  }
  return {};
}

base::Error DeliveryRecord::run(SqlStatement& statement) {
  const bool ran = statement.Ok() && statement.Step().has_value();
  const Error err = ran ? Error() : SqlError(db, "write " + path);
  statement.Reset();
  return err;
}

base::Error DeliveryRecord::inTransaction(
    const std::function<base::Error()>& body, bool isSynced) {
  const auto transaction = [&] {
    Error err = run(*statements.begin);
    if (!err) err = body();
    if (!err) err = run(*statements.commit);
    if (err) {
      (void)run(*statements.rollback);  // nothing to undo if nothing was begun
      dirIds.clear();                   // ids made in the undone transaction
    }
    return err;
  };
  const Error err = isSynced ? Synced(db, transaction) : transaction();
  if (isSynced && !err) unsyncedRows = 0;
  noteWrite(err);
  return err;
}

base::Error DeliveryRecord::Apply(const std::string& dir,
                                  const std::vector<Row>& rows,
                                  const std::vector<std::string>& gone) {
  return inTransaction([&]() -> Error {
    base::Result<std::int64_t> id = dirId(dir, true);
    if (!id) return id.error();
    if (Error err = writeRows(rows)) return err;
    if (gone.empty()) return {};
    SqlStatement drop(db, "DELETE FROM deliveries WHERE dir_id=? AND name=?");
    for (const std::string& name : gone) {
      drop.Int(1, *id);
      drop.Blob(2, name);
      if (Error err = run(drop)) return err;
    }
    return {};
  }, true);
}

FirstContact DeliveryRecord::StartFirstContact(const std::string& dir) {
  // As Synced does, around a transaction that spans the caller's pieces.
  Error err = SqlExec(db, "PRAGMA synchronous=FULL");
  if (!err) err = run(*statements.begin);
  if (err) {
    (void)SqlExec(db, "PRAGMA synchronous=NORMAL");
    noteWrite(err);
    return FirstContact(nullptr, dir, err);
  }
  return FirstContact(this, dir, {});
}

base::Error DeliveryRecord::endFirstContact(const std::string& dir,
                                            bool undone) {
  Error err;
  if (!undone) {
    base::Result<std::int64_t> id = dirId(dir, true);
    err = id ? run(*statements.commit) : id.error();
  }
  if (undone || err) {
    (void)run(*statements.rollback);
    dirIds.clear();  // ids made in the undone transaction
  }
  if (Error normal = SqlExec(db, "PRAGMA synchronous=NORMAL"); !err) {
    err = normal;
  }
  if (undone) return {};
  if (!err) err = platform::SqlCheckpoint(db);
  if (!err) unsyncedRows = 0;
  noteWrite(err);
  return err;
}

void DeliveryRecord::Put(std::vector<Row> rows) {
  if (rows.empty() && unwritten.empty()) return;
  commitRows(std::move(rows));
}

void DeliveryRecord::keepUnwritten(std::vector<Row>& rows) {
  for (Row& row : rows) unwritten.push_back(std::move(row));
  while (unwritten.size() > kUnwrittenRows) {
    unwritten.pop_front();
    ++droppedRows;
  }
}

void DeliveryRecord::commitRows(std::vector<Row> batch) {
  // While writes fail, new rows wait with the kept ones and are tried again
  // together a little later: a retry costs every kept row.
  if (!unwritten.empty() && std::chrono::steady_clock::now() < retryAt) {
    keepUnwritten(batch);
    return;
  }
  // Kept rows go first: a newer row of the same name replaces an older one.
  if (!unwritten.empty()) {
    batch.insert(batch.begin(), std::make_move_iterator(unwritten.begin()),
                 std::make_move_iterator(unwritten.end()));
    unwritten.clear();
  }
  if (inTransaction([&] { return writeRows(batch); })) {  // logged there
    keepUnwritten(batch);
    retryAt = std::chrono::steady_clock::now() + kRetryAfter;
    return;
  }
  if (droppedRows > 0) {
    // Their files will be sent once more after the next start.
    Log(Level::Warn, "Delivery record dropped rows it could not write",
        {{"path", path}, {"count", static_cast<std::int64_t>(droppedRows)}});
    droppedRows = 0;
  }
  unsyncedRows += static_cast<int>(batch.size());
  if (unsyncedRows >= kCheckpointRows) {
    // A failure leaves the rows in the WAL, synced by a later checkpoint.
    if (!platform::SqlCheckpoint(db)) unsyncedRows = 0;
  }
}

// One WARN for a run of failed writes; the next success ends the run.
void DeliveryRecord::noteWrite(const base::Error& err) {
  if (!err) {
    writeFailing = false;
    return;
  }
  if (writeFailing) return;
  writeFailing = true;
  Log(Level::Warn, "Failed to write delivery record",
      {{"path", path}, {"error", err.Text()}});
}

FirstContact::FirstContact(FirstContact&& other) noexcept
    : record(std::exchange(other.record, nullptr)),
      dir(std::move(other.dir)),
      failed(std::move(other.failed)) {}

FirstContact::~FirstContact() {
  if (record != nullptr) (void)record->endFirstContact(dir, true);
}

void FirstContact::Write(const std::vector<Row>& rows) {
  if (record == nullptr) return;
  if (Error err = record->writeRows(rows)) {
    (void)record->endFirstContact(dir, true);
    record->noteWrite(err);
    record = nullptr;
    failed = err;
  }
}

base::Error FirstContact::Mark() {
  if (record == nullptr) return failed;
  failed = record->endFirstContact(dir, false);
  record = nullptr;
  return failed;
}

}  // namespace velt::record
