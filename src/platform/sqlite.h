#pragma once
// A few helpers over SQLite's C interface with the program's error texts
// ("WHAT: SQLite's own text"): a connection that closes itself, a prepared
// statement, and one-line statements. A connection serves one thread at a
// time; its owner holds the lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velt::platform {

struct SqlClose {
  void operator()(sqlite3* db) const;
};
using SqlDb = std::unique_ptr<sqlite3, SqlClose>;

// Opens the existing database file `path` for reading and writing (a
// symbolic link as its last element is refused); a statement that finds the
// file locked by another connection waits up to `busyWait` for it.
base::Result<SqlDb> SqlOpen(const std::string& path,
                            std::chrono::milliseconds busyWait);

// "WHAT: " and the text of the connection's last failure.
base::Error SqlError(sqlite3* db, std::string_view what);
// Whether the connection's last failure says the file is no database, or a
// damaged one.
bool SqlDamaged(sqlite3* db);
// Runs `sql` (one or more statements) and drops any rows.
base::Error SqlExec(sqlite3* db, const char* sql);
// Copies what the WAL holds into the main file (SQLite's passive
// checkpoint): the WAL is synced before and the main file after, so that
// every commit before it outlasts a power cut.
base::Error SqlCheckpoint(sqlite3* db);
// The first column of the first row of `sql`, as text ("" for no row).
base::Result<std::string> SqlQueryText(sqlite3* db, const char* sql);

// A prepared statement, finalised when it goes. Bind, Step until
// SQLITE_DONE, Reset to run it again.
class SqlStatement {
 public:
  SqlStatement(sqlite3* db, const char* sql);
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  bool Ok() const { return stmt != nullptr; }  // false: it did not prepare
  void Blob(int i, std::string_view bytes);    // parameters count from 1
  void Text(int i, std::string_view text);
  void Int(int i, std::int64_t v);
  // True for a row; false at the end.
  base::Result<bool> Step();
  void Reset();
  std::int64_t IntAt(int i) const;  // columns count from 0
  std::string BlobAt(int i) const;
  std::string TextAt(int i) const;

 private:
  sqlite3* db;
  sqlite3_stmt* stmt = nullptr;
};

}  // namespace velt::platform
