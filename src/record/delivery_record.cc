#include "record/delivery_record.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/path.h"
#include "platform/files.h"
#include "platform/sqlite.h"

namespace velt::record {
namespace {

using base::Error;
using base::Level;
using base::Log;
using platform::SqlDb;
using platform::SqlError;
using platform::SqlExec;
using platform::SqlQueryText;
using platform::SqlStatement;

// "VELT" in the database header: tells our record from any other SQLite file.
constexpr int kApplicationId = 0x56454c54;
constexpr int kSchemaVersion = 5;
// Another process that holds the lock longer than this (an administrator's
// shell, say) costs a WARN and a turn of the loop that waited this long, not
// a stalled daemon.
constexpr std::chrono::milliseconds kBusyWait{2000};
// How long rows whose commit failed wait before they are tried again.
constexpr std::chrono::seconds kRetryAfter{1};

// Small pages: a commit writes whole pages into the WAL, and a turn of the
// loop commits the few rows of the deliveries that ended in it. The index
// holds the rows of failed files alone, in the order they are read back; a
// query uses it only when its WHERE says what the index's says (kWaiting).
// The view `waiting` is for a person at the device (see the header); the
// daemon never reads it.
constexpr const char* kSchema =
    "BEGIN;"
    "CREATE TABLE dirs(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE,"
    " first_seen_ns INTEGER NOT NULL);"
    "CREATE TABLE deliveries(dir_id INTEGER NOT NULL, name BLOB NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, device INTEGER NOT NULL, digest BLOB,"
    " outcome TEXT NOT NULL, at_ns INTEGER NOT NULL, ctime_ns INTEGER,"
    " cause TEXT, copy_inode INTEGER, copy_size INTEGER,"
    " copy_mtime_ns INTEGER, digest_kind TEXT,"
    " PRIMARY KEY(dir_id, name)) WITHOUT ROWID;"
    "CREATE INDEX failed ON deliveries(cause, at_ns, dir_id, name)"
    " WHERE cause IS NOT NULL AND outcome IN ('quarantined', 'failed');"
    "CREATE TABLE recovery(id INTEGER PRIMARY KEY CHECK(id=1),"
    " send_after_ns INTEGER NOT NULL, moved_to BLOB NOT NULL,"
    " error TEXT NOT NULL);"
    "CREATE VIEW waiting(path, cause, failed_at, size) AS SELECT"
    " CAST(dirs.path AS TEXT) || '/' || CAST(deliveries.name AS TEXT),"
    " cause, strftime('%Y-%m-%dT%H:%M:%SZ', at_ns / 1000000000, 'unixepoch'),"
    " size FROM deliveries JOIN dirs ON dirs.id=deliveries.dir_id"
    " WHERE cause IS NOT NULL AND outcome IN ('quarantined', 'failed')"
    " ORDER BY at_ns, 1;"
    "PRAGMA application_id=1447382100;"
    "PRAGMA user_version=5;"
    "COMMIT;";
static_assert(kApplicationId == 1447382100);
static_assert(kSchemaVersion == 5);  // and the user_version just above
// From version 1: rows gain the status change (unknown for the old ones),
// and a record can say it replaced a damaged one.
constexpr const char* kMigrateFrom1 =
    "BEGIN IMMEDIATE;"
    "ALTER TABLE deliveries ADD COLUMN ctime_ns INTEGER;"
    "CREATE TABLE recovery(id INTEGER PRIMARY KEY CHECK(id=1),"
    " send_after_ns INTEGER NOT NULL, moved_to BLOB NOT NULL,"
    " error TEXT NOT NULL);"
    "PRAGMA user_version=2;"
    "COMMIT;";
// From version 2: rows of failed files gain why they failed and the copy
// they left. An older record did not say why, so each of its failed files
// counts as one the API could not take and is offered again once; no copy
// of them is known.
constexpr const char* kMigrateFrom2 =
    "BEGIN IMMEDIATE;"
    "ALTER TABLE deliveries ADD COLUMN cause TEXT;"
    "ALTER TABLE deliveries ADD COLUMN copy_inode INTEGER;"
    "ALTER TABLE deliveries ADD COLUMN copy_size INTEGER;"
    "ALTER TABLE deliveries ADD COLUMN copy_mtime_ns INTEGER;"
    "UPDATE deliveries SET cause='unreachable'"
    " WHERE outcome IN ('quarantined', 'failed');"
    "CREATE INDEX failed ON deliveries(cause, at_ns, dir_id, name)"
    " WHERE cause IS NOT NULL AND outcome IN ('quarantined', 'failed');"
    "PRAGMA user_version=3;"
    "COMMIT;";
// From version 3: a digest is kept with its kind. The rows of an older
// record hold a digest of another kind (SHA-256), left without one: a file
// of theirs whose times alone changed is sent once more rather than taken
// as the same. Renaming a column rewrites no row.
constexpr const char* kMigrateFrom3 =
    "BEGIN IMMEDIATE;"
    "ALTER TABLE deliveries RENAME COLUMN sha256 TO digest;"
    "ALTER TABLE deliveries ADD COLUMN digest_kind TEXT;"
    "PRAGMA user_version=4;"
    "COMMIT;";
// From version 4: a view of the files that wait, for a person at the
// device; no row changes. Its text is kSchema's, so that a record brought up
// to date holds the same view as a new one.
constexpr const char* kMigrateFrom4 =
    "BEGIN IMMEDIATE;"
    "CREATE VIEW waiting(path, cause, failed_at, size) AS SELECT"
    " CAST(dirs.path AS TEXT) || '/' || CAST(deliveries.name AS TEXT),"
    " cause, strftime('%Y-%m-%dT%H:%M:%SZ', at_ns / 1000000000, 'unixepoch'),"
    " size FROM deliveries JOIN dirs ON dirs.id=deliveries.dir_id"
    " WHERE cause IS NOT NULL AND outcome IN ('quarantined', 'failed')"
    " ORDER BY at_ns, 1;"
    "PRAGMA user_version=5;"
    "COMMIT;";

// The rows of failed files, as the index `failed` holds them, in the
// directories of the scope: every one when ?10 is 0, else those of the ids
// ?11 and ?12 (ScopeFailed).
constexpr const char* kWaiting =
    "cause IS NOT NULL AND outcome IN ('quarantined', 'failed')"
    " AND (?10=0 OR dir_id IN (?11, ?12))";
// The columns readRow reads, in its order.
constexpr const char* kRowColumns =
    "name, size, mtime_ns, inode, device, digest, outcome, at_ns, ctime_ns,"
    " cause, copy_inode IS NOT NULL, copy_inode, copy_size, copy_mtime_ns,"
    " digest_kind";
constexpr int kDirColumn = 15;  // after kRowColumns, in failedQuery
// The rows of failed files of the cause ?1 that failed at or before ?2, each
// with its directory, constrained further by `more`.
std::string failedQuery(const char* more) {
  return std::string("SELECT ") + kRowColumns +
         ", dirs.path FROM deliveries CROSS JOIN dirs"
         " ON dirs.id=deliveries.dir_id WHERE cause=?1 AND " +
         kWaiting + " AND at_ns<=?2 " + more;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Why an open failed: the file is no record of ours, or the record cannot
// be had now (a lock, the file system).
struct OpenFailure {
  Error Err;
  bool Damaged = false;
};

// Runs `body` (whole transactions) with its commits synced, then folds the
// WAL into the main file and syncs that too, so that what it wrote outlasts
// a power cut from here on, even without the WAL.
Error synced(sqlite3* db, const std::function<Error()>& body) {
  Error err = SqlExec(db, "PRAGMA synchronous=FULL");
  if (!err) err = body();
  if (Error normal = SqlExec(db, "PRAGMA synchronous=NORMAL"); !err) {
    err = normal;
  }
  if (!err) err = platform::SqlCheckpoint(db);
  return err;
}

// Runs `sql` (whole transactions) synced.
Error execSynced(sqlite3* db, const char* sql) {
  return synced(db, [&] {
    Error err = SqlExec(db, sql);
    if (err) (void)SqlExec(db, "ROLLBACK");  // none is open if nothing began
    return err;
  });
}

// Opens the record at `path` and makes sure it is ours, starting a new one
// in an empty file, or bringing one of an older version up to date.
std::variant<SqlDb, OpenFailure> openRecord(const std::string& path) {
  base::Result<SqlDb> opened = platform::SqlOpen(path, kBusyWait);
  if (!opened) return OpenFailure{opened.error()};
  SqlDb db = std::move(*opened);
  const auto fail = [&](Error err) {
    return OpenFailure{Error::Wrap(path, std::move(err)),
                       platform::SqlDamaged(db.get())};
  };
  // Before WAL mode: the switch writes the first page, which fixes the size
  // of every page (no effect on an existing record).
  if (Error err = SqlExec(db.get(), "PRAGMA page_size=1024")) return fail(err);
  base::Result<std::string> mode =
      SqlQueryText(db.get(), "PRAGMA journal_mode=WAL");
  if (!mode) return fail(mode.error());
  if (Error err = SqlExec(db.get(), "PRAGMA synchronous=NORMAL"))
    return fail(err);
  // A small page cache of the connection's own: the record is read a row at
  // a time, and its file's pages stay in the kernel's cache anyway. The
  // default (2,000 KiB) lets the daemon grow with the record up to that much.
  if (Error err = SqlExec(db.get(), "PRAGMA cache_size=-256")) return fail(err);
  base::Result<std::string> appId =
      SqlQueryText(db.get(), "PRAGMA application_id");
  if (!appId) return fail(appId.error());
  base::Result<std::string> tables =
      SqlQueryText(db.get(), "SELECT count(*) FROM sqlite_schema");
  if (!tables) return fail(tables.error());
  if (*appId == "0" && *tables == "0") {
    if (Error err = execSynced(db.get(), kSchema)) return fail(err);
    return db;
  }
  if (*appId != std::to_string(kApplicationId)) {
    return OpenFailure{Error::New(path + ": not a delivery record"), true};
  }
  base::Result<std::string> version =
      SqlQueryText(db.get(), "PRAGMA user_version");
  if (!version) return fail(version.error());
  if (*version == "1") {
    if (Error err = execSynced(db.get(), kMigrateFrom1)) return fail(err);
    *version = "2";
  }
  if (*version == "2") {
    if (Error err = execSynced(db.get(), kMigrateFrom2)) return fail(err);
    *version = "3";
  }
  if (*version == "3") {
    if (Error err = execSynced(db.get(), kMigrateFrom3)) return fail(err);
    *version = "4";
  }
  if (*version == "4") {
    if (Error err = execSynced(db.get(), kMigrateFrom4)) return fail(err);
    *version = std::to_string(kSchemaVersion);
  }
  if (*version != std::to_string(kSchemaVersion)) {
    return OpenFailure{
        Error::New(path + ": a delivery record of version " + *version), true};
  }
  // A cut or damaged file shows here, not halfway through a catch-up.
  base::Result<std::string> check =
      SqlQueryText(db.get(), "PRAGMA quick_check");
  if (!check) return fail(check.error());
  if (*check != "ok") {
    return OpenFailure{Error::New(path + ": " + *check), true};
  }
  return db;
}

// "20261216T193217Z": the time a damaged record was moved aside, in UTC.
std::string stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// When the record at `path` last changed: the later modification of the
// file and of its WAL (ns since the epoch); now when neither says.
std::int64_t lastChangeNs(const std::string& path) {
  std::int64_t latest = 0;
  for (const std::string& p : {path, path + "-wal"}) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(p, ec);
    if (ec) continue;
    latest = std::max<std::int64_t>(
        latest, std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::file_clock::to_sys(t).time_since_epoch())
                    .count());
  }
  return latest != 0 ? latest : nowNs();
}

// Whether the record at `path` is an empty file with no WAL that holds its
// pages. The schema is synced into a record as it is made, so such a file
// is no record the daemon left: it was cut (a file system's repair, a copy
// that failed), and taken as a new record it would take every file in the
// directories as delivered.
bool foundEmpty(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != 0 || ec) return false;
  const std::uintmax_t wal = std::filesystem::file_size(path + "-wal", ec);
  return ec || wal == 0;
}

// Moves the record at `path` and its WAL files aside, under one new name.
base::Result<std::string> moveAside(const std::string& path) {
  const std::string aside = path + ".damaged-" + stamp();
  base::Result<bool> moved = platform::RenameIfPresent(path, aside);
  if (!moved) return moved.error();
  for (const char* suffix : {"-wal", "-shm"}) {
    base::Result<bool> m =
        platform::RenameIfPresent(path + suffix, aside + suffix);
    if (!m) return m.error();
  }
  return aside;
}

// Puts the names in the state directory `dir`, and `dir` itself, on disk: a
// record that a power cut took back would make the next start a first
// contact. Some file systems cannot sync a directory; the record is no less
// usable there, so a failure is let go.
void syncNames(const std::string& dir) {
  (void)platform::SyncDir(base::CleanPath(dir + "/.."));
  (void)platform::SyncDir(dir);
}

// The Recovery that the record `db` holds, if any.
base::Result<std::optional<Recovery>> readRecovery(sqlite3* db) {
  SqlStatement st(db,
                  "SELECT send_after_ns, moved_to, error FROM recovery");
  if (!st.Ok()) return SqlError(db, "read recovery");
  base::Result<bool> found = st.Step();
  if (!found) return found.error();
  if (!*found) return std::optional<Recovery>();
  return std::optional<Recovery>(Recovery{st.IntAt(0), st.BlobAt(1),
                                          st.TextAt(2)});
}

// Writes `recovery` into the new record `db`, synced.
Error writeRecovery(sqlite3* db, const Recovery& recovery) {
  SqlStatement st(db,
                  "INSERT OR REPLACE INTO recovery(id, send_after_ns,"
                  " moved_to, error) VALUES(1, ?, ?, ?)");
  if (!st.Ok()) return SqlError(db, "write recovery");
  st.Int(1, recovery.SendAfterNs);
  st.Blob(2, recovery.MovedTo);
  st.Text(3, recovery.Error);
  return synced(db, [&] {
    return st.Step() ? Error() : SqlError(db, "write recovery");
  });
}

// The text the record's file keeps for `cause`.
std::string_view causeText(upload::Delivery::Cause cause) {
  using Cause = upload::Delivery::Cause;
  switch (cause) {
    case Cause::Unreachable:
      return "unreachable";
    case Cause::Refused:
      return "refused";
    case Cause::Unreadable:
      return "unreadable";
  }
  return "";
}

// The cause whose text is `text`; none for NULL ("").
std::optional<upload::Delivery::Cause> causeOf(std::string_view text) {
  using Cause = upload::Delivery::Cause;
  for (Cause c : {Cause::Unreachable, Cause::Refused, Cause::Unreadable}) {
    if (text == causeText(c)) return c;
  }
  return std::nullopt;
}

// Fills `row`, but for its Dir, from the columns kRowColumns of the row
// `st` stands on.
void readRow(const SqlStatement& st, Row& row) {
  row.Name = st.BlobAt(0);
  row.Size = static_cast<std::uint64_t>(st.IntAt(1));
  row.MtimeNs = st.IntAt(2);
  row.Inode = static_cast<std::uint64_t>(st.IntAt(3));
  row.Device = static_cast<std::uint64_t>(st.IntAt(4));
  // A digest of another kind, or of none said, is none: it cannot be
  // compared with the daemon's.
  const std::string digest = st.BlobAt(5);
  row.Digest.reset();
  if (st.TextAt(14) == platform::kDigestKind &&
      digest.size() == platform::Digest().size()) {
    row.Digest.emplace();
    std::memcpy(row.Digest->data(), digest.data(), digest.size());
  }
  const std::string outcome = st.TextAt(6);
  row.Result = Outcome::Present;
  for (Outcome o : {Outcome::Uploaded, Outcome::Quarantined, Outcome::Failed}) {
    if (outcome == OutcomeText(o)) row.Result = o;
  }
  row.AtNs = st.IntAt(7);
  row.CtimeNs = st.IntAt(8);  // 0 for NULL
  row.FailedAs = causeOf(st.TextAt(9));
  row.Copied.reset();
  if (st.IntAt(10) != 0) {
    row.Copied = upload::Delivery::Copy{
        static_cast<std::uint64_t>(st.IntAt(11)),
        static_cast<std::uint64_t>(st.IntAt(12)), st.IntAt(13)};
  }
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
  row.Size = file.Size;
  row.MtimeNs = file.MtimeNs;
  row.CtimeNs = file.CtimeNs;
  row.Inode = file.Inode;
  row.Device = file.Device;
  return row;
}

Outcome OutcomeOf(upload::Delivery::Outcome delivered) {
  using Delivered = upload::Delivery::Outcome;
  // No default: a new way for a delivery to end does not compile (-Wswitch)
  // until it has a row outcome of its own.
  switch (delivered) {
    case Delivered::Uploaded:
      return Outcome::Uploaded;
    case Delivered::Quarantined:
      return Outcome::Quarantined;
    case Delivered::Failed:
      return Outcome::Failed;
  }
  return Outcome::Failed;
}

std::string_view OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::Uploaded:
      return "uploaded";
    case Outcome::Quarantined:
      return "quarantined";
    case Outcome::Failed:
      return "failed";
    case Outcome::Present:
      return "present";
  }
  return "";
}

std::unique_ptr<DeliveryRecord> DeliveryRecord::Open(const std::string& dir) {
  const std::string path = dir + "/" + kFileName;
  const auto unavailable = [&](const Error& err) {
    Log(Level::Warn, "Failed to open delivery record",
        {{"path", path}, {"error", err.Text()}});
    return nullptr;
  };
  Error err = platform::MakeDirs(dir, 0700);
  if (!err) err = platform::SetMode(dir, 0700);
  // Before the file is made when missing.
  const bool empty = !err && foundEmpty(path);
  if (!err) err = platform::MakePrivateFile(path, 0600);
  if (err) return unavailable(err);
  syncNames(dir);
  std::optional<Recovery> made;
  // Before the open, which may write to a file that is no record of ours.
  const std::int64_t changed = lastChangeNs(path);
  for (int round = 0; round < 2; ++round) {
    auto opened = round == 0 && empty
                      ? std::variant<SqlDb, OpenFailure>(OpenFailure{
                            Error::New(path + ": an empty file"), true})
                      : openRecord(path);
    if (SqlDb* db = std::get_if<SqlDb>(&opened)) {
      if (made) {
        if (Error written = writeRecovery(db->get(), *made)) {
          return unavailable(Error::Wrap(path, written));
        }
      }
      base::Result<std::optional<Recovery>> recovery =
          readRecovery(db->get());
      if (!recovery) return unavailable(Error::Wrap(path, recovery.error()));
      return std::unique_ptr<DeliveryRecord>(
          new DeliveryRecord(path, std::move(*db), std::move(*recovery)));
    }
    OpenFailure& failure = std::get<OpenFailure>(opened);
    if (!failure.Damaged || round > 0) return unavailable(failure.Err);
    base::Result<std::string> aside = moveAside(path);
    if (!aside) {
      Log(Level::Error, "Delivery record is damaged, starting a new one",
          {{"path", path}, {"moved_to", ""}, {"error", failure.Err.Text()}});
      return unavailable(aside.error());
    }
    made = Recovery{changed - kRecoveryWindowNs, *aside, failure.Err.Text()};
    if (Error created = platform::MakePrivateFile(path, 0600)) {
      return unavailable(created);
    }
    syncNames(dir);
  }
  return nullptr;
}

void DeliveryRecord::EndRecovery() {
  if (!recovery) return;
  recovery.reset();
  if (Error err = execSynced(db, "BEGIN IMMEDIATE; DELETE FROM recovery;"
                                 " COMMIT;")) {
    noteWrite(err);
  }
}

DeliveryRecord::DeliveryRecord(std::string path, platform::SqlDb opened,
                               std::optional<Recovery> recovery)
    : path(std::move(path)),
      recovery(std::move(recovery)),
      connection(std::move(opened)),
      db(connection.get()),
      statements{
          SqlStatement(db, "BEGIN IMMEDIATE"),
          SqlStatement(db, "BEGIN"),
          SqlStatement(db, "COMMIT"),
          SqlStatement(db, "ROLLBACK"),
          SqlStatement(db,
                       "INSERT OR REPLACE INTO deliveries(dir_id, name, size,"
                       " mtime_ns, inode, device, digest, outcome, at_ns,"
                       " ctime_ns, cause, copy_inode, copy_size, copy_mtime_ns,"
                       " digest_kind)"
                       " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          SqlStatement(db, (std::string("SELECT ") + kRowColumns +
                            " FROM deliveries WHERE dir_id=? AND name=?")
                               .c_str()),
          SqlStatement(db,
                       failedQuery("AND (at_ns, dir_id, name) > (?3, ?4, ?5)"
                                   " ORDER BY at_ns, dir_id, name LIMIT ?6")
                           .c_str()),
          SqlStatement(
              db, failedQuery("ORDER BY size, at_ns, dir_id, name LIMIT ?3")
                      .c_str()),
          SqlStatement(db, (std::string("SELECT at_ns FROM deliveries"
                                        " WHERE cause=?1 AND ") +
                            kWaiting + " AND at_ns>?2 ORDER BY at_ns LIMIT 1")
                               .c_str()),
          SqlStatement(db, (std::string("SELECT count(*) FROM deliveries"
                                        " WHERE cause=?1 AND ") +
                            kWaiting)
                               .c_str())} {}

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
  add.Int(2, nowNs());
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
  const std::string sql = std::string("SELECT ") + kRowColumns +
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
    readRow(st, row);
    each(row);
  }
}

base::Error DeliveryRecord::RowsNamed(
    const std::string& dir, const std::vector<std::string>& names,
    const std::function<void(const Row&)>& each) {
  base::Result<std::int64_t> id = dirId(dir, false);
  if (!id) return id.error();
  if (*id == 0 || names.empty()) return {};
  SqlStatement& st = statements.rowNamed;
  // One read transaction: a look-up outside one would take the file's lock
  // and let go of it again, two system calls a name.
  if (!st.Ok() || !statements.beginRead.Ok() || !statements.beginRead.Step()) {
    statements.beginRead.Reset();
    return SqlError(db, "read " + path);
  }
  statements.beginRead.Reset();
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
      readRow(st, row);
      each(row);
    }
    return {};
  };
  const Error err = lookUp();
  (void)run(statements.commit);  // a read transaction ends without fail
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
    readRow(query, row);
    row.Dir = query.BlobAt(kDirColumn);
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
  SqlStatement& query = statements.failedPage;
  if (!query.Ok()) return SqlError(db, "read " + path);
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
  query.Text(1, causeText(cause));
  query.Int(2, atMostNs);
  query.Int(3, afterAt);
  query.Int(4, afterDir);
  query.Blob(5, afterName);
  query.Int(6, limitOf(limit));
  return readFailed(query, limit);
}

base::Result<std::vector<Row>> DeliveryRecord::SmallestFailed(
    upload::Delivery::Cause cause, std::int64_t atMostNs, std::size_t limit) {
  SqlStatement& query = statements.smallestFailed;
  if (!query.Ok()) return SqlError(db, "read " + path);
  Rewind rewind(query);
  if (Error err = bindScope(query)) return err;
  query.Text(1, causeText(cause));
  query.Int(2, atMostNs);
  query.Int(3, limitOf(limit));
  return readFailed(query, limit);
}

base::Result<std::optional<std::int64_t>> DeliveryRecord::EarliestFailed(
    upload::Delivery::Cause cause, std::int64_t afterNs) {
  SqlStatement& query = statements.earliestFailed;
  if (!query.Ok()) return SqlError(db, "read " + path);
  Rewind rewind(query);
  if (Error err = bindScope(query)) return err;
  query.Text(1, causeText(cause));
  query.Int(2, afterNs);
  base::Result<bool> found = query.Step();
  if (!found) return SqlError(db, "read " + path);
  if (!*found) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(query.IntAt(0));
}

base::Result<std::int64_t> DeliveryRecord::CountFailed(
    upload::Delivery::Cause cause) {
  SqlStatement& query = statements.countFailed;
  if (!query.Ok()) return SqlError(db, "read " + path);
  Rewind rewind(query);
  if (Error err = bindScope(query)) return err;
  query.Text(1, causeText(cause));
  base::Result<bool> found = query.Step();
  if (!found || !*found) return SqlError(db, "read " + path);
  return query.IntAt(0);
}

base::Error DeliveryRecord::writeRows(const std::vector<Row>& rows) {
  SqlStatement& put = statements.put;
  if (!put.Ok()) return SqlError(db, "write " + path);
  const std::int64_t now = nowNs();
  for (const Row& row : rows) {
    base::Result<std::int64_t> id = dirId(row.Dir, true);
    if (!id) return id.error();
    put.Int(1, *id);
    put.Blob(2, row.Name);
    put.Int(3, static_cast<std::int64_t>(row.Size));
    put.Int(4, row.MtimeNs);
    put.Int(5, static_cast<std::int64_t>(row.Inode));
    put.Int(6, static_cast<std::int64_t>(row.Device));
    if (row.Digest) {
      put.Blob(
          7, std::string_view(reinterpret_cast<const char*>(row.Digest->data()),
                              row.Digest->size()));
      put.Text(15, platform::kDigestKind);
    }
    const std::string_view outcome = OutcomeText(row.Result);
    put.Text(8, outcome);
    put.Int(9, row.AtNs != 0 ? row.AtNs : now);
    if (row.CtimeNs != 0) put.Int(10, row.CtimeNs);
    if (row.FailedAs) put.Text(11, causeText(*row.FailedAs));
    if (row.Copied) {
      put.Int(12, static_cast<std::int64_t>(row.Copied->Inode));
      put.Int(13, static_cast<std::int64_t>(row.Copied->Size));
      put.Int(14, row.Copied->MtimeNs);
    }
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
    Error err = run(statements.begin);
    if (!err) err = body();
    if (!err) err = run(statements.commit);
    if (err) {
      (void)run(statements.rollback);  // nothing to undo if nothing was begun
      dirIds.clear();                  // ids made in the undone transaction
    }
    return err;
  };
  const Error err = isSynced ? synced(db, transaction) : transaction();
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
  // As synced() does, around a transaction that spans the caller's pieces.
  Error err = SqlExec(db, "PRAGMA synchronous=FULL");
  if (!err) err = run(statements.begin);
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
    err = id ? run(statements.commit) : id.error();
  }
  if (undone || err) {
    (void)run(statements.rollback);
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
