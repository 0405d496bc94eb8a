#include "record/record_file.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/path.h"
#include "platform/files.h"
#include "record/row_format.h"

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

// A new record's schema, with the table of rows (DeliveriesTable) between
// its two halves. The index holds the rows of failed files alone, in the
// order they are read back; a query uses it only when its WHERE says what
// the index's says (kWaiting, in delivery_record.cc). The view `waiting` is
// for a person at the device (see delivery_record.h); the daemon never
// reads it.
constexpr const char* kSchemaBeforeRows =
    "BEGIN;"
    "CREATE TABLE dirs(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE,"
    " first_seen_ns INTEGER NOT NULL);";
// The view of the files that wait, for a person at the device: a new
// record's, and the one a record brought up to date from version 4 gets.
constexpr const char* kWaitingView =
    "CREATE VIEW waiting(path, cause, failed_at, size) AS SELECT"
    " CAST(dirs.path AS TEXT) || '/' || CAST(deliveries.name AS TEXT),"
    " cause, strftime('%Y-%m-%dT%H:%M:%SZ', at_ns / 1000000000, 'unixepoch'),"
    " size FROM deliveries JOIN dirs ON dirs.id=deliveries.dir_id"
    " WHERE cause IS NOT NULL AND outcome IN ('quarantined', 'failed')"
    " ORDER BY at_ns, 1;";
constexpr const char* kSchemaAfterRows =
    ";"
    "CREATE INDEX failed ON deliveries(cause, at_ns, dir_id, name)"
    " WHERE cause IS NOT NULL AND outcome IN ('quarantined', 'failed');"
    "CREATE TABLE recovery(id INTEGER PRIMARY KEY CHECK(id=1),"
    " send_after_ns INTEGER NOT NULL, moved_to BLOB NOT NULL,"
    " error TEXT NOT NULL);";
constexpr const char* kSchemaEnd =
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
// From version 4: the view of the files that wait (kWaitingView, a new
// record's text, so that a record brought up to date holds the same view as
// a new one); no row changes.
constexpr const char* kMigrateFrom4Begin = "BEGIN IMMEDIATE;";
constexpr const char* kMigrateFrom4End =
    "PRAGMA user_version=5;"
    "COMMIT;";

// Why an open failed: the file is no record of ours, or the record cannot
// be had now (a lock, the file system).
struct OpenFailure {
  Error Err;
  bool Damaged = false;
};

// Runs `sql` (whole transactions) synced.
Error execSynced(sqlite3* db, const char* sql) {
  return Synced(db, [&] {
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
  // Small pages: a commit writes whole pages into the WAL, and a turn of the
  // loop commits the few rows of the deliveries that ended in it. Set before
  // WAL mode: the switch writes the first page, which fixes the size of
  // every page (no effect on an existing record).
  if (Error err = SqlExec(db.get(), "PRAGMA page_size=1024")) return fail(err);
  base::Result<std::string> mode =
      SqlQueryText(db.get(), "PRAGMA journal_mode=WAL");
  if (!mode) return fail(mode.error());
  // SQLite keeps the mode it had when WAL cannot be had (a file system
  // without the shared memory of its index, say): the record's promises
  // about power cuts hold in WAL mode alone.
  if (*mode != "wal") {
    return OpenFailure{Error::New(
        path + ": WAL cannot be had (the journal mode stays " + *mode + ")")};
  }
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
    const std::string schema = kSchemaBeforeRows + DeliveriesTable() +
                               kSchemaAfterRows + kWaitingView + kSchemaEnd;
    if (Error err = execSynced(db.get(), schema.c_str())) return fail(err);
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
    const std::string migrate =
        std::string(kMigrateFrom4Begin) + kWaitingView + kMigrateFrom4End;
    if (Error err = execSynced(db.get(), migrate.c_str())) return fail(err);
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
  return latest != 0 ? latest : NowNs();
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
  return Synced(db, [&] {
    return st.Step() ? Error() : SqlError(db, "write recovery");
  });
}

// Moves the damaged record at `path` aside, for `damage`, and makes an
// empty file in its place; returns the Recovery that the new record is to
// hold, a window back from its last change `changedNs`.
base::Result<Recovery> startAnew(const std::string& dir,
                                 const std::string& path,
                                 std::int64_t changedNs, const Error& damage) {
  base::Result<std::string> aside = moveAside(path);
  if (!aside) {
    Log(Level::Error, "Delivery record is damaged, starting a new one",
        {{"path", path}, {"moved_to", ""}, {"error", damage.Text()}});
    return aside.error();
  }
  if (Error created = platform::MakePrivateFile(path, 0600)) return created;
  syncNames(dir);
  return Recovery{changedNs - DeliveryRecord::kRecoveryWindowNs, *aside,
                  damage.Text()};
}

}  // namespace

base::Result<RecordFile> OpenRecordFile(const std::string& dir,
                                        const std::string& path) {
  Error err = platform::MakeDirs(dir, 0700);
  if (!err) err = platform::SetMode(dir, 0700);
  // Before the file is made when missing.
  std::error_code ec;
  const bool existed = !err && std::filesystem::exists(path, ec);
  const bool empty = existed && foundEmpty(path);
  if (!err) err = platform::MakePrivateFile(path, 0600);
  if (err) return err;
  syncNames(dir);
  // Before the open, which may write to a file that is no record of ours.
  const std::int64_t changed = lastChangeNs(path);
  std::variant<SqlDb, OpenFailure> opened =
      empty ? OpenFailure{Error::New(path + ": an empty file"), true}
            : openRecord(path);
  std::optional<Recovery> made;
  if (const auto* failure = std::get_if<OpenFailure>(&opened);
      failure != nullptr && failure->Damaged) {
    base::Result<Recovery> started =
        startAnew(dir, path, changed, failure->Err);
    if (!started) return started.error();
    made = std::move(*started);
    opened = openRecord(path);
  }
  if (auto* failure = std::get_if<OpenFailure>(&opened)) {
    // An empty file that this open made would be taken as damage by the
    // next start: it goes, and the next start makes its record anew.
    if (!existed && !made && foundEmpty(path)) {
      (void)platform::RemoveFile(path);
    }
    return failure->Err;
  }
  SqlDb& db = std::get<SqlDb>(opened);
  if (made) {
    if (Error written = writeRecovery(db.get(), *made)) {
      return Error::Wrap(path, written);
    }
  }
  base::Result<std::optional<Recovery>> recovery = readRecovery(db.get());
  if (!recovery) return Error::Wrap(path, recovery.error());
  return RecordFile{std::move(db), std::move(*recovery)};
}

Error Synced(sqlite3* db, const std::function<Error()>& body) {
  Error err = SqlExec(db, "PRAGMA synchronous=FULL");
  if (!err) err = body();
  if (Error normal = SqlExec(db, "PRAGMA synchronous=NORMAL"); !err) {
    err = normal;
  }
  if (!err) err = platform::SqlCheckpoint(db);
  return err;
}

Error DeleteRecovery(sqlite3* db) {
  return execSynced(db, "BEGIN IMMEDIATE; DELETE FROM recovery; COMMIT;");
}

}  // namespace velt::record
