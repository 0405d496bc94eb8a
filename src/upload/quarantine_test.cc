#include "upload/quarantine.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "gtest/gtest.h"
#include "testutil/file_contents.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace velt::upload {
namespace {

// What can be seen of the entry at `path` without following a link: its
// kind, inode, permission bits, size, modification time and, for a regular
// file, its bytes (a FIFO is never opened).
std::string stateOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  std::string state =
      std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
      std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
      "." + std::to_string(st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode)) state += " " + testutil::ReadAll(path);
  return state;
}

std::optional<platform::Digest> digestOf(std::string_view bytes) {
  platform::ContentDigest hash;
  hash.Update(bytes);
  return hash.Final();
}

// `text` with $FILE and $DIR replaced by `file` and `dir`.
std::string fill(std::string text, const std::string& file,
                 const std::string& dir) {
  for (const auto& [mark, value] : {std::pair{std::string("$FILE"), file},
                                    std::pair{std::string("$DIR"), dir}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// The file-creation mask for a scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old(umask(mask)) {}
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;
  ~Umask() { umask(old); }

 private:
  const mode_t old;
};

// A soft limit on the size of the files this process writes, for a scope;
// a write past it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old);
    oldAction = signal(SIGXFSZ, SIG_IGN);
    const rlimit small = {bytes, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldAction);
  }

 private:
  rlimit old{};
  sighandler_t oldAction;
};

// A source file, 1 MiB of it, in a directory of its own; cases build the
// rest around it.
struct Scene {
  testutil::TempDir dir;
  std::string file = dir.Join("scan.pdf");
  std::string content = std::string(1 << 20, 'x');
  Scene() { std::ofstream(file, std::ios::binary) << content; }
};

// A copy refused or cut short: one record says why, the result is empty,
// the source is as it was and the quarantine directory holds nothing new.
struct Refusal {
  const char* name;
  // Makes the scene around `s.file`; returns the quarantine directory.
  std::function<std::string(const Scene& s)> arrange;
  // The record; $FILE and $DIR stand for the source and its directory.
  std::string want;
  rlim_t sizeLimit = 0;  // 0: none
};

class QuarantineTest : public ::testing::Test {
 protected:
  void checkRefusal(const Refusal& c, const Scene& s) {
    SCOPED_TRACE(c.name);
    const std::string quarantine = c.arrange(s);
    const std::vector<std::string> before = testutil::Entries(quarantine);
    const std::string source = stateOf(s.file);
    const std::size_t logged = logs.Records().size();
    std::optional<FileSizeLimit> limit;
    if (c.sizeLimit != 0) limit.emplace(c.sizeLimit);
    const Delivery got = CopyToQuarantine(quarantine, s.file);
    limit.reset();
    const std::vector<std::string> records = logs.Records();
    EXPECT_EQ(
        std::vector<std::string>{fill(c.want, s.file, s.dir.Path())},
        std::vector<std::string>(records.begin() + logged, records.end()));
    EXPECT_EQ(std::nullopt, got.Final);
    EXPECT_FALSE(got.File);
    EXPECT_FALSE(got.Digest);
    EXPECT_FALSE(got.Copied);
    EXPECT_EQ(before, testutil::Entries(quarantine));
    EXPECT_TRUE(source == stateOf(s.file)) << "the source changed";
  }

  testutil::LogCapture logs;
};

std::string copyFailed(const std::string& dest, const std::string& error) {
  return "{\"level\":\"ERROR\",\"msg\":\"Failed to copy file to quarantine\","
         "\"file\":\"$FILE\",\"dest\":\"" +
         dest + "\",\"error\":\"" + error + "\"}";
}

TEST_F(QuarantineTest, Refusals) {
  const auto made = [](const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
  };
  const std::string kCreateFailed =
      "{\"level\":\"ERROR\",\"msg\":\"Failed to create quarantine copy\","
      "\"file\":\"$FILE\",";
  const std::string kOpenFailed =
      "{\"level\":\"ERROR\",\"msg\":\"Failed to open source file for "
      "quarantine copy\",\"file\":\"$FILE\",\"error\":\"open $FILE: ";
  const Refusal kCases[] = {
      {"a symbolic link at the quarantine directory",
       [&](const Scene& s) {
         const std::string link = s.dir.Join("q-link");
         EXPECT_EQ(0, symlink(made(s.dir.Join("q")).c_str(), link.c_str()));
         return link;
       },
       kCreateFailed + "\"dest\":\"$DIR/q-link/scan.pdf\",\"error\":\"open "
                       "$DIR/q-link: a symbolic link, not a directory\"}"},
      {"the source's own directory",
       [](const Scene& s) { return s.dir.Path(); },
       kCreateFailed + "\"dest\":\"$FILE\",\"error\":\"create $FILE: is the "
                       "source file itself\"}"},
      {"the source's own directory, with a slash",
       [](const Scene& s) { return s.dir.Path() + "/"; },
       kCreateFailed + "\"dest\":\"$FILE\",\"error\":\"create $FILE: is the "
                       "source file itself\"}"},
      {"the source itself, hard-linked at the target name",
       [&](const Scene& s) {
         const std::string q = made(s.dir.Join("q"));
         EXPECT_EQ(0, link(s.file.c_str(), (q + "/scan.pdf").c_str()));
         return q;
       },
       kCreateFailed + "\"dest\":\"$DIR/q/scan.pdf\",\"error\":\"create "
                       "$DIR/q/scan.pdf: is the source file itself\"}"},
      {"a file where the directory should be",
       [](const Scene& s) {
         std::ofstream(s.dir.Join("blocker")) << "x";
         return s.dir.Join("blocker/q");
       },
       "{\"level\":\"ERROR\",\"msg\":\"Failed to create quarantine "
       "directory\",\"dir\":\"$DIR/blocker/q\",\"error\":\"mkdir "
       "$DIR/blocker: not a directory\"}"},
      {"the source gone",
       [](const Scene& s) {
         EXPECT_EQ(0, unlink(s.file.c_str()));
         return s.dir.Join("q");
       },
       kOpenFailed + "no such file or directory\"}"},
      {"a FIFO at the source's name",
       [](const Scene& s) {
         EXPECT_EQ(0, unlink(s.file.c_str()));
         EXPECT_EQ(0, mkfifo(s.file.c_str(), 0644));
         return s.dir.Join("q");
       },
       kOpenFailed + "not a regular file\"}"},
      {"a symbolic link at the source's name",
       [](const Scene& s) {
         const std::string target = s.dir.Join("target.pdf");
         EXPECT_EQ(0, rename(s.file.c_str(), target.c_str()));
         EXPECT_EQ(0, symlink(target.c_str(), s.file.c_str()));
         return s.dir.Join("q");
       },
       kOpenFailed + "too many levels of symbolic links\"}"},
      {"a write past the file size limit",
       [](const Scene& s) { return s.dir.Join("q"); },
       copyFailed("$DIR/q/scan.pdf", "write $DIR/q/scan.pdf: file too large"),
       64 * 1024},
  };
  for (const Refusal& c : kCases) {
    Scene s;
    checkRefusal(c, s);
  }
}

// A disk that fills up while the copy is written: the quarantine lies on a
// 64 KiB tmpfs, mounted in a mount namespace of the copying thread's own so
// that nothing else ever sees it. Needs the right to mount (root).
TEST_F(QuarantineTest, FullDiskLeavesNothing) {
  Scene s;
  const std::string tiny = s.dir.Join("tiny");
  ASSERT_EQ(0, mkdir(tiny.c_str(), 0755));
  const Refusal kFull = {
      "a full disk", [&](const Scene&) { return tiny + "/q"; },
      copyFailed("$DIR/tiny/q/scan.pdf",
                 "write $DIR/tiny/q/scan.pdf: no space left on device")};
  std::string unavailable;
  std::thread([&] {
    // A mount namespace of this thread alone, whose mounts stay its own.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=64k") != 0) {
      unavailable = std::strerror(errno);
      return;
    }
    checkRefusal(kFull, s);
  }).join();
  if (!unavailable.empty()) {
    GTEST_SKIP() << "no tmpfs of the test's own: " << unavailable;
  }
}

// A whole copy: its bytes, its digest, the source as it was opened, and
// permission bits never wider than the source's nor than 0644 less the mask;
// whatever stood at its name is replaced, never written through.
TEST_F(QuarantineTest, Copies) {
  struct Case {
    const char* name;
    mode_t sourceMode;
    mode_t mask;
    // Puts something at `dest` (its directory exists) before the copy.
    std::function<void(const Scene& s, const std::string& dest)> before;
    mode_t want;
  };
  const Case kCases[] = {
      {"0644 source", 0644, 022, nullptr, 0644},
      {"0600 source", 0600, 022, nullptr, 0600},
      {"0644 source, mask 027", 0644, 027, nullptr, 0640},
      {"0755 source", 0755, 022, nullptr, 0644},
      {"0640 source, mask 0", 0640, 0, nullptr, 0640},
      {"an older copy of that name", 0644, 022,
       [](const Scene&, const std::string& dest) {
         std::ofstream(dest) << "older";
         EXPECT_EQ(0, chmod(dest.c_str(), 0666));
       },
       0644},
      {"a symbolic link at that name", 0600, 022,
       [](const Scene& s, const std::string& dest) {
         EXPECT_EQ(0, symlink(s.dir.Join("elsewhere").c_str(), dest.c_str()));
       },
       0600},
      {"a symbolic link to the source at that name", 0644, 022,
       [](const Scene& s, const std::string& dest) {
         EXPECT_EQ(0, symlink(s.file.c_str(), dest.c_str()));
       },
       0644},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene s;
    std::ofstream(s.dir.Join("elsewhere")) << "keep";
    ASSERT_EQ(0, chmod(s.file.c_str(), c.sourceMode));
    const Umask mask(c.mask);
    const std::string quarantine = s.dir.Join("q/deep");
    const std::string dest = quarantine + "/scan.pdf";
    if (c.before) {
      std::filesystem::create_directories(quarantine);
      c.before(s, dest);
    }
    struct stat source {};
    ASSERT_EQ(0, stat(s.file.c_str(), &source));
    const std::string sourceState = stateOf(s.file);
    const Delivery got = CopyToQuarantine(quarantine, s.file);
    EXPECT_EQ(
        "{\"level\":\"INFO\",\"msg\":\"Copied failed file to "
        "quarantine\",\"file\":\"" +
            s.file + "\",\"dest\":\"" + dest +
            "\",\"status\":\"failed_quarantined_copy\"}",
        logs.Records().back());
    EXPECT_EQ(Delivery::Outcome::Quarantined, got.Final);
    ASSERT_TRUE(got.File);
    EXPECT_EQ(static_cast<std::uint64_t>(source.st_ino), got.File->Inode);
    EXPECT_EQ(digestOf(s.content), got.Digest);
    EXPECT_EQ(s.content, testutil::ReadAll(dest));
    struct stat copy {};
    ASSERT_EQ(0, lstat(dest.c_str(), &copy));
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    EXPECT_NE(source.st_ino, copy.st_ino);
    ASSERT_TRUE(got.Copied);
    EXPECT_EQ(static_cast<std::uint64_t>(copy.st_ino), got.Copied->Inode);
    EXPECT_EQ(static_cast<std::uint64_t>(copy.st_size), got.Copied->Size);
    EXPECT_EQ(static_cast<std::int64_t>(copy.st_mtim.tv_sec) * 1000000000 +
                  copy.st_mtim.tv_nsec,
              got.Copied->MtimeNs);
    EXPECT_EQ(c.want, copy.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"scan.pdf"},
              testutil::Entries(quarantine));
    EXPECT_TRUE(sourceState == stateOf(s.file)) << "the source changed";
    EXPECT_EQ("keep", testutil::ReadAll(s.dir.Join("elsewhere")));
  }
}

// A copy cut short before its rename (a crash, a power cut) leaves its
// temporary file behind; the next start removes it, and only it.
TEST_F(QuarantineTest, StaleCopiesGoAtTheNextStart) {
  Scene s;
  const std::string quarantine = s.dir.Join("q");
  ASSERT_EQ(Delivery::Outcome::Quarantined,
            CopyToQuarantine(quarantine, s.file).Final);
  std::ofstream(quarantine + "/.report.pdf.tmp-k3x9q2") << "half a copy";
  std::ofstream(quarantine + "/notes.txt") << "someone's own";
  const std::size_t logged = logs.Records().size();

  EXPECT_EQ(1, RemoveStaleCopies(quarantine));
  EXPECT_EQ((std::vector<std::string>{"notes.txt", "scan.pdf"}),
            testutil::Entries(quarantine));
  EXPECT_EQ(s.content, testutil::ReadAll(quarantine + "/scan.pdf"));
  EXPECT_EQ(0, RemoveStaleCopies(quarantine));
  const std::vector<std::string> records = logs.Records();
  EXPECT_EQ(std::vector<std::string>{"{\"level\":\"INFO\",\"msg\":\"Removed "
                                     "unfinished quarantine copies\","
                                     "\"path\":\"" +
                                     quarantine + "\",\"count\":1}"},
            std::vector<std::string>(records.begin() + logged, records.end()));
}

// Nothing to look at is no news; a quarantine directory that cannot be
// examined is a warning, and what a link there points to is left alone.
TEST_F(QuarantineTest, StaleCopiesOfNoDirectory) {
  struct Case {
    const char* name;
    // Returns the quarantine directory; `real` is a directory beside it
    // that holds a temporary file.
    std::function<std::string(const Scene& s, const std::string& real)> arrange;
    const char* want;  // the record, $DIR for the scene's; "": none
  };
  const Case kCases[] = {
      {"no quarantine",
       [](const Scene&, const std::string&) { return std::string(); }, ""},
      {"a directory not made yet",
       [](const Scene& s, const std::string&) { return s.dir.Join("q"); }, ""},
      {"a symbolic link at the quarantine directory",
       [](const Scene& s, const std::string& real) {
         EXPECT_EQ(0, symlink(real.c_str(), s.dir.Join("q").c_str()));
         return s.dir.Join("q");
       },
       "{\"level\":\"WARN\",\"msg\":\"Failed to remove unfinished quarantine "
       "copies\",\"path\":\"$DIR/q\",\"error\":\"open $DIR/q: a symbolic "
       "link, not a directory\"}"},
  };
  const std::vector<std::string> kStale = {".scan.pdf.tmp-k3x9q2"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene s;
    const std::string real = s.dir.Join("real");
    ASSERT_EQ(0, mkdir(real.c_str(), 0755));
    std::ofstream(real + "/" + kStale[0]) << "half";
    const std::string quarantine = c.arrange(s, real);
    const std::size_t logged = logs.Records().size();
    EXPECT_EQ(0, RemoveStaleCopies(quarantine));
    const std::vector<std::string> records = logs.Records();
    std::vector<std::string> want;
    if (*c.want != '\0') want.push_back(fill(c.want, s.file, s.dir.Path()));
    EXPECT_EQ(want, std::vector<std::string>(records.begin() + logged,
                                             records.end()));
    EXPECT_EQ(kStale, testutil::Entries(real));
  }
}

// The copy of a file sent later goes when it is still the one the daemon
// made; one that somebody changed, replaced or made a link stays, and so
// does what a link points to.
TEST_F(QuarantineTest, RemoveOwnCopy) {
  struct Case {
    const char* name;
    // Does something to the copy at `dest`; `aside` is a free name beside
    // the quarantine directory.
    std::function<void(const std::string& dest, const std::string& aside)>
        change;
    bool removed;
  };
  const auto setMtime = [](const std::string& path, std::int64_t ns) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ns / 1000000000),
                                static_cast<long>(ns % 1000000000)}};
    EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  };
  const Case kCases[] = {
      {"unchanged", nullptr, true},
      {"its content changed, the same size",
       [&](const std::string& dest, const std::string&) {
         struct stat st {};
         EXPECT_EQ(0, stat(dest.c_str(), &st));
         std::fstream(dest, std::ios::in | std::ios::out) << "y";
         setMtime(dest, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec +
                            1000000000LL);
       },
       false},
      {"its content grew, the same time",
       [&](const std::string& dest, const std::string&) {
         struct stat st {};
         EXPECT_EQ(0, stat(dest.c_str(), &st));
         std::ofstream(dest, std::ios::app) << "more";
         setMtime(dest, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
       },
       false},
      {"another file in its place, the same size and time",
       [&](const std::string& dest, const std::string& aside) {
         struct stat st {};
         EXPECT_EQ(0, stat(dest.c_str(), &st));
         std::filesystem::copy_file(dest, aside);
         setMtime(aside, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
         EXPECT_EQ(0, rename(aside.c_str(), dest.c_str()));
       },
       false},
      {"a symbolic link to it in its place",
       [](const std::string& dest, const std::string& aside) {
         EXPECT_EQ(0, rename(dest.c_str(), aside.c_str()));
         EXPECT_EQ(0, symlink(aside.c_str(), dest.c_str()));
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene s;
    const std::string quarantine = s.dir.Join("q");
    const std::string dest = quarantine + "/scan.pdf";
    const std::string aside = s.dir.Join("aside.pdf");
    const Delivery made = CopyToQuarantine(quarantine, s.file);
    ASSERT_TRUE(made.Copied);
    if (c.change) c.change(dest, aside);
    const std::string before = stateOf(dest);
    const std::string asideBefore = stateOf(aside);
    const std::size_t logged = logs.Records().size();

    EXPECT_EQ(c.removed, RemoveOwnCopy(quarantine, s.file, *made.Copied));
    std::vector<std::string> want;
    if (c.removed) {
      want.push_back(
          "{\"level\":\"INFO\",\"msg\":\"Removed quarantine copy of a file "
          "sent later\",\"file\":\"" +
          s.file + "\",\"dest\":\"" + dest + "\"}");
    }
    const std::vector<std::string> records = logs.Records();
    EXPECT_EQ(want, std::vector<std::string>(records.begin() + logged,
                                             records.end()));
    EXPECT_EQ(c.removed ? "missing" : before, stateOf(dest));
    EXPECT_EQ(asideBefore, stateOf(aside));
    EXPECT_EQ(s.content, testutil::ReadAll(s.file));
  }
}

// Nothing to remove is no news; a quarantine directory that cannot be
// looked at without following a link is a warning, and nothing behind the
// link goes.
TEST_F(QuarantineTest, RemoveOwnCopyOfNoCopy) {
  struct Case {
    const char* name;
    // Returns the quarantine directory; `made` holds the copy.
    std::function<std::string(const Scene& s, const std::string& made)> arrange;
    const char* want;  // the record, $FILE and $DIR for the scene's; "": none
  };
  const Case kCases[] = {
      {"the copy gone",
       [](const Scene&, const std::string& made) {
         EXPECT_EQ(0, unlink((made + "/scan.pdf").c_str()));
         return made;
       },
       ""},
      {"a directory in its place",
       [](const Scene&, const std::string& made) {
         EXPECT_EQ(0, unlink((made + "/scan.pdf").c_str()));
         EXPECT_EQ(0, mkdir((made + "/scan.pdf").c_str(), 0755));
         return made;
       },
       ""},
      {"the quarantine directory gone",
       [](const Scene& s, const std::string&) { return s.dir.Join("none"); },
       ""},
      {"no quarantine",
       [](const Scene&, const std::string&) { return std::string(); }, ""},
      {"a symbolic link at the quarantine directory",
       [](const Scene& s, const std::string& made) {
         EXPECT_EQ(0, symlink(made.c_str(), s.dir.Join("link").c_str()));
         return s.dir.Join("link");
       },
       "{\"level\":\"WARN\",\"msg\":\"Failed to remove quarantine copy\","
       "\"file\":\"$FILE\",\"dest\":\"$DIR/link/scan.pdf\",\"error\":\"open "
       "$DIR/link: a symbolic link, not a directory\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene s;
    const std::string made = s.dir.Join("q");
    const Delivery copied = CopyToQuarantine(made, s.file);
    ASSERT_TRUE(copied.Copied);
    const std::string quarantine = c.arrange(s, made);
    const std::string inside = stateOf(made + "/scan.pdf");
    const std::size_t logged = logs.Records().size();
    EXPECT_FALSE(RemoveOwnCopy(quarantine, s.file, *copied.Copied));
    std::vector<std::string> want;
    if (*c.want != '\0') want.push_back(fill(c.want, s.file, s.dir.Path()));
    const std::vector<std::string> records = logs.Records();
    EXPECT_EQ(want, std::vector<std::string>(records.begin() + logged,
                                             records.end()));
    EXPECT_EQ(inside, stateOf(made + "/scan.pdf"));
  }
}

}  // namespace
}  // namespace velt::upload
