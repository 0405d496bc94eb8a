#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testutil/file_contents.h"
#include "testutil/temp_dir.h"

namespace velt::platform {
namespace {

// Threads writing lines far over PIPE_BUF to a standard output that is a pipe
// take turns: every line arrives whole. Without the turns the pipe splits
// such writes whenever it is full, and the lines interleave.
TEST(WriteStdoutTest, ThreadsTakeTurnsInAPipe) {
  constexpr int kThreads = 4;
  constexpr int kLines = 64;
  constexpr std::size_t kLineSize = 16 * 1024;  // "\n" included
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // The smallest pipe: each line takes several rounds of filling and reading.
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // The child's standard output is the pipe; only it writes there.
    close(fds[0]);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string line(kLineSize - 1, static_cast<char>('a' + t));
        line += '\n';
        for (int i = 0; i < kLines; ++i) WriteStdout(line);
      });
    }
    for (std::thread& thread : threads) thread.join();
    _exit(0);
  }
  close(fds[1]);

  std::string got;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[65536];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no end of output";
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_EQ(kThreads * kLines * kLineSize, got.size());
  int whole = 0;
  for (std::size_t at = 0; at < got.size(); at += kLineSize) {
    const std::string_view line(got.data() + at, kLineSize);
    const char c = line.front();
    if (line.find_first_not_of(c) == kLineSize - 1 && line.back() == '\n') {
      ++whole;
    }
  }
  EXPECT_EQ(kThreads * kLines, whole);
}

// Only the regular files named as a PendingFile names its temporary file
// go, a live PendingFile's own among them; nothing is followed, neither a
// link of such a name nor a directory.
TEST(RemoveStalePendingFilesTest, RemovesOnlyPendingRegularFiles) {
  enum class Kind { Regular, Link, Directory, Fifo };
  struct Case {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Case kCases[] = {
      {".scan.pdf.tmp-k3x9q2", Kind::Regular, true},
      {".a.tmp-abcdef.tmp-000000", Kind::Regular, true},
      {".a.tmp-zzzzzz", Kind::Regular, true},  // a one-character name
      {".a.pdf.tmp-abc12", Kind::Regular, false},
      {".a.pdf.tmp-abc1234", Kind::Regular, false},
      {".a.pdf.tmp-ABCDEF", Kind::Regular, false},
      {".a.pdf.tmp-abc_ef", Kind::Regular, false},
      {"a.pdf.tmp-abcdef", Kind::Regular, false},
      {".a.pdf.tmp-abcdef.pdf", Kind::Regular, false},
      {".a.pdf.tmp_abcdef", Kind::Regular, false},
      {"..tmp-abcdef", Kind::Regular, false},  // no name
      {".tmp-abcdef", Kind::Regular, false},
      {"scan.pdf", Kind::Regular, false},
      {".b.pdf.tmp-link01", Kind::Link, false},
      {".c.pdf.tmp-dir001", Kind::Directory, false},
      {".d.pdf.tmp-fifo01", Kind::Fifo, false},
  };
  testutil::TempDir dir;
  const std::string outside = dir.Join("outside.pdf");
  std::ofstream(outside) << "keep";
  const std::string inside = dir.Join("q");
  ASSERT_EQ(0, mkdir(inside.c_str(), 0755));
  std::vector<std::string> kept;
  int removable = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = inside + "/" + c.name;
    switch (c.kind) {
      case Kind::Regular:
        std::ofstream(path) << "half a copy";
        break;
      case Kind::Link:
        ASSERT_EQ(0, symlink(outside.c_str(), path.c_str()));
        break;
      case Kind::Directory:
        ASSERT_EQ(0, mkdir(path.c_str(), 0755));
        std::ofstream(path + "/.e.pdf.tmp-within") << "keep";
        break;
      case Kind::Fifo:
        ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
        break;
    }
    if (c.removed) {
      ++removable;
    } else {
      kept.push_back(c.name);
    }
  }
  std::sort(kept.begin(), kept.end());
  // A copy under way, as if its writer had been killed.
  base::Result<PendingFile> pending =
      PendingFile::Create(inside, "f.pdf", 0644, FileIdentity{});
  ASSERT_TRUE(pending) << pending.error().Text();
  ASSERT_EQ(std::size(kCases) + 1, testutil::Entries(inside).size());

  const base::Result<int> removed = RemoveStalePendingFiles(inside);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(removable + 1, *removed);
  EXPECT_EQ(kept, testutil::Entries(inside));
  EXPECT_EQ("keep", testutil::ReadAll(outside));
  EXPECT_EQ(std::vector<std::string>{".e.pdf.tmp-within"},
            testutil::Entries(inside + "/.c.pdf.tmp-dir001"));
}

// A directory that is not there holds nothing to remove; one reached
// through a symbolic link, or a file, is refused, and the directory the
// link points to keeps its temporary file.
TEST(RemoveStalePendingFilesTest, Directories) {
  struct Case {
    const char* name;
    // Makes the entry at `path`; `target` is a directory beside it.
    std::function<void(const std::string& path, const std::string& target)>
        arrange;
    const char* error;  // after "open PATH: "; nullptr: 0 removed
  };
  const Case kCases[] = {
      {"missing", [](const std::string&, const std::string&) {}, nullptr},
      {"a symbolic link to a directory",
       [](const std::string& path, const std::string& target) {
         ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
       },
       "a symbolic link, not a directory"},
      {"a file",
       [](const std::string& path, const std::string&) {
         std::ofstream(path) << "x";
       },
       "not a directory"},
  };
  const std::vector<std::string> kStale = {".scan.pdf.tmp-k3x9q2"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.Join("q");
    const std::string target = dir.Join("target");
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    std::ofstream(target + "/" + kStale[0]) << "half";
    c.arrange(path, target);
    const base::Result<int> got = RemoveStalePendingFiles(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(0, *got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ("open " + path + ": " + c.error, got.error().Text());
    }
    EXPECT_EQ(kStale, testutil::Entries(target));
  }
}

// A directory read in pieces hands over each entry once, in pieces no larger
// than asked, as lstat sees it; Stat sees one entry as it is now.
TEST(DirReaderTest, ReadsEveryEntryOnceInPieces) {
  testutil::TempDir dir;
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    want.push_back("f" + std::to_string(i));
    std::ofstream(dir.Join(want.back())) << std::string(i, 'x');
  }
  ASSERT_EQ(0, symlink("f1", dir.Join("link").c_str()));
  ASSERT_EQ(0, mkdir(dir.Join("sub").c_str(), 0755));
  want.push_back("link");
  want.push_back("sub");
  std::sort(want.begin(), want.end());
  base::Result<DirReader> reader = DirReader::Open(dir.Path());
  ASSERT_TRUE(reader) << reader.error().Text();
  std::vector<std::string> got;
  for (int piece = 0; piece < 10; ++piece) {
    base::Result<std::vector<DirEntry>> entries = reader->Next(3);
    ASSERT_TRUE(entries) << entries.error().Text();
    EXPECT_LE(entries->size(), 3u);
    if (entries->empty()) break;
    for (const DirEntry& e : *entries) {
      got.push_back(e.Name);
      EXPECT_EQ(e.Name.starts_with("f"), e.Regular) << e.Name;
      if (e.Regular) {
        EXPECT_EQ(static_cast<std::uint64_t>(e.Name[1] - '0'), e.Identity.Size);
      }
    }
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(want, got);

  std::optional<DirEntry> f3 = reader->Stat("f3");
  ASSERT_TRUE(f3);
  EXPECT_TRUE(f3->Regular);
  EXPECT_EQ(3u, f3->Identity.Size);
  ASSERT_TRUE(reader->Stat("link"));
  EXPECT_FALSE(reader->Stat("link")->Regular);  // the link, not followed
  ASSERT_EQ(0, unlink(dir.Join("f3").c_str()));
  EXPECT_FALSE(reader->Stat("f3"));

  base::Result<DirReader> missing = DirReader::Open(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ("open " + dir.Join("none") + ": no such file or directory",
            missing.error().Text());
}

// The file opened is the one identified: its identity is what a stat of
// the open descriptor says, and the descriptor reads its bytes.
TEST(OpenAndIdentifyTest, IdentifiesTheFileItOpened) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.pdf");
  std::ofstream(path) << "0123456789";
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  base::Result<OpenFile> file = OpenAndIdentify(path);
  ASSERT_TRUE(file) << file.error().Text();
  base::Result<FileIdentity> now = Identify(file->Fd.Get(), path);
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_TRUE(SameFile(*now, file->Identity));
  EXPECT_EQ(now->CtimeNs, file->Identity.CtimeNs);
  EXPECT_EQ(0640u, file->Identity.Mode);
  EXPECT_EQ(10u, file->Identity.Size);
  char buf[16];
  base::Result<std::size_t> n = ReadAt(file->Fd.Get(), path, 0, buf, 16);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ("0123456789", std::string(buf, *n));
}

// A read to where the file should end tells whether it goes on past there,
// and keeps the byte past it out of the buffer.
TEST(ReadAtAndPastTest, Cases) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a");
  std::ofstream(path) << "0123456789";
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  struct Case {
    std::uint64_t offset;
    std::size_t len;
    const char* bytes;
    bool past;
  };
  const Case kCases[] = {
      {0, 10, "0123456789", false}, {0, 9, "012345678", true},
      {4, 6, "456789", false},      {4, 5, "45678", true},
      {10, 0, "", false},           {9, 0, "", true},
      {0, 12, "0123456789", false}, {12, 3, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
    std::string buf(c.len + 1, '#');
    base::Result<EndRead> read =
        ReadAtAndPast(fd.Get(), path, c.offset, buf.data(), c.len);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(c.past, read->Past);
    EXPECT_EQ(c.bytes, buf.substr(0, read->Bytes));
    EXPECT_EQ('#', buf[read->Bytes]);
  }
}

}  // namespace
}  // namespace velt::platform

namespace velt::platform {
namespace {

// Whether a file is still the one a row describes: each field that tells,
// and a status change of 0, unknown, that does not.
TEST(SameFileTest, Cases) {
  const FileIdentity then{.Device = 1, .Inode = 2, .Mode = 0644, .Size = 3,
                          .MtimeNs = 4, .CtimeNs = 5};
  struct Case {
    const char* what;
    std::function<void(FileIdentity&)> change;
    bool same;
  };
  const Case kCases[] = {
      {"the same", [](FileIdentity&) {}, true},
      {"other permission bits", [](FileIdentity& f) { f.Mode = 0600; }, true},
      {"another device", [](FileIdentity& f) { f.Device = 9; }, false},
      {"another inode", [](FileIdentity& f) { f.Inode = 9; }, false},
      {"another size", [](FileIdentity& f) { f.Size = 9; }, false},
      {"modified", [](FileIdentity& f) { f.MtimeNs = 9; }, false},
      {"its status changed", [](FileIdentity& f) { f.CtimeNs = 9; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FileIdentity now = then;
    c.change(now);
    EXPECT_EQ(c.same, SameFile(now, then));
  }
  FileIdentity unknown = then;
  unknown.CtimeNs = 0;  // a row of an older record
  FileIdentity now = then;
  now.CtimeNs = 9;
  EXPECT_TRUE(SameFile(now, unknown));
  EXPECT_FALSE(SameFile(unknown, then));
}

}  // namespace
}  // namespace velt::platform
