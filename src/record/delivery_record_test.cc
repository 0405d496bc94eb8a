/*
 * Exercises the delivery record against real SQLite files in a temporary directory, mostly through
 * its public calls, and checks rows, file modes, log records and returned errors. Shared helpers
 * build rows whose numbers test the limits of storage and read back what was kept. Some tests
 * close and reopen the record or spoil its file between runs; others make writes fail while the
 * record stays open. Log capture starts after the setup steps, so that counts cover only the
 * behaviour under test.
 */
#include "record/delivery_record.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "testutil/log_capture.h"
#include "testutil/outcome.h"
#include "testutil/temp_dir.h"

namespace velt::record {

// DeliveryRecord names this fixture as a friend. Each TEST_F body is a derived class, which does
// not inherit friendship, so a test reaches the private connection through exec.
class DeliveryRecordTest : public ::testing::Test {
 protected:
  // Only a path: the fixture does not create the directory, which leaves Open to make it, or a
  // test to put something else there first.
  std::string stateDir() const { return dir.Join("state"); }
  std::string dbPath() const { return stateDir() + "/state.db"; }

  // Every number follows from `size`, so calling this again with the same arguments gives the
  // expected row to compare a stored one with. AtNs stays 0, which makes the write fill in its own
  // time.
  static Row row(const std::string& dir, const std::string& name,
                 std::uint64_t size, Outcome outcome = Outcome::Uploaded) {
    Row r;
    r.Dir = dir;
    r.Name = name;
    r.Size = size;
    // Too many digits for a double to hold exactly, so a detour through floating point would show.
    r.MtimeNs = 1'700'000'000'123'456'789 + static_cast<std::int64_t>(size);
    // The shift binds before the OR: size 4 gives 2147483652, which does not fit a signed 32-bit
    // integer.
    r.Inode = 1u << 31 | size;
    // Size 4 gives 2^64 - 5, stored as -5 and cast back to the same unsigned value when read.
    r.Device = ~std::uint64_t{0} - size;  // past what int64 holds
    // A digest of full length, since ForEach drops a stored one of any other length; the first
    // byte tells rows apart.
    r.Sha256 = platform::Digest{};
    (*r.Sha256)[0] = static_cast<unsigned char>(size);
    r.Result = outcome;
    return r;
  }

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
    // The inner scope closes the connection, so the checks below see the finished file and the
    // second Open has to read from disk.
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    record->Put(row("/in/pdf", "b.pdf", 2));
    record->Put(row("/in/pdf", "a.pdf", 1));
    record->Put(row("/in/json", "a.json", 3, Outcome::Quarantined));
    record->Put(row("/in/pdf", "b.pdf", 4, Outcome::Failed));  // replaces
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
  EXPECT_EQ(want.Size, pdf[1].Size);
  EXPECT_EQ(want.MtimeNs, pdf[1].MtimeNs);
  EXPECT_EQ(want.Inode, pdf[1].Inode);
  EXPECT_EQ(want.Device, pdf[1].Device);
  EXPECT_EQ(want.Sha256, pdf[1].Sha256);
  EXPECT_EQ(Outcome::Failed, pdf[1].Result);
  // The row was put with AtNs 0, so a value here shows that writeRows set the time.
  EXPECT_NE(0, pdf[1].AtNs);
  ASSERT_EQ(1u, rowsOf(*record, "/in/json").size());
  EXPECT_EQ(Outcome::Quarantined, rowsOf(*record, "/in/json")[0].Result);
  EXPECT_TRUE(rowsOf(*record, "/elsewhere").empty());
}

TEST_F(DeliveryRecordTest, ApplyMarksTheDirectoryAndPrunes) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  base::Result<bool> known = record->Knows("/in/pdf");
  ASSERT_TRUE(testutil::Succeeded(known));
  EXPECT_FALSE(*known);
  Row present = row("/in/pdf", "old.pdf", 7, Outcome::Present);
  present.Sha256.reset();
  ASSERT_TRUE(testutil::Succeeded(
      record->Apply("/in/pdf", {present, row("/in/pdf", "x.pdf", 1)}, {})));
  EXPECT_TRUE(*record->Knows("/in/pdf"));
  EXPECT_FALSE(*record->Knows("/in/json"));
  // Without rows to write, this deletes x.pdf alone and must leave old.pdf in place.
  ASSERT_TRUE(testutil::Succeeded(record->Apply("/in/pdf", {}, {"x.pdf"})));
  const std::vector<Row> rows = rowsOf(*record, "/in/pdf");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(Outcome::Present, rows[0].Result);
  EXPECT_FALSE(rows[0].Sha256);
}

// Rows put from many threads at once all land, committed in batches.
TEST_F(DeliveryRecordTest, ConcurrentPutsAllLand) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&record, t] {
      for (int i = 0; i < 100; ++i) {
        // Thread and index make each name unique, 8 * 100 = 800 in all; a repeated name would
        // replace a row and lower the count.
        record->Put(row("/d", std::to_string(t) + "-" + std::to_string(i),
                        static_cast<std::uint64_t>(i)));
      }
    });
  }
  // A Put may return while another thread still has to commit its row. Only once all have returned
  // is nothing pending, so the read must come after the joins.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(800u, rowsOf(*record, "/d").size());
}

// A file that is no record of ours is moved aside with one ERROR, and a new,
// empty record takes its place.
TEST_F(DeliveryRecordTest, DamagedRecordIsMovedAside) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
  };
  const Case kCases[] = {
      {"garbage",
       [](const std::string& path) {
         // The temporary stream closes at the end of the statement, so all the bytes are in the
         // file before Open looks at it.
         std::ofstream(path) << std::string(5000, 'g');
       }},
      {"truncated",
       [this](const std::string& path) {
         {
           std::unique_ptr<DeliveryRecord> record =
               DeliveryRecord::Open(stateDir());
           ASSERT_NE(nullptr, record);
           // The names alone come to over 12,000 bytes, enough to spread the rows over many
           // 1024-byte pages.
           for (int i = 0; i < 300; ++i) {
             record->Put(
                 row("/d", std::string(40, 'n') + std::to_string(i), 1));
           }
         }  // the last connection folds the WAL into the file
         struct stat st;
         ASSERT_EQ(0, stat(path.c_str(), &st));
         // Half of more than 8192 bytes leaves the first page whole, so the file still starts like
         // a record and the damage lies further on.
         ASSERT_GT(st.st_size, 8192);
         ASSERT_EQ(0, truncate(path.c_str(), st.st_size / 2));
       }},
      {"foreign database",
       [](const std::string& path) {
         // A sound SQLite file with application id 0. Its one table keeps openRecord from taking
         // it for an empty file and writing the schema into it.
         sqlite3* db = nullptr;
         ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
         sqlite3_exec(db, "CREATE TABLE photos(id INTEGER)", nullptr, nullptr,
                      nullptr);
         sqlite3_close(db);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case moved aside, which would otherwise count towards this one.
    std::filesystem::remove_all(stateDir());
    std::filesystem::create_directory(stateDir());
    c.spoil(dbPath());
    // Starts after the spoiling, since the truncated case opens a record of its own.
    testutil::LogCapture log;
    std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
    ASSERT_NE(nullptr, record);
    const std::vector<std::string> records = log.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(0u, records[0].find("{\"level\":\"ERROR\",\"msg\":\"Delivery "
                                  "record is damaged, starting a new one\","
                                  "\"path\":\"" +
                                  dbPath() + "\",\"moved_to\":\"" + dbPath() +
                                  ".damaged-"))
        << records[0];
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(stateDir())) {
      aside += e.path().filename().string().starts_with("state.db.damaged-");
    }
    // At least one, not exactly one: WAL files moved along carry the same prefix, as in
    // state.db.damaged-TIME-wal.
    EXPECT_GE(aside, 1);
    EXPECT_FALSE(*record->Knows("/d"));
    record->Put(row("/d", "a.pdf", 1));
    EXPECT_EQ(1u, rowsOf(*record, "/d").size());
  }
}

// Writes that fail cost one WARN for the run of failures; the daemon's
// uploads go on. The next success ends the run.
TEST_F(DeliveryRecordTest, FailedWritesWarnOncePerRun) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  testutil::LogCapture log;
  exec(*record, "PRAGMA query_only=1");  // as a read-only file system would
  record->Put(row("/d", "a.pdf", 1));
  record->Put(row("/d", "b.pdf", 2));
  // Silent in the log, as the run of failures has already had its WARN, but the error still
  // reaches the caller.
  EXPECT_TRUE(testutil::Failed(record->Apply("/d", {}, {"a.pdf"})));
  EXPECT_EQ(1, count(log.Records(),
                     "\"level\":\"WARN\",\"msg\":\"Failed to "
                     "write delivery record\""));
  exec(*record, "PRAGMA query_only=0");
  // This success clears writeFailing, so the failure of d.pdf below starts a second run and brings
  // the count to 2.
  record->Put(row("/d", "c.pdf", 3));
  exec(*record, "PRAGMA query_only=1");
  record->Put(row("/d", "d.pdf", 4));
  EXPECT_EQ(2, count(log.Records(), "Failed to write delivery record"));
  exec(*record, "PRAGMA query_only=0");
  // Rows of a failed batch are dropped, not kept for the next commit, so c.pdf stands alone.
  ASSERT_EQ(1u, rowsOf(*record, "/d").size());
  EXPECT_EQ("c.pdf", rowsOf(*record, "/d")[0].Name);
}

// Another process that holds the record's write lock costs a write and a
// WARN after a bounded wait, never a stall.
TEST_F(DeliveryRecordTest, LockHeldElsewhereDoesNotStall) {
  std::unique_ptr<DeliveryRecord> record = DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbPath().c_str(), &other));
  // Takes the write lock at once, without writing anything, and holds it until the ROLLBACK.
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  testutil::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  record->Put(row("/d", "a.pdf", 1));
  // Far above the 2-second busy wait, so a slow machine does not fail the test while an endless
  // wait does.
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

}  // namespace velt::record
