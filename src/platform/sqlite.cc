/*
 * Wraps SQLite connections and prepared statements so that each is released by its owner's
 * destructor. Failures are turned into errors by reading the connection's last message, so
 * SqlError has to run before another call on that connection replaces it. A statement is prepared
 * by its constructor, checked with Ok, bound, stepped, and read a column at a time while it stands
 * on a row.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

namespace velt::platform {

// With statements still open, close_v2 puts off the real close until the last is finalised.
void SqlClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

base::Result<SqlDb> SqlOpen(const std::string& path,
                            std::chrono::milliseconds busyWait) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  // Owned before rc is looked at: a failed open mostly still yields a handle, which holds the
  // error text and must be closed.
  SqlDb db(raw);
  if (rc != SQLITE_OK) {
    return raw != nullptr
               ? SqlError(raw, "open " + path)
               : base::Error::New("open " + path + ": out of memory");
  }
  sqlite3_busy_timeout(raw, static_cast<int>(busyWait.count()));
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

base::Error SqlError(sqlite3* db, std::string_view what) {
  return base::Error::New(std::string(what) + ": " + sqlite3_errmsg(db));
}

bool SqlDamaged(sqlite3* db) {
  // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_INDEX, 779, gives 11,
  // SQLITE_CORRUPT.
  const int code = sqlite3_errcode(db) & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

base::Error SqlExec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlError(db, sql);
  }
  return {};
}

base::Error SqlCheckpoint(sqlite3* db) {
  if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                nullptr, nullptr) != SQLITE_OK) {
    return SqlError(db, "checkpoint");
  }
  return {};
}

base::Result<std::string> SqlQueryText(sqlite3* db, const char* sql) {
  SqlStatement st(db, sql);
  if (!st.Ok()) return SqlError(db, sql);
  base::Result<bool> row = st.Step();
  if (!row) return SqlError(db, sql);
  // An SQL NULL also comes back as "", the same as no row.
  return *row ? st.TextAt(0) : std::string();
}

SqlStatement::SqlStatement(sqlite3* db, const char* sql) : db(db) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    stmt = nullptr;
  }
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt); }

void SqlStatement::Blob(int i, std::string_view bytes) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so `bytes` need not live until Step.
  sqlite3_bind_blob(stmt, i, bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
}

void SqlStatement::Text(int i, std::string_view text) {
  sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

void SqlStatement::Int(int i, std::int64_t v) {
  sqlite3_bind_int64(stmt, i, v);
}

base::Result<bool> SqlStatement::Step() {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqlError(db, "step");
}

void SqlStatement::Reset() {
  sqlite3_reset(stmt);
  // sqlite3_reset keeps the bound values; without this, a parameter not bound again would carry
  // over its last one.
  sqlite3_clear_bindings(stmt);
}

std::int64_t SqlStatement::IntAt(int i) const {
  return sqlite3_column_int64(stmt, i);
}

std::string SqlStatement::BlobAt(int i) const {
  // Asked for before the size, which then counts the bytes of this form. The pointer is null for
  // an SQL NULL and for an empty blob, so both read as "".
  const void* p = sqlite3_column_blob(stmt, i);
  const int n = sqlite3_column_bytes(stmt, i);
  return p == nullptr ? std::string()
                      : std::string(static_cast<const char*>(p),
                                    static_cast<std::size_t>(n));
}

std::string SqlStatement::TextAt(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt, i);
  // Copies up to the first NUL byte.
  return p == nullptr ? std::string() : reinterpret_cast<const char*>(p);
}

}  // namespace velt::platform
