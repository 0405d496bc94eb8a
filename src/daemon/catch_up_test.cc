#include "daemon/catch_up.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

  // Runs a catch-up of the PDF directory; the names it sent.
  Names catchUp(std::int64_t presentBefore, CatchUpCounts* counts = nullptr) {
    Names sent;
    base::Result<CatchUpCounts> got = CatchUp(
        *record, pdfDir(), Routing(cfg()), presentBefore,
        [&](const std::string& path) {
          EXPECT_EQ(pdfDir() + "/", path.substr(0, pdfDir().size() + 1));
          sent.insert(path.substr(pdfDir().size() + 1));
        });
    EXPECT_TRUE(testutil::Succeeded(got));
    if (got && counts != nullptr) *counts = *got;
    if (got) {
      EXPECT_EQ(static_cast<int>(sent.size()), got->Sent);
    }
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

// A row of a delivery of `name` as kNow describes it.
record::Row deliveredRow(const std::string& name) {
  record::Row row = record::RowOf(kDir, name, kNow);
  row.Digest = platform::Digest{7};
  return row;
}

// A row's fields, so that rows compare whole.
auto fieldsOf(const record::Row& r) {
  return std::tuple(r.Dir, r.Name, r.Size, r.MtimeNs, r.CtimeNs, r.Inode,
                    r.Device, r.Digest, r.Result, r.AtNs);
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
      {"other size", true, true, [](record::Row& r) { r.Size = 4; },
       Want::Send},
      {"other inode", true, true, [](record::Row& r) { r.Inode = 9; },
       Want::Send},
      {"other device", true, true, [](record::Row& r) { r.Device = 9; },
       Want::Send},
      {"same everything", true, true, same, Want::Nothing},
      {"other mtime, digest", true, true,
       [](record::Row& r) { r.MtimeNs = 300; }, Want::Hash},
      {"other ctime, digest", true, true,
       [](record::Row& r) { r.CtimeNs = 450; }, Want::Hash},
      {"other ctime, no digest", true, true,
       [](record::Row& r) {
         r.CtimeNs = 450;
         r.Digest.reset();
       },
       Want::Write},
      {"other mtime, no digest", true, true,
       [](record::Row& r) {
         r.MtimeNs = 300;
         r.Digest.reset();
       },
       Want::Send},
      {"ctime unknown, all else equal", true, true,
       [](record::Row& r) { r.CtimeNs = 0; }, Want::Write},
      {"ctime unknown, all else equal, no digest", true, true,
       [](record::Row& r) {
         r.CtimeNs = 0;
         r.Digest.reset();
       },
       Want::Write},
      {"ctime unknown, other mtime", true, true,
       [](record::Row& r) {
         r.CtimeNs = 0;
         r.MtimeNs = 300;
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
    learnt.MtimeNs = kNow.MtimeNs;
    learnt.CtimeNs = kNow.CtimeNs;
    const std::vector<Fields> kLearnt = {fieldsOf(learnt)};
    EXPECT_EQ(c.want == Want::Send ? Names{"f.pdf"} : Names{}, sent);
    EXPECT_EQ(c.want == Want::Hash ? kLearnt : std::vector<Fields>{},
              fieldsOf(hashed));
    EXPECT_EQ(c.want == Want::Write ? kLearnt : std::vector<Fields>{},
              fieldsOf(plan.ToWrite));
    EXPECT_EQ(c.want == Want::Forget ? std::vector<std::string>{"f.pdf"}
                                     : std::vector<std::string>{},
              plan.Gone);
  }
}

// Listed files and rows are walked side by side in name order; what is
// sent unread goes first, in that order, the touched files after it.
TEST(CatchUpRulesTest, WalksFilesAndRowsInNameOrder) {
  const std::vector<platform::DirEntry> listed = {
      listedFile("a"), listedFile("c"), listedFile("d"),
      listedFile("e"), listedFile("g"), listedFile("h")};
  record::Row c = deliveredRow("c");
  c.Size = 4;
  record::Row e = deliveredRow("e");
  e.MtimeNs = 300;
  record::Row g = deliveredRow("g");
  g.MtimeNs = 300;
  g.Digest.reset();
  RowComparison comparison(listed);
  for (const record::Row& row :
       {deliveredRow("b"), c, e, deliveredRow("f"), g, deliveredRow("z")}) {
    comparison.Take(row);
  }
  const CatchUpPlan plan = comparison.Finish();
  EXPECT_EQ((std::vector<std::string>{"a", "c", "d", "h"}), plan.ToSend);
  std::vector<std::pair<std::string, bool>> touched;  // name, to hash
  for (const TouchedFile& file : plan.Touched) {
    touched.emplace_back(file.Name, file.Row.has_value());
  }
  EXPECT_EQ(
      (std::vector<std::pair<std::string, bool>>{{"e", true}, {"g", false}}),
      touched);
  EXPECT_EQ((std::vector<std::string>{"b", "f", "z"}), plan.Gone);
  EXPECT_TRUE(plan.ToWrite.empty());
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
    present.Size = identity.Size;
    present.MtimeNs = identity.MtimeNs;
    present.CtimeNs = identity.CtimeNs;
    present.Inode = identity.Inode;
    present.Device = identity.Device;
    present.Result = record::Outcome::Present;
    EXPECT_EQ(c.present ? std::vector<Fields>{fieldsOf(present)}
                        : std::vector<Fields>{},
              fieldsOf(plan.ToWrite));
    EXPECT_EQ(c.present ? std::vector<std::string>{}
                        : std::vector<std::string>{"f.pdf"},
              plan.ToSend);
    EXPECT_TRUE(plan.Touched.empty());
    EXPECT_TRUE(plan.Gone.empty());
  }
}

}  // namespace
}  // namespace velt::daemon
