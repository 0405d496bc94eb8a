#include "testutil/power_cut_vfs.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "platform/sqlite.h"
#include "testutil/file_contents.h"
#include "testutil/temp_dir.h"

namespace velt::testutil {
namespace {

platform::SqlDb openDb(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  platform::SqlDb db(raw);
  EXPECT_EQ(SQLITE_OK, rc) << sqlite3_errstr(rc);
  return db;
}

// "" when `sql` ran, else SQLite's complaint.
std::string run(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  std::string complaint;
  if (rc != SQLITE_OK) complaint = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return complaint;
}

// The rows in table t; -1 when there is no table t, -2 when the database
// cannot be read.
int rowsOf(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    return std::string_view(sqlite3_errmsg(db)).starts_with("no such table")
               ? -1
               : -2;
  }
  const int rows =
      sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -2;
  sqlite3_finalize(stmt);
  return rows;
}

TEST(PowerCutVfsTest, TakesBackWhatWasNotSynced) {
  struct Case {
    const char* sql;
    int rowsWritten;
    int wantRows;  // after the cut
  };
  const Case kCases[] = {
      // The journal mode's change syncs the database; a WAL commit under
      // NORMAL syncs nothing, so the table goes with its row.
      {"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
       "CREATE TABLE t(x); INSERT INTO t VALUES (1)",
       1, -1},
      {"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
       "CREATE TABLE t(x); PRAGMA synchronous=FULL; INSERT INTO t VALUES (1)",
       1, 1},
      {"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
       "CREATE TABLE t(x); INSERT INTO t VALUES (1);"
       "PRAGMA wal_checkpoint(PASSIVE)",
       1, 1},
      // The WAL starts again from its head, over frames already synced.
      {"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
       "CREATE TABLE t(x); INSERT INTO t VALUES (1);"
       "PRAGMA wal_checkpoint(PASSIVE); INSERT INTO t VALUES (2)",
       2, 1},
      // Pages of the database overwritten in place twice, never synced.
      {"PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
       "CREATE TABLE t(x); INSERT INTO t VALUES (1); PRAGMA synchronous=OFF;"
       "INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)",
       3, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    TempDir dir;
    PowerCutVfs vfs;
    const std::string path = dir.Join("record.db");
    platform::SqlDb db = openDb(path);
    ASSERT_EQ("", run(db.get(), c.sql));
    ASSERT_EQ(c.rowsWritten, rowsOf(db.get()));
    vfs.Cut();
    db.reset();
    db = openDb(path);
    EXPECT_EQ(c.wantRows, rowsOf(db.get()));
  }
}

TEST(PowerCutVfsTest, CloseAfterCutLeavesDiskAlone) {
  TempDir dir;
  PowerCutVfs vfs;
  const std::string path = dir.Join("record.db");
  platform::SqlDb db = openDb(path);
  ASSERT_EQ("", run(db.get(),
                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                    "CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  EXPECT_GT(vfs.Syncs(), 0);
  EXPECT_GT(vfs.BytesWritten(), 0u);
  vfs.Cut();
  EXPECT_TRUE(vfs.Dead());
  const int syncs = vfs.Syncs();
  const std::uint64_t written = vfs.BytesWritten();
  const std::string dbBytes = ReadAll(path);
  const std::string walBytes = ReadAll(path + "-wal");
  ASSERT_FALSE(walBytes.empty());

  // Alive, the close would copy the WAL into the database and delete it.
  db.reset();
  EXPECT_FALSE(vfs.Dead());
  // Compared whole, not printed: a page of bytes tells nothing.
  EXPECT_TRUE(dbBytes == ReadAll(path)) << "the database changed";
  EXPECT_TRUE(walBytes == ReadAll(path + "-wal")) << "the WAL changed";
  EXPECT_EQ(syncs, vfs.Syncs());
  EXPECT_EQ(written, vfs.BytesWritten());
  db = openDb(path);
  EXPECT_EQ(1, rowsOf(db.get()));
}

TEST(PowerCutVfsTest, TracksConnectionsOpenedAfterCut) {
  struct Round {
    const char* sql;
    int wantRows;
  };
  const Round kRounds[] = {
      {"PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
       "CREATE TABLE t(x); INSERT INTO t VALUES (1)",
       1},
      {"PRAGMA synchronous=NORMAL; INSERT INTO t VALUES (2)", 1},
      {"PRAGMA synchronous=FULL; INSERT INTO t VALUES (3)", 2},
      {"PRAGMA synchronous=NORMAL; INSERT INTO t VALUES (4);"
       "PRAGMA wal_checkpoint(PASSIVE)",
       3},
  };
  TempDir dir;
  PowerCutVfs vfs;
  const std::string path = dir.Join("record.db");
  // Each round writes through the connection opened after the last cut.
  platform::SqlDb db = openDb(path);
  for (const Round& r : kRounds) {
    SCOPED_TRACE(r.sql);
    ASSERT_EQ("", run(db.get(), r.sql));
    vfs.Cut();
    db.reset();
    db = openDb(path);
    EXPECT_EQ(r.wantRows, rowsOf(db.get()));
  }
}

}  // namespace
}  // namespace velt::testutil
