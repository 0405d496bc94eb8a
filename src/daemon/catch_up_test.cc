#include "daemon/catch_up.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/catch_up_internal.h"
#include "gtest/gtest.h"
#include "platform/content_digest.h"
#include "platform/files.h"
#include "testutil/outcome.h"
#include "testutil/power_cut_vfs.h"
#include "testutil/temp_dir.h"

namespace velt::daemon {
namespace {

using Names = std::set<std::string>;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CatchUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(pdfDir().c_str(), 0755));
    ASSERT_EQ(0, mkdir(jsonDir().c_str(), 0755));
    record = record::DeliveryRecord::Open(dirs.Join("state"));
    ASSERT_NE(nullptr, record);
  }

  std::string pdfDir() const { return dirs.Join("pdf"); }
  std::string jsonDir() const { return dirs.Join("json"); }

  config::Config cfg() const {
    config::Config c;
    c.ApiUrl = "http://127.0.0.1:1";
    c.PdfDir = pdfDir() + "/";
    c.JsonDir = jsonDir();
    return c;
  }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(pdfDir() + "/" + name) << content;
  }

  // Runs a catch-up of the PDF directory, in pieces of `piece` entries,
  // and checks the touched files at once, as the daemon's workers do; the
  // names it sent, those checked first included, and those it checked.
  Names catchUp(std::int64_t presentBefore, CatchUpCounts* counts = nullptr,
                std::size_t piece = kCatchUpPiece, Names* checked = nullptr) {
    Names sent;
    Names read;
    int sentAsTheyAre = 0;
    const auto nameOf = [&](const std::string& path) {
      EXPECT_EQ(pdfDir() + "/", path.substr(0, pdfDir().size() + 1));
      return path.substr(pdfDir().size() + 1);
    };
    const CatchUpSinks sinks{
        .Send =
            [&](const std::string& path) {
              EXPECT_TRUE(sent.insert(nameOf(path)).second) << path;
              ++sentAsTheyAre;
            },
        .Check =
            [&](const std::string& path, record::Row row) {
              EXPECT_TRUE(read.insert(nameOf(path)).second) << path;
              if (SameContent(path, row)) {
                record->Put({row});
              } else {
                sent.insert(nameOf(path));
              }
            }};
    base::Result<CatchUpCounts> got =
        CatchUp(*record, pdfDir(), Routing(cfg()), presentBefore, sinks, piece);
    EXPECT_TRUE(testutil::Succeeded(got));
    if (got && counts != nullptr) *counts = *got;
    if (got) {
      EXPECT_EQ(sentAsTheyAre, got->Sent);
      EXPECT_EQ(static_cast<int>(read.size()), got->Checked);
    }
    if (checked != nullptr) *checked = read;
    return sent;
  }

  // Records `name` as uploaded in the state it is in now, as the daemon
  // does once the upload's answer came.
  void delivered(const std::string& name) {
    const std::string path = pdfDir() + "/" + name;
    base::Result<platform::UniqueFd> fd = platform::OpenForReading(path);
    ASSERT_TRUE(testutil::Succeeded(fd));
    base::Result<platform::FileIdentity> id =
        platform::Identify(fd->Get(), path);
    base::Result<platform::Digest> digest = platform::HashFile(fd->Get(), path);
    ASSERT_TRUE(testutil::Succeeded(id));
    ASSERT_TRUE(testutil::Succeeded(digest));
    record::Row row = record::RowOf(pdfDir(), name, *id);
    row.Digest = *digest;
    record->Put({row});
  }

  Names recorded() {
    Names names;
    EXPECT_TRUE(testutil::Succeeded(record->ForEach(
        pdfDir(), [&](const record::Row& r) { names.insert(r.Name); })));
    return names;
  }

  testutil::TempDir dirs;
  std::unique_ptr<record::DeliveryRecord> record;
};

// A directory seen for the first time: what changed before the cut-off is
// recorded as present, the rest is sent.
TEST_F(CatchUpTest, FirstContactRecordsWhatWasThere) {
  write("old.pdf", "old");
  write("notes.txt", "not a document");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write("new.pdf", "new");
  // The cut-off is the old file's own status change: at it counts as there.
  struct stat st;
  ASSERT_EQ(0, stat((pdfDir() + "/old.pdf").c_str(), &st));
  const std::int64_t cut = st.st_ctim.tv_sec * 1'000'000'000LL +
                           st.st_ctim.tv_nsec;
  CatchUpCounts counts;
  EXPECT_EQ(Names{"new.pdf"}, catchUp(cut, &counts));
  EXPECT_EQ(1, counts.Recorded);
  EXPECT_EQ(Names{"old.pdf"}, recorded());
  // The directory is known now: the next catch-up is no first contact, and
  // new.pdf, still without a row, is sent again until it is delivered.
  EXPECT_EQ(Names{"new.pdf"}, catchUp(nowNs() + 1'000'000'000, &counts));
  EXPECT_EQ(0, counts.Recorded);
}

TEST_F(CatchUpTest, SendsWhatTheRecordDoesNotHoldAsItIs) {
  ASSERT_EQ(Names{}, catchUp(nowNs()));  // first contact, empty
  struct Case {
    const char* name;
    std::function<void()> change;  // after "f.pdf" was delivered
    bool sent;
  };
  const Case kCases[] = {
      {"unchanged", [] {}, false},
      {"touched, same content",
       [this] {
         const std::string path = pdfDir() + "/f.pdf";
         timespec times[2] = {{0, UTIME_NOW}, {12345, 678}};
         ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
       },
       false},
      {"rewritten in place, same size", [this] { write("f.pdf", "FFFF"); },
       true},
      {"rewritten in place, same size and modification time",
       [this] {
         const std::string path = pdfDir() + "/f.pdf";
         struct stat st;
         ASSERT_EQ(0, stat(path.c_str(), &st));
         write("f.pdf", "FFFF");
         timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
       },
       true},
      {"chmod",
       [this] {
         ASSERT_EQ(0, chmod((pdfDir() + "/f.pdf").c_str(), 0600));
       },
       false},
      {"grown", [this] { write("f.pdf", "ffff and more"); }, true},
      {"replaced by another file",
       [this] {
         std::ofstream(pdfDir() + "/.tmp") << "ffff";
         std::filesystem::rename(pdfDir() + "/.tmp", pdfDir() + "/f.pdf");
       },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write("f.pdf", "ffff");
    delivered("f.pdf");
    // Past the file-system clock's tick, so a rewrite shows in the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change();
    EXPECT_EQ(c.sent ? Names{"f.pdf"} : Names{}, catchUp(0));
    // A touch updates the row: the next catch-up has nothing to do.
    EXPECT_EQ(c.sent ? Names{"f.pdf"} : Names{}, catchUp(0));
  }
}

TEST_F(CatchUpTest, OnlyRegularDocumentsCount) {
  ASSERT_EQ(Names{}, catchUp(nowNs()));
  write("a.pdf", "a");
  write("B.PDF", "b");
  write("c.json", "{}");  // the JSON type, in the PDF directory
  write("d.txt", "d");
  ASSERT_EQ(0, symlink((pdfDir() + "/a.pdf").c_str(),
                       (pdfDir() + "/link.pdf").c_str()));
  ASSERT_EQ(0, mkfifo((pdfDir() + "/fifo.pdf").c_str(), 0644));
  ASSERT_EQ(0, mkdir((pdfDir() + "/sub.pdf").c_str(), 0755));
  std::ofstream(pdfDir() + "/sub.pdf/inner.pdf") << "x";
  EXPECT_EQ((Names{"B.PDF", "a.pdf"}), catchUp(0));
}

TEST_F(CatchUpTest, RowsOfFilesThatWentArePruned) {
  ASSERT_EQ(Names{}, catchUp(nowNs()));
  write("a.pdf", "a");
  write("b.pdf", "b");
  write("c.pdf", "c");
  delivered("a.pdf");
  delivered("b.pdf");
  delivered("c.pdf");
  ASSERT_EQ(0, unlink((pdfDir() + "/b.pdf").c_str()));
  ASSERT_EQ(0, unlink((pdfDir() + "/c.pdf").c_str()));
  write("d.pdf", "d");
  EXPECT_EQ(Names{"d.pdf"}, catchUp(0));
  EXPECT_EQ(Names{"a.pdf"}, recorded());
}

// A file recorded as present at a first contact has no digest: touched, it
// is sent, since nothing tells that its content is the same; a chmod alone
// sends nothing.
TEST_F(CatchUpTest, PresentFileTouchedIsSentChmodIsNot) {
  write("old.pdf", "old");
  write("kept.pdf", "kept");
  ASSERT_EQ(Names{}, catchUp(nowNs() + 1'000'000'000));
  const std::string path = pdfDir() + "/old.pdf";
  timespec times[2] = {{0, UTIME_NOW}, {12345, 678}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  ASSERT_EQ(0, chmod((pdfDir() + "/kept.pdf").c_str(), 0600));
  EXPECT_EQ(Names{"old.pdf"}, catchUp(0));
}

// The last status change of the file at `path` (ns since the epoch).
std::int64_t ctimeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
}

// A directory of many pieces is taken as it is taken in one piece, at a
// first contact and once known: each piece is compared with its rows as it
// is read, and the rows of names no piece held are found afterwards.
TEST_F(CatchUpTest, ManyPiecesMakeTheSamePlanAsOne) {
  for (const std::size_t piece : {std::size_t{3}, kCatchUpPiece}) {
    SCOPED_TRACE(piece);
    std::filesystem::remove_all(pdfDir());
    ASSERT_EQ(0, mkdir(pdfDir().c_str(), 0755));
    record.reset();
    std::filesystem::remove_all(dirs.Join("state"));
    record = record::DeliveryRecord::Open(dirs.Join("state"));
    ASSERT_NE(nullptr, record);

    for (int i = 0; i < 7; ++i) write("p" + std::to_string(i) + ".pdf", "p");
    write("notes.txt", "not a document");
    ASSERT_EQ(0, mkdir((pdfDir() + "/sub.pdf").c_str(), 0755));
    const std::int64_t cut = ctimeOf(pdfDir() + "/p6.pdf");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const char* name : {"n7.pdf", "n8.pdf", "n9.pdf"}) write(name, "n");
    CatchUpCounts counts;
    Names checked;
    EXPECT_EQ((Names{"n7.pdf", "n8.pdf", "n9.pdf"}),
              catchUp(cut, &counts, piece, &checked));
    EXPECT_EQ(7, counts.Recorded);
    EXPECT_EQ(Names{}, checked);
    EXPECT_EQ((Names{"p0.pdf", "p1.pdf", "p2.pdf", "p3.pdf", "p4.pdf", "p5.pdf",
                     "p6.pdf"}),
              recorded());

    // Known now: delivered files, and rows of files that went since.
    for (int i = 0; i < 10; ++i) {
      const std::string name = "f0" + std::to_string(i) + ".pdf";
      write(name, "ffff");
      delivered(name);
    }
    for (const char* name :
         {"g0.pdf", "g1.pdf", "g2.pdf", "g3.pdf", "sub2.pdf"}) {
      write(name, "g");
      delivered(name);
      ASSERT_EQ(0, unlink((pdfDir() + "/" + name).c_str()));
    }
    ASSERT_EQ(0, mkdir((pdfDir() + "/sub2.pdf").c_str(), 0755));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timespec times[2] = {{0, UTIME_NOW}, {12345, 678}};
    ASSERT_EQ(0,
              utimensat(AT_FDCWD, (pdfDir() + "/f03.pdf").c_str(), times, 0));
    write("f04.pdf", "FFFF");
    write("f05.pdf", "ffff and more");
    ASSERT_EQ(0, unlink((pdfDir() + "/f06.pdf").c_str()));
    ASSERT_EQ(0, chmod((pdfDir() + "/p1.pdf").c_str(), 0600));
    for (const char* name : {"m0.pdf", "m1.pdf", "m2.pdf"}) write(name, "m");

    EXPECT_EQ((Names{"f04.pdf", "f05.pdf", "m0.pdf", "m1.pdf", "m2.pdf",
                     "n7.pdf", "n8.pdf", "n9.pdf"}),
              catchUp(0, &counts, piece, &checked));
    EXPECT_EQ((Names{"f03.pdf", "f04.pdf"}), checked);
    EXPECT_EQ(0, counts.Recorded);
    EXPECT_EQ(
        (Names{"f00.pdf", "f01.pdf", "f02.pdf", "f03.pdf", "f04.pdf", "f05.pdf",
               "f07.pdf", "f08.pdf", "f09.pdf", "p0.pdf", "p1.pdf", "p2.pdf",
               "p3.pdf", "p4.pdf", "p5.pdf", "p6.pdf"}),
        recorded());
    // The rows learnt the times of the touched file and of the chmod.
    std::map<std::string, record::Row> rows;
    ASSERT_TRUE(testutil::Succeeded(record->ForEach(
        pdfDir(), [&](const record::Row& r) { rows.emplace(r.Name, r); })));
    EXPECT_EQ(12345'000'000'678LL, rows["f03.pdf"].File.MtimeNs);
    EXPECT_EQ(ctimeOf(pdfDir() + "/f03.pdf"), rows["f03.pdf"].File.CtimeNs);
    EXPECT_EQ(ctimeOf(pdfDir() + "/p1.pdf"), rows["p1.pdf"].File.CtimeNs);
    EXPECT_EQ(record::Outcome::Present, rows["p1.pdf"].Outcome);
  }
}

// A power cut during a first contact, before its mark, takes back its rows
// and leaves the directory unknown: the next catch-up is a first contact
// again. Once marked, a cut takes nothing back.
TEST_F(CatchUpTest, FirstContactCutBeforeItsMarkIsTakenAgain) {
  record.reset();
  testutil::PowerCutVfs vfs;
  record = record::DeliveryRecord::Open(dirs.Join("state"));
  ASSERT_NE(nullptr, record);
  Names present;
  for (int i = 0; i < 6; ++i) {
    present.insert("p" + std::to_string(i) + ".pdf");
    write("p" + std::to_string(i) + ".pdf", "p");
  }
  const std::int64_t cut = ctimeOf(pdfDir() + "/p5.pdf");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write("late.pdf", "late");
  // The power goes while the late file is handed on: before the mark,
  // whichever piece it came in.
  int cuts = 0;
  const CatchUpSinks sinks{.Send =
                               [&](const std::string&) {
                                 if (cuts++ == 0) vfs.Cut();
                               },
                           .Check = [](const std::string& path,
                                       record::Row) { ADD_FAILURE() << path; }};
  ASSERT_TRUE(testutil::Succeeded(
      CatchUp(*record, pdfDir(), Routing(cfg()), cut, sinks, 3)));
  ASSERT_EQ(1, cuts);
  record.reset();

  record = record::DeliveryRecord::Open(dirs.Join("state"));
  ASSERT_NE(nullptr, record);
  base::Result<bool> known = record->Knows(pdfDir());
  ASSERT_TRUE(testutil::Succeeded(known));
  EXPECT_FALSE(*known);
  EXPECT_EQ(Names{}, recorded());

  CatchUpCounts counts;
  EXPECT_EQ(Names{"late.pdf"}, catchUp(cut, &counts, 3));
  EXPECT_EQ(6, counts.Recorded);
  EXPECT_EQ(present, recorded());
  EXPECT_TRUE(*record->Knows(pdfDir()));
  // The mark and the rows before it are on disk: a cut now takes nothing.
  vfs.Cut();
  record.reset();
  record = record::DeliveryRecord::Open(dirs.Join("state"));
  ASSERT_NE(nullptr, record);
  EXPECT_TRUE(*record->Knows(pdfDir()));
  EXPECT_EQ(present, recorded());
  record.reset();  // before the power-cut VFS goes
}

// The rules, on made-up files and rows: nothing is read.
const char kDir[] = "/watched/pdf";
const platform::FileIdentity kNow = {.Device = 1,
                                     .Inode = 2,
                                     .Mode = 0644,
                                     .Size = 3,
                                     .MtimeNs = 400,
                                     .CtimeNs = 500};

platform::DirEntry listedFile(const std::string& name,
                              const platform::FileIdentity& identity = kNow) {
  return {name, true, identity};
}

// The routing of a daemon that watches kDir.
Routing rulesRouting() {
  config::Config c;
  c.ApiUrl = "http://127.0.0.1:1";
  c.PdfDir = kDir;
  c.JsonDir = "/watched/json";
  return Routing(c);
}

// The entry of `name` in `listed`; none when it is not there.
std::optional<platform::DirEntry> entryOf(
    const std::vector<platform::DirEntry>& listed, const std::string& name) {
  for (const platform::DirEntry& e : listed) {
    if (e.Name == name) return e;
  }
  return std::nullopt;
}

// A row of a delivery of `name` as kNow describes it.
record::Row deliveredRow(const std::string& name) {
  record::Row row = record::RowOf(kDir, name, kNow);
  row.Digest = platform::Digest{7};
  return row;
}

// A row's fields, so that rows compare whole.
auto fieldsOf(const record::Row& r) {
  return std::tuple(r.Dir, r.Name, r.File.Size, r.File.MtimeNs, r.File.CtimeNs, r.File.Inode,
                    r.File.Device, r.Digest, r.Outcome, r.AtNs);
}
using Fields = decltype(fieldsOf(record::Row()));

std::vector<Fields> fieldsOf(const std::vector<record::Row>& rows) {
  std::vector<Fields> fields;
  for (const record::Row& r : rows) fields.push_back(fieldsOf(r));
  return fields;
}

// One file, f.pdf, listed as kNow or not, against the row of its delivery
// as each case changes it, or no row.
TEST(CatchUpRulesTest, ComparesAFileWithItsRow) {
  enum class Want { Nothing, Send, Hash, Write, Forget };
  struct Case {
    const char* name;
    bool listed;
    bool recorded;
    std::function<void(record::Row&)> change;
    Want want;
  };
  const auto same = [](record::Row&) {};
  const Case kCases[] = {
      {"no row", true, false, same, Want::Send},
      {"other size", true, true, [](record::Row& r) { r.File.Size = 4; },
       Want::Send},
      {"other inode", true, true, [](record::Row& r) { r.File.Inode = 9; },
       Want::Send},
      {"other device", true, true, [](record::Row& r) { r.File.Device = 9; },
       Want::Send},
      {"same everything", true, true, same, Want::Nothing},
      {"other mtime, digest", true, true,
       [](record::Row& r) { r.File.MtimeNs = 300; }, Want::Hash},
      {"other ctime, digest", true, true,
       [](record::Row& r) { r.File.CtimeNs = 450; }, Want::Hash},
      {"other ctime, no digest", true, true,
       [](record::Row& r) {
         r.File.CtimeNs = 450;
         r.Digest.reset();
       },
       Want::Write},
      {"other mtime, no digest", true, true,
       [](record::Row& r) {
         r.File.MtimeNs = 300;
         r.Digest.reset();
       },
       Want::Send},
      {"ctime unknown, all else equal", true, true,
       [](record::Row& r) { r.File.CtimeNs = 0; }, Want::Write},
      {"ctime unknown, all else equal, no digest", true, true,
       [](record::Row& r) {
         r.File.CtimeNs = 0;
         r.Digest.reset();
       },
       Want::Write},
      {"ctime unknown, other mtime", true, true,
       [](record::Row& r) {
         r.File.CtimeNs = 0;
         r.File.MtimeNs = 300;
       },
       Want::Hash},
      {"not listed", false, true, same, Want::Forget},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::DirEntry> listed;
    if (c.listed) listed.push_back(listedFile("f.pdf"));
    record::Row row = deliveredRow("f.pdf");
    c.change(row);
    RowComparison comparison(listed);
    if (c.recorded) comparison.Take(row);
    const CatchUpPlan plan = comparison.Finish();
    // The row of a name that holds no file to compare is gone.
    std::vector<std::string> gone;
    if (c.recorded &&
        !isCompared(kDir, entryOf(listed, row.Name), rulesRouting())) {
      gone.push_back(row.Name);
    }

    Names sent(plan.ToSend.begin(), plan.ToSend.end());
    std::vector<record::Row> hashed;
    for (const TouchedFile& file : plan.Touched) {
      EXPECT_EQ("f.pdf", file.Name);
      if (file.Row) {
        hashed.push_back(*file.Row);
      } else {
        sent.insert(file.Name);  // unread
      }
    }
    // A row hashed or written takes the file's times and keeps the rest.
    record::Row learnt = row;
    learnt.File.MtimeNs = kNow.MtimeNs;
    learnt.File.CtimeNs = kNow.CtimeNs;
    const std::vector<Fields> kLearnt = {fieldsOf(learnt)};
    EXPECT_EQ(c.want == Want::Send ? Names{"f.pdf"} : Names{}, sent);
    EXPECT_EQ(c.want == Want::Hash ? kLearnt : std::vector<Fields>{},
              fieldsOf(hashed));
    EXPECT_EQ(c.want == Want::Write ? kLearnt : std::vector<Fields>{},
              fieldsOf(plan.ToWrite));
    EXPECT_EQ(c.want == Want::Forget ? std::vector<std::string>{"f.pdf"}
                                     : std::vector<std::string>{},
              gone);
  }
}

// Listed files and rows are walked side by side in name order; what is
// sent unread goes first, in that order, the touched files after it. Rows
// of names not listed are gone.
TEST(CatchUpRulesTest, WalksFilesAndRowsInNameOrder) {
  const std::vector<platform::DirEntry> listed = {
      listedFile("a.pdf"), listedFile("c.pdf"), listedFile("d.pdf"),
      listedFile("e.pdf"), listedFile("g.pdf"), listedFile("h.pdf")};
  record::Row c = deliveredRow("c.pdf");
  c.File.Size = 4;
  record::Row e = deliveredRow("e.pdf");
  e.File.MtimeNs = 300;
  record::Row g = deliveredRow("g.pdf");
  g.File.MtimeNs = 300;
  g.Digest.reset();
  RowComparison comparison(listed);
  std::vector<std::string> gone;
  for (const record::Row& row :
       {deliveredRow("b.pdf"), c, e, deliveredRow("f.pdf"), g,
        deliveredRow("z.pdf")}) {
    comparison.Take(row);
    if (!isCompared(kDir, entryOf(listed, row.Name), rulesRouting())) {
      gone.push_back(row.Name);
    }
  }
  const CatchUpPlan plan = comparison.Finish();
  EXPECT_EQ((std::vector<std::string>{"a.pdf", "c.pdf", "d.pdf", "h.pdf"}),
            plan.ToSend);
  std::vector<std::pair<std::string, bool>> touched;  // name, to hash
  for (const TouchedFile& file : plan.Touched) {
    touched.emplace_back(file.Name, file.Row.has_value());
  }
  EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"e.pdf", true},
                                                       {"g.pdf", false}}),
            touched);
  EXPECT_EQ((std::vector<std::string>{"b.pdf", "f.pdf", "z.pdf"}), gone);
  EXPECT_TRUE(plan.ToWrite.empty());
}

// A row stays for a regular file that the routing accepts; for anything
// else of its name, or nothing, it is gone.
TEST(CatchUpRulesTest, RowsOfNamesThatHoldNoDocumentAreGone) {
  struct Case {
    const char* name;
    std::optional<platform::DirEntry> now;
    bool compared;
  };
  const Case kCases[] = {
      {"a document", listedFile("f.pdf"), true},
      {"in upper case", listedFile("F.PDF"), true},
      {"nothing", std::nullopt, false},
      {"no regular file (a link, a directory)",
       platform::DirEntry{"f.pdf", false, kNow}, false},
      {"another type", listedFile("f.txt"), false},
      {"the other directory's type", listedFile("f.json"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.compared, isCompared(kDir, c.now, rulesRouting()));
  }
}

// At a first contact a file whose status changed at or before the boundary
// is recorded as present, with no digest; a later one is sent.
TEST(CatchUpRulesTest, FirstContactSplitsAtTheBoundary) {
  constexpr std::int64_t kBoundary = 500;
  struct Case {
    const char* name;
    std::int64_t ctimeNs;
    bool present;
  };
  const Case kCases[] = {
      {"before", kBoundary - 1, true},
      {"at", kBoundary, true},
      {"after", kBoundary + 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::FileIdentity identity = kNow;
    identity.CtimeNs = c.ctimeNs;
    const CatchUpPlan plan =
        firstContactPlan(kDir, {listedFile("f.pdf", identity)}, kBoundary);
    record::Row present;
    present.Dir = kDir;
    present.Name = "f.pdf";
    present.File.Size = identity.Size;
    present.File.MtimeNs = identity.MtimeNs;
    present.File.CtimeNs = identity.CtimeNs;
    present.File.Inode = identity.Inode;
    present.File.Device = identity.Device;
    present.Outcome = record::Outcome::Present;
    EXPECT_EQ(c.present ? std::vector<Fields>{fieldsOf(present)}
                        : std::vector<Fields>{},
              fieldsOf(plan.ToWrite));
    EXPECT_EQ(c.present ? std::vector<std::string>{}
                        : std::vector<std::string>{"f.pdf"},
              plan.ToSend);
    EXPECT_TRUE(plan.Touched.empty());
  }
}

}  // namespace
}  // namespace velt::daemon
