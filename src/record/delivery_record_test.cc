#include "record/delivery_record.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <thread>

#include "gtest/gtest.h"
#include "testutil/log_capture.h"
#include "testutil/outcome.h"
#include "testutil/power_cut_vfs.h"
#include "testutil/temp_dir.h"

namespace velt::record {

class DeliveryRecordTest : public ::testing::Test {
 protected:
  // Only a path: the fixture does not create the directory, which leaves Open to make it, or a
  // test to put something else there first.
  std::string stateDir() const { return dir.Join("state"); }
  std::string dbPath() const { return stateDir() + "/state.db"; }

  static Row row(const std::string& dir, const std::string& name,
                 std::uint64_t size, Outcome outcome = Outcome::Uploaded) {
    Row r;
    r.Dir = dir;
    r.Name = name;
    r.File.Size = size;
    r.File.MtimeNs = 1'700'000'000'123'456'789 + static_cast<std::int64_t>(size);
    r.File.CtimeNs = r.File.MtimeNs + 5;
    r.File.Inode = 1u << 31 | size;
    r.File.Device = ~std::uint64_t{0} - size;  // past what int64 holds
    r.Digest = platform::Digest{};
    (*r.Digest)[0] = static_cast<unsigned char>(size);
    r.Outcome = outcome;
    return r;
  }

  using Cause = upload::Delivery::Cause;

  // A row of a file whose last attempt failed at `atNs` for `cause`.
  static Row failed(const std::string& dir, const std::string& name,
                    std::uint64_t size, std::int64_t atNs,
                    Cause cause = Cause::Unreachable,
                    Outcome outcome = Outcome::Failed) {
    Row r = row(dir, name, size, outcome);
    r.AtNs = atNs;
    r.FailedAs = cause;
    return r;
  }

  // "dir/name" of each of `rows`.
  static std::vector<std::string> keys(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r.Dir + "/" + r.Name);
    return out;
  }

  // The tables an older daemon made, before it set the record's version.
  static constexpr const char* kVersion1Tables =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE dirs(id INTEGER PRIMARY KEY, path BLOB NOT NULL"
      " UNIQUE, first_seen_ns INTEGER NOT NULL);"
      "CREATE TABLE deliveries(dir_id INTEGER NOT NULL, name BLOB"
      " NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
      " inode INTEGER NOT NULL, device INTEGER NOT NULL, sha256 BLOB,"
      " outcome TEXT NOT NULL, at_ns INTEGER NOT NULL,"
      " PRIMARY KEY(dir_id, name)) WITHOUT ROWID;";
  static constexpr const char* kVersion2Tables =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE dirs(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE,"
      " first_seen_ns INTEGER NOT NULL);"
      "CREATE TABLE deliveries(dir_id INTEGER NOT NULL, name BLOB NOT NULL,"
      " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
      " inode INTEGER NOT NULL, device INTEGER NOT NULL, sha256 BLOB,"
      " outcome TEXT NOT NULL, at_ns INTEGER NOT NULL, ctime_ns INTEGER,"
      " PRIMARY KEY(dir_id, name)) WITHOUT ROWID;"
      "CREATE TABLE recovery(id INTEGER PRIMARY KEY CHECK(id=1),"
      " send_after_ns INTEGER NOT NULL, moved_to BLOB NOT NULL,"
      " error TEXT NOT NULL);";
  static constexpr const char* kVersion3Tables =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE dirs(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE,"
      " first_seen_ns INTEGER NOT NULL);"
      "CREATE TABLE deliveries(dir_id INTEGER NOT NULL, name BLOB NOT NULL,"
      " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
      " inode INTEGER NOT NULL, device INTEGER NOT NULL, sha256 BLOB,"
      " outcome TEXT NOT NULL, at_ns INTEGER NOT NULL, ctime_ns INTEGER,"
      " cause TEXT, copy_inode INTEGER, copy_size INTEGER,"
      " copy_mtime_ns INTEGER,"
      " PRIMARY KEY(dir_id, name)) WITHOUT ROWID;"
      "CREATE INDEX failed ON deliveries(cause, at_ns, dir_id, name)"
      " WHERE cause IS NOT NULL AND outcome IN ('quarantined', 'failed');"
      "CREATE TABLE recovery(id INTEGER PRIMARY KEY CHECK(id=1),"
      " send_after_ns INTEGER NOT NULL, moved_to BLOB NOT NULL,"
      " error TEXT NOT NULL);";
  static constexpr const char* kVersion4Tables =
      "PRAGMA journal_mode=WAL;"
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
      " error TEXT NOT NULL);";

  // Makes the record's file with `sql`, as another daemon would have.
  void makeRecord(const std::string& sql) const {
    std::filesystem::create_directories(stateDir());
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dbPath().c_str(), &db));
    EXPECT_EQ(SQLITE_OK,
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr))
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // The first column of the first row of `sql`, read through the record.
  static std::string query(DeliveryRecord& record, const char* sql) {
    base::Result<std::string> text = platform::SqlQueryText(record.db, sql);
    EXPECT_TRUE(testutil::Succeeded(text));
    return text ? *text : "";
  }

  // Each statement the record keeps prepared that reads the rows of a cause
  // reads them through the index of failed rows, never through the whole
  // table; those in the order of failure need no sorting either.
  static void expectIndexed(DeliveryRecord& record) {
    std::vector<std::string> texts;
    for (sqlite3_stmt* st = sqlite3_next_stmt(record.db, nullptr); st;
         st = sqlite3_next_stmt(record.db, st)) {
      const std::string sql = sqlite3_sql(st);
      if (sql.find("cause=?1") != std::string::npos) texts.push_back(sql);
    }
    EXPECT_EQ(4u, texts.size());
    for (const std::string& sql : texts) {
      sqlite3_stmt* explain = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(
                               record.db, ("EXPLAIN QUERY PLAN " + sql).c_str(),
                               -1, &explain, nullptr));
      std::string plan;
      for (int i = 0; i < 20 && sqlite3_step(explain) == SQLITE_ROW; ++i) {
        plan += reinterpret_cast<const char*>(sqlite3_column_text(explain, 3));
        plan += "\n";
      }
      sqlite3_finalize(explain);
      SCOPED_TRACE(sql + "\n" + plan);
      EXPECT_NE(std::string::npos, plan.find("INDEX failed ("));
      EXPECT_EQ(std::string::npos, plan.find("SCAN"));
      if (sql.find("ORDER BY at_ns") != std::string::npos) {
        EXPECT_EQ(std::string::npos, plan.find("TEMP B-TREE"));
      }
    }
  }

  // Every row of `sql`, read through the record, as the sqlite3 shell
  // prints them: each column's text (NULL as ""), joined by '|'.
  static std::vector<std::string> lines(DeliveryRecord& record,
                                        const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(record.db, sql, -1, &st, nullptr))
        << sqlite3_errmsg(record.db);
    for (int i = 0; i < 1000 && sqlite3_step(st) == SQLITE_ROW; ++i) {
      std::string line;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c > 0) line += '|';
        if (const unsigned char* text = sqlite3_column_text(st, c)) {
          line += reinterpret_cast<const char*>(text);
        }
      }
      out.push_back(std::move(line));
    }
    sqlite3_finalize(st);
    return out;
  }

  // The columns of the view `waiting` and their types in its rows.
  static constexpr const char* kWaitingColumns =
      "SELECT group_concat(name, ',') FROM pragma_table_info('waiting')";
  static constexpr const char* kWaitingTypes =
      "SELECT DISTINCT typeof(path), typeof(cause), typeof(failed_at),"
      " typeof(size) FROM waiting";

  // Copies each row, because ForEach reuses one Row for all its calls. A failed read marks the
  // test as failed but still returns the rows gathered so far.
  static std::vector<Row> rowsOf(DeliveryRecord& record,
                                 const std::string& dir) {
    std::vector<Row> rows;
    EXPECT_TRUE(testutil::Succeeded(
        record.ForEach(dir, [&](const Row& r) { rows.push_back(r); })));
    return rows;
  }

  // The page size in the record's file header.
  int pageSize() const {
    std::ifstream in(dbPath(), std::ios::binary);
    unsigned char header[18] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // SQLite keeps the page size big-endian at bytes 16 and 17 of the file: 4 and 0 make 4 << 8 |
    // 0 = 1024.
    return header[16] << 8 | header[17];
  }

  // A failed ASSERT leaves only this helper; the calling test carries on, marked as failed.
  static void exec(DeliveryRecord& record, const char* sql) {
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(record.db, sql, nullptr, nullptr, nullptr))
        << sqlite3_errmsg(record.db);
  }

  // Cuts the power between two commits; how many delivery rows the record
  // had committed then, synced or not.
  static int cutBetweenCommits(DeliveryRecord& record,
                               testutil::PowerCutVfs& vfs) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(record.db,
                                            "SELECT count(*) FROM deliveries"
                                            " WHERE outcome != 'present'",
                                            -1, &st, nullptr));
    EXPECT_EQ(SQLITE_ROW, sqlite3_step(st));
    const int committed = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    vfs.Cut();
    return committed;
  }

  // Rows waiting after a failed commit are tried with the next one at once.
  static void retryNow(DeliveryRecord& record) { record.retryAt = {}; }

  // Counts records that contain `part`, each once however often it occurs there.
  static int count(const std::vector<std::string>& records,
                   const std::string& part) {
    int n = 0;
    for (const std::string& r : records) n += r.find(part) != std::string::npos;
    return n;
  }

  testutil::TempDir dir;
};

TEST_F(DeliveryRecordTest, RowsAreKeptPrivatelyAndAcrossRuns) {
  {
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    record->Put({row("/in/pdf", "b.pdf", 2)});
    record->Put({row("/in/pdf", "a.pdf", 1)});
    record->Put({row("/in/json", "a.json", 3, Outcome::Quarantined)});
    record->Put({row("/in/pdf", "b.pdf", 4, Outcome::Failed)});  // replaces
  }
  struct stat st;
  ASSERT_EQ(0, stat(stateDir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(dbPath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // Small pages, so that a commit of one row writes little; a WAL switch
  // before the size is set would fix it at 4096.
  EXPECT_EQ(1024, pageSize());

  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  const std::vector<Row> pdf = rowsOf(*record, "/in/pdf");
  ASSERT_EQ(2u, pdf.size());
  const Row want = row("/in/pdf", "b.pdf", 4, Outcome::Failed);
  EXPECT_EQ("a.pdf", pdf[0].Name);
  EXPECT_EQ(want.Name, pdf[1].Name);
  EXPECT_EQ(want.File.Size, pdf[1].File.Size);
  EXPECT_EQ(want.File.MtimeNs, pdf[1].File.MtimeNs);
  EXPECT_EQ(want.File.CtimeNs, pdf[1].File.CtimeNs);
  EXPECT_EQ(want.File.Inode, pdf[1].File.Inode);
  EXPECT_EQ(want.File.Device, pdf[1].File.Device);
  EXPECT_EQ(want.Digest, pdf[1].Digest);
  EXPECT_EQ(Outcome::Failed, pdf[1].Outcome);
  EXPECT_NE(0, pdf[1].AtNs);
  ASSERT_EQ(1u, rowsOf(*record, "/in/json").size());
  EXPECT_EQ(Outcome::Quarantined, rowsOf(*record, "/in/json")[0].Outcome);
  EXPECT_TRUE(rowsOf(*record, "/elsewhere").empty());
}

// Each way a delivery ends is kept under the text the record's files hold
// for it: a mix-up would misread every record already written.
TEST_F(DeliveryRecordTest, DeliveryOutcomesKeepTheirTexts) {
  using Delivered = upload::Delivery::Outcome;
  struct Case {
    Delivered delivered;
    const char* want;
  };
  const Case kCases[] = {{Delivered::Uploaded, "uploaded"},
                         {Delivered::Quarantined, "quarantined"},
                         {Delivered::Failed, "failed"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, OutcomeText(OutcomeOf(c.delivered)));
  }
}

TEST_F(DeliveryRecordTest, ApplyMarksTheDirectoryAndPrunes) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  base::Result<bool> known = record->Knows("/in/pdf");
  ASSERT_TRUE(testutil::Succeeded(known));
  EXPECT_FALSE(*known);
  Row present = row("/in/pdf", "old.pdf", 7, Outcome::Present);
  present.Digest.reset();
  ASSERT_TRUE(testutil::Succeeded(
      record->Apply("/in/pdf", {present, row("/in/pdf", "x.pdf", 1)}, {})));
  EXPECT_TRUE(*record->Knows("/in/pdf"));
  EXPECT_FALSE(*record->Knows("/in/json"));
  ASSERT_TRUE(testutil::Succeeded(record->Apply("/in/pdf", {}, {"x.pdf"})));
  const std::vector<Row> rows = rowsOf(*record, "/in/pdf");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(Outcome::Present, rows[0].Outcome);
  EXPECT_FALSE(rows[0].Digest);
}

// Rows are looked up by name, in the order asked, counted, and their names
// read in pages in byte order; a directory the record does not know holds
// none.
TEST_F(DeliveryRecordTest, RowsAreFoundByName) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  record->Put({row("/d", "b", 2), row("/d", "a", 1), row("/d", "c", 3),
               row("/e", "a", 4)});
  std::vector<std::pair<std::string, std::uint64_t>> found;
  ASSERT_TRUE(testutil::Succeeded(
      record->RowsNamed("/d", {"c", "none", "a"}, [&](const Row& r) {
        EXPECT_EQ("/d", r.Dir);
        EXPECT_EQ(row("/d", r.Name, r.File.Size).Digest, r.Digest);
        found.emplace_back(r.Name, r.File.Size);
      })));
  EXPECT_EQ(
      (std::vector<std::pair<std::string, std::uint64_t>>{{"c", 3}, {"a", 1}}),
      found);
  ASSERT_TRUE(testutil::Succeeded(record->RowsNamed(
      "/unknown", {"a"}, [](const Row& r) { ADD_FAILURE() << r.Name; })));

  EXPECT_EQ(3, *record->CountRows("/d"));
  EXPECT_EQ(0, *record->CountRows("/unknown"));

  struct Case {
    const char* after;  // nullptr: from the first
    std::size_t limit;
    std::vector<std::string> want;
  };
  const Case kCases[] = {{nullptr, 2, {"a", "b"}},
                         {nullptr, 10, {"a", "b", "c"}},
                         {"b", 2, {"c"}},
                         {"a0", 2, {"b", "c"}},
                         {"c", 2, {}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.after ? c.after : "(first)");
    const std::string after = c.after ? c.after : "";
    base::Result<std::vector<std::string>> names =
        record->NamesAfter("/d", c.after ? &after : nullptr, c.limit);
    ASSERT_TRUE(testutil::Succeeded(names));
    EXPECT_EQ(c.want, *names);
  }
}

// A first contact written in pieces lands whole when it is marked, synced,
// or not at all: cut before its mark, or given up, it leaves the directory
// unknown and none of its rows. A write that fails gives it up too, and the
// record serves writes again once it has gone.
TEST_F(DeliveryRecordTest, FirstContactInPiecesLandsWholeOrNotAtAll) {
  const Row p1 = row("/d", "p1", 1, Outcome::Present);
  const Row p2 = row("/d", "p2", 2, Outcome::Present);
  struct Case {
    const char* name;
    bool cut;      // the power goes before the mark
    bool giveUp;   // the FirstContact goes without a mark
    bool failing;  // its writes fail
    bool known;
  };
  const Case kCases[] = {
      {"marked", false, false, false, true},
      {"cut before the mark", true, false, false, false},
      {"given up", false, true, false, false},
      {"a write failed", false, false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir());
    testutil::PowerCutVfs vfs;
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    testutil::LogCapture log;
    {
      FirstContact contact = record->StartFirstContact("/d");
      contact.Write({p1});
      if (c.failing) exec(*record, "PRAGMA query_only=1");
      contact.Write({p2});
      if (c.failing) exec(*record, "PRAGMA query_only=0");
      if (c.cut) vfs.Cut();
      if (!c.giveUp) {
        EXPECT_EQ(c.failing, testutil::Failed(contact.Mark()));
      }
    }
    EXPECT_EQ(c.failing ? 1 : 0,
              count(log.Records(), "Failed to write delivery record"));
    record->Put({row("/e", "a", 1)});
    record.reset();
    record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(c.known, *record->Knows("/d"));
    EXPECT_EQ(c.known ? 2u : 0u, rowsOf(*record, "/d").size());
    EXPECT_EQ(c.cut ? 0u : 1u, rowsOf(*record, "/e").size());
    record.reset();  // before the power-cut VFS goes
  }
}

// Rows put in batches all land; in a batch, a later row of a name replaces
// an earlier one.
TEST_F(DeliveryRecordTest, BatchesLand) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  for (int t = 0; t < 8; ++t) {
    std::vector<Row> batch;
    for (int i = 0; i < 100; ++i) {
      batch.push_back(row("/d", std::to_string(t) + "-" + std::to_string(i),
                          static_cast<std::uint64_t>(i)));
    }
    batch.push_back(row("/d", std::to_string(t) + "-0", 7, Outcome::Failed));
    record->Put(std::move(batch));
  }
  const std::vector<Row> rows = rowsOf(*record, "/d");
  ASSERT_EQ(800u, rows.size());
  EXPECT_EQ("0-0", rows[0].Name);
  EXPECT_EQ(Outcome::Failed, rows[0].Outcome);
}

// A file that is no record of ours is moved aside, and a new, empty record
// takes its place that holds, until the daemon ends it, where the damaged
// one went and the window its first contacts send: a day before the
// damaged file's last change.
TEST_F(DeliveryRecordTest, DamagedRecordIsMovedAside) {
  // A record with rows and its WAL folded into the file, as a stop leaves it.
  const auto filled = [this] {
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    for (int i = 0; i < 300; ++i) {
      record->Put({row("/d", std::string(40, 'n') + std::to_string(i), 1)});
    }
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
  };
  const Case kCases[] = {
      {"garbage",
       [](const std::string& path) {
         std::ofstream(path) << std::string(5000, 'g');
       }},
      {"truncated",
       [&](const std::string& path) {
         filled();
         struct stat st;
         ASSERT_EQ(0, stat(path.c_str(), &st));
         ASSERT_GT(st.st_size, 8192);
         ASSERT_EQ(0, truncate(path.c_str(), st.st_size / 2));
       }},
      {"pages after the first overwritten",
       [&](const std::string& path) {
         filled();
         struct stat st;
         ASSERT_EQ(0, stat(path.c_str(), &st));
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(pageSize());
         f << std::string(static_cast<std::size_t>(st.st_size) - 1024, 'x');
       }},
      {"a record of a newer version",
       [](const std::string& path) {
         sqlite3* db = nullptr;
         ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
         sqlite3_exec(db,
                      "CREATE TABLE deliveries(x); PRAGMA"
                      " application_id=1447382100; PRAGMA user_version=6;",
                      nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"foreign database",
       [](const std::string& path) {
         sqlite3* db = nullptr;
         ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
         sqlite3_exec(db, "CREATE TABLE photos(id INTEGER)", nullptr, nullptr,
                      nullptr);
         sqlite3_close(db);
       }},
      // Never left by the daemon, which syncs the schema as it makes a
      // record; its WAL, if any, went with it.
      {"truncated to 0 bytes",
       [&](const std::string& path) {
         filled();
         ASSERT_EQ(0, truncate(path.c_str(), 0));
         std::filesystem::remove(path + "-wal");
       }},
  };
  // The damaged file's last change, set well apart from the clock.
  const std::int64_t changedNs = 1'600'000'000'000'000'000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir());
    std::filesystem::create_directory(stateDir());
    c.spoil(dbPath());
    const timespec changed[2] = {{0, UTIME_OMIT},
                                 {changedNs / 1'000'000'000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, dbPath().c_str(), changed, 0));
    testutil::LogCapture log;
    {
      std::unique_ptr<DeliveryRecord> record =
          DeliveryRecord::Open(stateDir());
      ASSERT_NE(nullptr, record);
      EXPECT_TRUE(log.Records().empty());  // the daemon says it, later
      ASSERT_TRUE(record->PendingRecovery());
      const Recovery& recovery = *record->PendingRecovery();
      EXPECT_EQ(changedNs - DeliveryRecord::kRecoveryWindowNs,
                recovery.SendAfterNs);
      EXPECT_EQ(0u, recovery.MovedTo.find(dbPath() + ".damaged-"))
          << recovery.MovedTo;
      EXPECT_TRUE(std::filesystem::exists(recovery.MovedTo));
      EXPECT_FALSE(recovery.Error.empty());
      EXPECT_FALSE(*record->Knows("/d"));
      record->Put({row("/d", "a.pdf", 1)});
      EXPECT_EQ(1u, rowsOf(*record, "/d").size());
    }
    // Kept across runs until it is ended.
    std::unique_ptr<DeliveryRecord> again = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, again);
    ASSERT_TRUE(again->PendingRecovery());
    again->EndRecovery();
    EXPECT_FALSE(again->PendingRecovery());
    again.reset();
    EXPECT_FALSE(DeliveryRecord::Open(stateDir())->PendingRecovery());
  }
}

// A record of the first version gains the status change (unknown for its
// rows) and keeps everything else.
TEST_F(DeliveryRecordTest, OlderRecordIsBroughtUpToDate) {
  makeRecord(std::string(kVersion1Tables) +
             "INSERT INTO dirs VALUES(1, CAST('/d' AS BLOB), 5);"
             "INSERT INTO deliveries VALUES(1, CAST('a.pdf' AS BLOB), 3, 7,"
             " 8, 9, NULL, 'uploaded', 10);"
             "PRAGMA application_id=1447382100; PRAGMA user_version=1;");
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  EXPECT_FALSE(record->PendingRecovery());
  EXPECT_TRUE(*record->Knows("/d"));
  std::vector<Row> rows = rowsOf(*record, "/d");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(3u, rows[0].File.Size);
  EXPECT_EQ(7, rows[0].File.MtimeNs);
  EXPECT_EQ(0, rows[0].File.CtimeNs);
  EXPECT_EQ(Outcome::Uploaded, rows[0].Outcome);
  Row next = row("/d", "a.pdf", 4);
  record->Put({next});
  EXPECT_EQ(next.File.CtimeNs, rowsOf(*record, "/d")[0].File.CtimeNs);
}

// Why a failed file failed and the copy it left come back as written,
// through Put and through Apply (the catch-up writes back rows it read);
// rows without them read none, and the file keeps NULL for them.
TEST_F(DeliveryRecordTest, CauseAndCopyRoundTrip) {
  Row refused =
      failed("/d", "a.pdf", 1, 10, Cause::Refused, Outcome::Quarantined);
  refused.Copied = upload::Delivery::Copy{~std::uint64_t{0} - 3, 1ull << 40,
                                          1'700'000'000'000'000'001};
  const std::vector<Row> written = {
      refused, failed("/d", "b.pdf", 2, 20),
      failed("/d", "c.pdf", 3, 30, Cause::Unreadable), row("/d", "d.pdf", 4)};
  const auto expectWritten = [&](const std::vector<Row>& rows) {
    ASSERT_EQ(written.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(written[i].Name);
      EXPECT_EQ(written[i].Name, rows[i].Name);
      EXPECT_EQ(written[i].Outcome, rows[i].Outcome);
      EXPECT_EQ(written[i].FailedAs, rows[i].FailedAs);
      if (written[i].AtNs != 0) {
        EXPECT_EQ(written[i].AtNs, rows[i].AtNs);
      }
      ASSERT_EQ(written[i].Copied.has_value(), rows[i].Copied.has_value());
      if (!rows[i].Copied) continue;
      EXPECT_EQ(written[i].Copied->Inode, rows[i].Copied->Inode);
      EXPECT_EQ(written[i].Copied->Size, rows[i].Copied->Size);
      EXPECT_EQ(written[i].Copied->MtimeNs, rows[i].Copied->MtimeNs);
    }
  };
  {
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    record->Put(written);
    expectWritten(rowsOf(*record, "/d"));
    EXPECT_EQ("refused,unreachable,unreadable,-",
              query(*record,
                    "SELECT group_concat(ifnull(cause, '-'), ',') FROM"
                    " (SELECT cause FROM deliveries ORDER BY name)"));
    EXPECT_EQ("3", query(*record,
                         "SELECT count(*) FROM deliveries WHERE copy_inode IS"
                         " NULL AND copy_size IS NULL AND copy_mtime_ns IS"
                         " NULL"));
    exec(*record, "DELETE FROM deliveries");
    ASSERT_TRUE(testutil::Succeeded(record->Apply("/d", written, {})));
  }
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  expectWritten(rowsOf(*record, "/d"));
}

// A record of an older version did not say why a file failed: its failed
// and quarantined files count as ones the API could not take, to be
// offered again once, with no copy known; the others have no cause.
TEST_F(DeliveryRecordTest, OlderRecordsCountTheirFailedFilesAsUnreachable) {
  struct Case {
    const char* name;
    const char* tables;
    const char* version;
  };
  const Case kCases[] = {{"version 1", kVersion1Tables, "1"},
                         {"version 2", kVersion2Tables, "2"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir());
    makeRecord(std::string(c.tables) +
               "INSERT INTO dirs VALUES(1, CAST('/d' AS BLOB), 5);"
               "INSERT INTO deliveries(dir_id, name, size, mtime_ns, inode,"
               " device, sha256, outcome, at_ns) VALUES"
               " (1, CAST('a' AS BLOB), 1, 7, 8, 9, NULL, 'uploaded', 10),"
               " (1, CAST('b' AS BLOB), 2, 7, 8, 9, NULL, 'quarantined', 20),"
               " (1, CAST('c' AS BLOB), 3, 7, 8, 9, NULL, 'failed', 30),"
               " (1, CAST('d' AS BLOB), 4, 7, 8, 9, NULL, 'present', 40);"
               "PRAGMA application_id=1447382100; PRAGMA user_version=" +
               c.version + ";");
    testutil::LogCapture log;
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    EXPECT_TRUE(log.Records().empty());
    EXPECT_FALSE(record->PendingRecovery());
    EXPECT_EQ("5", query(*record, "PRAGMA user_version"));
    const std::vector<Row> rows = rowsOf(*record, "/d");
    ASSERT_EQ(4u, rows.size());
    const std::optional<Cause> want[] = {std::nullopt, Cause::Unreachable,
                                         Cause::Unreachable, std::nullopt};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].Name);
      EXPECT_EQ(want[i], rows[i].FailedAs);
      EXPECT_FALSE(rows[i].Copied);
    }
    EXPECT_EQ(2, *record->CountFailed(Cause::Unreachable));
    base::Result<std::vector<Row>> page =
        record->FailedPage(Cause::Unreachable, 100, nullptr, 10);
    ASSERT_TRUE(testutil::Succeeded(page));
    EXPECT_EQ((std::vector<std::string>{"/d/b", "/d/c"}), keys(*page));
    expectIndexed(*record);
  }
}

// A record of version 3 kept SHA-256 digests, which the daemon's cannot be
// compared with: its rows read as having no digest (a file of theirs whose
// times alone changed is sent once more) and keep everything else; rows
// written after keep theirs, with its kind.
TEST_F(DeliveryRecordTest, DigestsOfAnOlderRecordReadAsNone) {
  makeRecord(std::string(kVersion3Tables) +
             "INSERT INTO dirs VALUES(1, CAST('/d' AS BLOB), 5);"
             "INSERT INTO deliveries VALUES"
             " (1, CAST('a' AS BLOB), 1, 7, 8, 9, zeroblob(32), 'uploaded',"
             " 10, 11, NULL, NULL, NULL, NULL),"
             " (1, CAST('b' AS BLOB), 2, 7, 8, 9, zeroblob(32), 'quarantined',"
             " 20, 21, 'refused', 30, 2, 31),"
             " (1, CAST('c' AS BLOB), 3, 7, 8, 9, NULL, 'present',"
             " 30, 31, NULL, NULL, NULL, NULL);"
             "PRAGMA application_id=1447382100; PRAGMA user_version=3;");
  {
    testutil::LogCapture log;
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    EXPECT_TRUE(log.Records().empty());
    EXPECT_FALSE(record->PendingRecovery());
    EXPECT_EQ("5", query(*record, "PRAGMA user_version"));
    const std::vector<Row> rows = rowsOf(*record, "/d");
    ASSERT_EQ(3u, rows.size());
    for (const Row& r : rows) {
      SCOPED_TRACE(r.Name);
      EXPECT_FALSE(r.Digest);
      EXPECT_EQ(7, r.File.MtimeNs);
    }
    EXPECT_EQ(11, rows[0].File.CtimeNs);
    EXPECT_EQ(Outcome::Quarantined, rows[1].Outcome);
    EXPECT_EQ(Cause::Refused, rows[1].FailedAs);
    ASSERT_TRUE(rows[1].Copied);
    EXPECT_EQ(30u, rows[1].Copied->Inode);
    EXPECT_EQ(Outcome::Present, rows[2].Outcome);
    EXPECT_EQ(1, *record->CountFailed(Cause::Refused));
    expectIndexed(*record);
    record->Put({row("/d", "a", 4)});
  }
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  const std::vector<Row> rows = rowsOf(*record, "/d");
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(row("/d", "a", 4).Digest, rows[0].Digest);
  EXPECT_FALSE(rows[1].Digest);
  EXPECT_EQ("xxh3-128,-,-",
            query(*record,
                  "SELECT group_concat(ifnull(digest_kind, '-'), ',') FROM"
                  " (SELECT digest_kind FROM deliveries ORDER BY name)"));
}

// A digest is compared only when its kind is the daemon's and its size
// that of the daemon's digests.
TEST_F(DeliveryRecordTest, DigestsOfAnotherKindReadAsNone) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  struct Case {
    const char* name;
    const char* set;  // what the file then holds in the row; "" as written
    bool digest;
  };
  const Case kCases[] = {
      {"as written", "", true},
      {"no kind", "digest_kind=NULL", false},
      {"another kind", "digest_kind='sha-256'", false},
      {"another size", "digest=zeroblob(32)", false},
  };
  // The row of each case is named after its place in kCases.
  std::vector<Row> written;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    written.push_back(row("/d", std::to_string(i), i + 1));
  }
  record->Put(written);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    if (*kCases[i].set == '\0') continue;
    exec(*record, ("UPDATE deliveries SET " + std::string(kCases[i].set) +
                   " WHERE name=CAST('" + std::to_string(i) + "' AS BLOB)")
                      .c_str());
    EXPECT_EQ("1", query(*record, "SELECT changes()"));
  }
  const std::vector<Row> rows = rowsOf(*record, "/d");
  ASSERT_EQ(std::size(kCases), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(kCases[i].digest ? written[i].Digest : std::nullopt,
              rows[i].Digest);
  }
}

// Pages taken one after another return every waiting row of the cause
// once, in the order of failure, whatever their size: rows that failed at
// the same time in two directories too. Rows of another cause, rows with
// a cause whose outcome is no failure, and rows that failed later than the
// bound are not among them.
TEST_F(DeliveryRecordTest, FailedPagesReturnEveryRowOnceInOrder) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  Row uploaded = row("/a", "u", 1);  // with a cause, by mistake
  uploaded.AtNs = 100;
  uploaded.FailedAs = Cause::Unreachable;
  Row present = row("/b", "p", 1, Outcome::Present);
  present.AtNs = 100;
  present.FailedAs = Cause::Unreachable;
  Row noCause = row("/a", "n", 1, Outcome::Failed);
  noCause.AtNs = 100;
  // "/a" comes first, so its id is the smaller one.
  record->Put(
      {failed("/a", "x2", 1, 100), failed("/b", "x3", 1, 100),
       failed("/a", "y", 1, 200, Cause::Unreachable, Outcome::Quarantined),
       failed("/b", "x1", 1, 100), failed("/a", "late", 1, 300),
       failed("/b", "z", 1, 150), failed("/a", "x1", 1, 100),
       failed("/b", "y", 1, 200), failed("/a", "r", 1, 100, Cause::Refused),
       uploaded, present, noCause});
  const std::vector<std::string> want = {"/a/x1", "/a/x2", "/b/x1", "/b/x3",
                                         "/b/z",  "/a/y",  "/b/y"};
  for (std::size_t limit : {1, 2, 7}) {
    SCOPED_TRACE(limit);
    std::vector<Row> all;
    for (int i = 0; i < 20; ++i) {
      base::Result<std::vector<Row>> page = record->FailedPage(
          Cause::Unreachable, 250, all.empty() ? nullptr : &all.back(), limit);
      ASSERT_TRUE(testutil::Succeeded(page));
      ASSERT_LE(page->size(), limit);
      if (page->empty()) break;
      all.insert(all.end(), page->begin(), page->end());
    }
    EXPECT_EQ(want, keys(all));
  }
  struct Bound {
    std::int64_t atMostNs;
    std::size_t count;
  };
  const Bound kBounds[] = {{99, 0}, {100, 4}, {300, 8}};
  for (const Bound& b : kBounds) {
    SCOPED_TRACE(b.atMostNs);
    base::Result<std::vector<Row>> page =
        record->FailedPage(Cause::Unreachable, b.atMostNs, nullptr, 100);
    ASSERT_TRUE(testutil::Succeeded(page));
    EXPECT_EQ(b.count, page->size());
  }
  EXPECT_EQ((std::vector<std::string>{"/a/r"}),
            keys(*record->FailedPage(Cause::Refused, 250, nullptr, 100)));
  // After a row of a directory the record does not know: its time's rows
  // come again rather than be missed.
  Row unknown = failed("/c", "zzz", 1, 150);
  EXPECT_EQ((std::vector<std::string>{"/b/z", "/a/y"}),
            keys(*record->FailedPage(Cause::Unreachable, 250, &unknown, 2)));
}

TEST_F(DeliveryRecordTest, SmallestFailedTakesTheSmallestFirst) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  Row uploaded = row("/a", "u", 0);  // with a cause, by mistake
  uploaded.AtNs = 10;
  uploaded.FailedAs = Cause::Unreachable;
  record->Put({failed("/a", "s5", 5, 10), failed("/a", "s1", 1, 30),
               failed("/b", "s1", 1, 20), failed("/a", "s3", 3, 10),
               failed("/b", "big", 0, 500),
               failed("/a", "r", 0, 10, Cause::Refused), uploaded});
  struct Case {
    std::size_t limit;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {0, {}},
      {3, {"/b/s1", "/a/s1", "/a/s3"}},
      {10, {"/b/s1", "/a/s1", "/a/s3", "/a/s5"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    base::Result<std::vector<Row>> smallest =
        record->SmallestFailed(Cause::Unreachable, 100, c.limit);
    ASSERT_TRUE(testutil::Succeeded(smallest));
    EXPECT_EQ(c.want, keys(*smallest));
  }
}

TEST_F(DeliveryRecordTest, EarliestFailedAndCountFailed) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  record->Put(
      {failed("/a", "1", 1, 100), failed("/b", "2", 1, 200),
       failed("/a", "3", 1, 200, Cause::Unreachable, Outcome::Quarantined),
       failed("/a", "r", 1, 50, Cause::Refused)});
  struct Case {
    Cause cause;
    std::int64_t afterNs;
    std::optional<std::int64_t> want;
  };
  const Case kCases[] = {
      {Cause::Unreachable, 0, 100},
      {Cause::Unreachable, 100, 200},  // strictly after
      {Cause::Unreachable, 200, std::nullopt},
      {Cause::Refused, 0, 50},
      {Cause::Unreadable, 0, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.afterNs);
    base::Result<std::optional<std::int64_t>> earliest =
        record->EarliestFailed(c.cause, c.afterNs);
    ASSERT_TRUE(testutil::Succeeded(earliest));
    EXPECT_EQ(c.want, *earliest);
  }
  EXPECT_EQ(3, *record->CountFailed(Cause::Unreachable));
  EXPECT_EQ(1, *record->CountFailed(Cause::Refused));
  EXPECT_EQ(0, *record->CountFailed(Cause::Unreadable));
}

// Once scoped to the watched directories, the rows of another directory
// (one watched before the settings changed) neither wait nor count; a
// watched directory the record does not know yet holds none until it does.
TEST_F(DeliveryRecordTest, FailedRowsOfUnwatchedDirectoriesAreLeftOut) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  record->Put({failed("/old", "tiny", 1, 50), failed("/a", "1", 5, 100),
               failed("/b", "2", 6, 200)});
  record->ScopeFailed({"/a", "/new"});
  const auto names = [](const base::Result<std::vector<Row>>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(testutil::Succeeded(rows));
    if (rows) {
      for (const Row& r : *rows) out.push_back(r.Dir + "/" + r.Name);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(Names{"/a/1"},
            names(record->FailedPage(Cause::Unreachable, 1000, nullptr, 10)));
  EXPECT_EQ(Names{"/a/1"},
            names(record->SmallestFailed(Cause::Unreachable, 1000, 10)));
  EXPECT_EQ(std::optional<std::int64_t>(100),
            *record->EarliestFailed(Cause::Unreachable, 0));
  EXPECT_EQ(1, *record->CountFailed(Cause::Unreachable));
  record->Put({failed("/new", "3", 1, 300)});
  EXPECT_EQ((Names{"/a/1", "/new/3"}),
            names(record->FailedPage(Cause::Unreachable, 1000, nullptr, 10)));
  EXPECT_EQ(2, *record->CountFailed(Cause::Unreachable));
}

// A file delivered after all leaves the waiting rows, even when its new row
// carries a cause by mistake.
TEST_F(DeliveryRecordTest, DeliveredFileLeavesTheWaitingRows) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  record->Put({failed("/a", "1", 1, 100), failed("/a", "2", 1, 200),
               failed("/a", "3", 1, 300)});
  Row mistaken = row("/a", "2", 1);
  mistaken.FailedAs = Cause::Unreachable;
  record->Put({row("/a", "1", 1), mistaken});
  EXPECT_EQ(1, *record->CountFailed(Cause::Unreachable));
  EXPECT_EQ(300, **record->EarliestFailed(Cause::Unreachable, 0));
  EXPECT_EQ((std::vector<std::string>{"/a/3"}),
            keys(*record->FailedPage(Cause::Unreachable, 1000, nullptr, 10)));
  EXPECT_EQ((std::vector<std::string>{"/a/3"}),
            keys(*record->SmallestFailed(Cause::Unreachable, 1000, 10)));
}

// The view `waiting` lists what a person asks after: the failed files of
// every cause, as text, in the order of their failures and then of their
// paths (not of the directories' ids); the time in UTC, in whole seconds.
// Uploaded and present files are not among them.
TEST_F(DeliveryRecordTest, WaitingViewListsFailedFilesAsText) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  // 2027-01-04T08:15:02Z, a nanosecond short of the next second.
  constexpr std::int64_t kAt = 1'799'050'502'999'999'999;
  Row uploaded = row("/srv/pdf", "sent.pdf", 3);  // "/srv/pdf" is id 1
  uploaded.AtNs = kAt - 1'000'000'000;
  record->Put({uploaded,
               failed("/srv/pdf", "b.pdf", 56, kAt, Cause::Refused,
                      Outcome::Quarantined),
               failed("/srv/json", "a.json", 5ull << 30, kAt + 61'000'000'000),
               failed("/srv/json", "c.json", 7, kAt, Cause::Unreadable),
               row("/srv/json", "old.json", 4, Outcome::Present)});
  EXPECT_EQ("path,cause,failed_at,size", query(*record, kWaitingColumns));
  EXPECT_EQ((std::vector<std::string>{"text|text|text|integer"}),
            lines(*record, kWaitingTypes));
  EXPECT_EQ((std::vector<std::string>{
                "/srv/json/c.json|unreadable|2027-01-04T08:15:02Z|7",
                "/srv/pdf/b.pdf|refused|2027-01-04T08:15:02Z|56",
                "/srv/json/a.json|unreachable|2027-01-04T08:16:03Z|5368709120",
            }),
            lines(*record, "SELECT * FROM waiting"));
}

// A record of every older version gains the view as a new record has it,
// the same text, and lists its failed files there.
TEST_F(DeliveryRecordTest, OlderRecordsGainTheWaitingView) {
  constexpr const char* kViewSql =
      "SELECT sql FROM sqlite_schema WHERE type='view' AND name='waiting'";
  std::string made;
  {
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    made = query(*record, kViewSql);
    ASSERT_NE("", made);
  }
  struct Case {
    const char* tables;
    const char* version;
    const char* more;   // run after the rows are in
    const char* cause;  // of the quarantined row, after the open
  };
  // Versions 1 and 2 said no cause: their failed files count as
  // unreachable.
  const Case kCases[] = {
      {kVersion1Tables, "1", "", "unreachable"},
      {kVersion2Tables, "2", "", "unreachable"},
      {kVersion3Tables, "3", "UPDATE deliveries SET cause='refused';",
       "refused"},
      {kVersion4Tables, "4", "UPDATE deliveries SET cause='refused';",
       "refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("version ") + c.version);
    std::filesystem::remove_all(stateDir());
    makeRecord(std::string(c.tables) +
               "INSERT INTO dirs VALUES(1, CAST('/d' AS BLOB), 5);"
               "INSERT INTO deliveries(dir_id, name, size, mtime_ns, inode,"
               " device, outcome, at_ns) VALUES"
               " (1, CAST('a' AS BLOB), 1, 7, 8, 9, 'uploaded', 10),"
               " (1, CAST('b' AS BLOB), 2, 7, 8, 9, 'quarantined',"
               " 1799050502000000000);" +
               c.more +
               "PRAGMA application_id=1447382100;"
               " PRAGMA user_version=" +
               c.version + ";");
    testutil::LogCapture log;
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    EXPECT_TRUE(log.Records().empty());
    EXPECT_FALSE(record->PendingRecovery());
    EXPECT_EQ("5", query(*record, "PRAGMA user_version"));
    EXPECT_EQ(made, query(*record, kViewSql));
    EXPECT_EQ("path,cause,failed_at,size", query(*record, kWaitingColumns));
    EXPECT_EQ((std::vector<std::string>{std::string("/d/b|") + c.cause +
                                        "|2027-01-04T08:15:02Z|2"}),
              lines(*record, "SELECT * FROM waiting"));
  }
}

// The table of rows that a new record makes from the row format is the
// one its files of version 5 hold, and the one every older record is
// brought up to: the same columns, in the same order, of the same types.
TEST_F(DeliveryRecordTest, OlderRecordsGainTheTableOfANewOne) {
  constexpr const char* kTableSql =
      "SELECT sql FROM sqlite_schema WHERE type='table' AND name='deliveries'";
  constexpr const char* kColumns =
      "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' ||"
      " pk, ', ') FROM pragma_table_info('deliveries')";
  std::string made;
  {
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(
        "CREATE TABLE deliveries(dir_id INTEGER NOT NULL, name BLOB NOT NULL,"
        " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
        " inode INTEGER NOT NULL, device INTEGER NOT NULL, digest BLOB,"
        " outcome TEXT NOT NULL, at_ns INTEGER NOT NULL, ctime_ns INTEGER,"
        " cause TEXT, copy_inode INTEGER, copy_size INTEGER,"
        " copy_mtime_ns INTEGER, digest_kind TEXT,"
        " PRIMARY KEY(dir_id, name)) WITHOUT ROWID",
        query(*record, kTableSql));
    made = query(*record, kColumns);
  }
  struct Case {
    const char* tables;
    const char* version;
  };
  const Case kCases[] = {{kVersion1Tables, "1"},
                         {kVersion2Tables, "2"},
                         {kVersion3Tables, "3"},
                         {kVersion4Tables, "4"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("version ") + c.version);
    std::filesystem::remove_all(stateDir());
    makeRecord(std::string(c.tables) +
               "PRAGMA application_id=1447382100; PRAGMA user_version=" +
               c.version + ";");
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(made, query(*record, kColumns));
  }
}

// The queries of failed rows go through their index, so that a page costs
// the rows it returns, not the whole record.
TEST_F(DeliveryRecordTest, FailedQueriesUseTheirIndex) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  record->Put({failed("/a", "1", 1, 100), row("/a", "2", 1)});
  expectIndexed(*record);
}

// Writes that fail cost one WARN for the run of failures; the daemon's
// uploads go on. The rows wait in memory and are written with the next
// commit that succeeds.
TEST_F(DeliveryRecordTest, FailedWritesWarnOncePerRunAndRowsWait) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  testutil::LogCapture log;
  exec(*record, "PRAGMA query_only=1");  // as a read-only file system would
  record->Put({row("/d", "a.pdf", 1)});
  record->Put({row("/d", "b.pdf", 2)});
  EXPECT_TRUE(testutil::Failed(record->Apply("/d", {}, {"a.pdf"})));
  EXPECT_EQ(1, count(log.Records(),
                     "\"level\":\"WARN\",\"msg\":\"Failed to "
                     "write delivery record\""));
  exec(*record, "PRAGMA query_only=0");
  retryNow(*record);
  record->Put({row("/d", "c.pdf", 3)});
  std::vector<std::string> names;
  for (const Row& r : rowsOf(*record, "/d")) names.push_back(r.Name);
  EXPECT_EQ((std::vector<std::string>{"a.pdf", "b.pdf", "c.pdf"}), names);
  exec(*record, "PRAGMA query_only=1");
  record->Put({row("/d", "d.pdf", 4)});
  EXPECT_EQ(2, count(log.Records(), "Failed to write delivery record"));
  exec(*record, "PRAGMA query_only=0");
  // A clean stop writes what still waits.
  record.reset();
  record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(4u, rowsOf(*record, "/d").size());
}

// Past the bound, the oldest waiting rows are let go, and the WARN that
// follows the next successful commit counts them.
TEST_F(DeliveryRecordTest, WaitingRowsAreBounded) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  testutil::LogCapture log;
  exec(*record, "PRAGMA query_only=1");
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < DeliveryRecord::kUnwrittenRows + extra; ++i) {
    record->Put({row("/d", "f" + std::to_string(i), i)});
  }
  exec(*record, "PRAGMA query_only=0");
  retryNow(*record);
  record->Put({row("/d", "last", 1)});
  const std::vector<Row> rows = rowsOf(*record, "/d");
  EXPECT_EQ(DeliveryRecord::kUnwrittenRows + 1, rows.size());
  std::set<std::string> names;
  for (const Row& r : rows) names.insert(r.Name);
  EXPECT_FALSE(names.contains("f0"));
  EXPECT_FALSE(names.contains("f4"));
  EXPECT_TRUE(names.contains("f5"));
  EXPECT_EQ(1, count(log.Records(),
                     "\"level\":\"WARN\",\"msg\":\"Delivery record "
                     "dropped rows it could not write\",\"path\":\"" +
                         dbPath() + "\",\"count\":5}"));
}

// A power cut takes back what was not synced. The record itself, a
// directory's mark and a first contact's rows were synced, so the next start
// is never a first contact for a known directory; of the delivery rows it
// costs at most about kCheckpointRows, each a file sent once more.
TEST_F(DeliveryRecordTest, PowerCutNeverUndoesWhatWasReliedOn) {
  const std::vector<Row> present = {row("/d", "p1", 1, Outcome::Present),
                                    row("/d", "p2", 2, Outcome::Present)};
  struct Case {
    const char* name;
    int deliveries;  // rows put after the first contact, before the cut
    int batch;       // rows a turn of the loop commits together
  };
  const Case kCases[] = {
      {"right after the first contact", 0, 1},
      {"after 250 deliveries", 250, 1},
      {"during a burst, 8 rows a commit", 400, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir());
    testutil::PowerCutVfs vfs;
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    ASSERT_TRUE(testutil::Succeeded(record->Apply("/d", present, {})));
    for (int i = 0; i < c.deliveries; i += c.batch) {
      std::vector<Row> batch;
      for (int j = i; j < i + c.batch && j < c.deliveries; ++j) {
        batch.push_back(row("/d", "f" + std::to_string(j), 3));
      }
      record->Put(std::move(batch));
    }
    const int committedAtCut = cutBetweenCommits(*record, vfs);
    record.reset();  // its close changes nothing on disk any more

    testutil::LogCapture log;
    record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    EXPECT_TRUE(log.Records().empty());  // not taken as damaged
    EXPECT_TRUE(*record->Knows("/d"));
    int presentRows = 0;
    int deliveredRows = 0;
    for (const Row& r : rowsOf(*record, "/d")) {
      (r.Outcome == Outcome::Present ? presentRows : deliveredRows) += 1;
    }
    EXPECT_EQ(2, presentRows);
    // A commit of several rows may carry the count past the bound first.
    EXPECT_LE(committedAtCut - deliveredRows,
              DeliveryRecord::kCheckpointRows + c.batch)
        << deliveredRows << " of " << committedAtCut;
    record.reset();
  }
}

// Another process that holds the record's write lock costs a write and a
// WARN after a bounded wait, never a stall.
TEST_F(DeliveryRecordTest, LockHeldElsewhereDoesNotStall) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbPath().c_str(), &other));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  testutil::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  record->Put({row("/d", "a.pdf", 1)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(1, count(log.Records(), "Failed to write delivery record"));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Reads never wait for a writer.
  EXPECT_TRUE(rowsOf(*record, "/d").empty());
}

TEST_F(DeliveryRecordTest, NoPlaceForTheRecordIsOneWarn) {
  // Making the directory fails before any database is opened, so Open gives up with a WARN and
  // moves nothing aside.
  std::ofstream(stateDir()) << "a file where the directory should be";
  testutil::LogCapture log;
  EXPECT_EQ(nullptr, DeliveryRecord::Open(stateDir()));
  const std::vector<std::string> records = log.Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(0u, records[0].find("{\"level\":\"WARN\",\"msg\":\"Failed to open "
                                "delivery record\",\"path\":\"" +
                                dbPath() + "\",\"error\":\"mkdir "))
      << records[0];
}

// Makes the VFS `name` SQLite's default while it lives; the one before is
// the default again after.
class DefaultVfs {
 public:
  explicit DefaultVfs(const char* name) : before(sqlite3_vfs_find(nullptr)) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(name);
    EXPECT_NE(nullptr, vfs) << name;
    if (vfs != nullptr) sqlite3_vfs_register(vfs, 1);
  }
  ~DefaultVfs() { sqlite3_vfs_register(before, 1); }
  DefaultVfs(const DefaultVfs&) = delete;
  DefaultVfs& operator=(const DefaultVfs&) = delete;

 private:
  sqlite3_vfs* const before;
};

// A record that cannot be had now is no damage: Open fails with one WARN
// that says why, and moves nothing aside.
TEST_F(DeliveryRecordTest, RecordThatCannotBeHadNowIsOneWarn) {
  std::string lacking = kVersion4Tables;
  const std::string column = " digest_kind TEXT,";
  lacking.erase(lacking.find(column), column.size());
  struct Case {
    const char* name;
    std::string tables;  // of the file before the open; none when empty
    const char* vfs;     // SQLite's default VFS during the open
    std::string error;   // how the WARN's error ends
  };
  const Case kCases[] = {
      // SQLite keeps the journal mode it had where the WAL's index cannot
      // be shared (this VFS has no shared memory, as some file systems).
      {"WAL refused", "", "unix-dotfile",
       dbPath() + ": WAL cannot be had (the journal mode stays delete)"},
      // A record of this version that lacks a column: the statement that
      // writes rows does not prepare.
      {"a statement that does not prepare",
       lacking + "PRAGMA application_id=1447382100; PRAGMA user_version=5;",
       "unix", "table deliveries has no column named digest_kind"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir());
    if (!c.tables.empty()) makeRecord(c.tables);
    testutil::LogCapture log;
    {
      DefaultVfs vfs(c.vfs);
      EXPECT_EQ(nullptr, DeliveryRecord::Open(stateDir()));
    }
    const std::vector<std::string> records = log.Records();
    ASSERT_EQ(1u, records.size());
    const std::string record = records[0];
    EXPECT_EQ(0u, record.find("{\"level\":\"WARN\",\"msg\":\"Failed to open "
                              "delivery record\",\"path\":\"" +
                              dbPath() + "\",\"error\":\"" + dbPath() + ": "))
        << record;
    const std::string end = c.error + "\"}";
    EXPECT_TRUE(record.ends_with(end)) << record;
    for (const auto& entry : std::filesystem::directory_iterator(stateDir())) {
      EXPECT_EQ(std::string::npos, entry.path().string().find(".damaged-"))
          << entry.path();
    }
    // What the failed open made is no damage to the next one.
    std::unique_ptr<DeliveryRecord> next = DeliveryRecord::Open(stateDir());
    if (c.tables.empty()) {
      ASSERT_NE(nullptr, next);
      EXPECT_FALSE(next->PendingRecovery());
    }
  }
}

}  // namespace velt::record
