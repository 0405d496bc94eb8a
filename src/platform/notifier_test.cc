#include "platform/notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "gtest/gtest.h"
#include "testutil/outcome.h"
#include "testutil/temp_dir.h"

namespace velt::platform {

using testutil::Succeeded;
using Clock = std::chrono::steady_clock;
// (path, kinds) of each event, in order.
using Events = std::vector<std::pair<std::string, unsigned>>;

// Generous: only a broken notifier makes a test wait this long.
constexpr std::chrono::seconds kPatience(10);

// Plain unsigned values, so that a combination such as kWrite | kChmod (2 | 16 = 18) compares
// directly with FileEvent::Kinds.
constexpr unsigned kCreate = KindBit(EventKind::Create);
constexpr unsigned kWrite = KindBit(EventKind::Write);
constexpr unsigned kRemove = KindBit(EventKind::Remove);
constexpr unsigned kRename = KindBit(EventKind::Rename);
constexpr unsigned kChmod = KindBit(EventKind::Chmod);

class NotifierTest : public ::testing::Test {
 protected:
  // What the notifier handed over.
  struct Seen {
    Events events;
    std::vector<std::string> errors;
    std::vector<std::string> dropped;
  };

  // A notifier watching `dir`, or nullptr after a failed expectation.
  static std::unique_ptr<Notifier> Watch(const std::string& dir) {
    base::Result<std::unique_ptr<Notifier>> notifier = Notifier::Create();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A failed Create gives nullptr; a failed Add is recorded as a failure but
    // still returns the notifier, and WatchOf then finds -1.
    EXPECT_TRUE(Succeeded(notifier));
    if (!notifier) return nullptr;
    EXPECT_TRUE(Succeeded((*notifier)->Add(dir)));
    return std::move(*notifier);
  }

  // The watch descriptor of the cleaned directory `dir`, or -1.
  static int WatchOf(const Notifier& notifier, const std::string& dir) {
    for (const auto& [wd, watched] : notifier.watches) {
      if (watched == dir) return wd;
    }
    return -1;
  }
  static std::size_t WatchCount(const Notifier& notifier) {
    return notifier.watches.size();
  }
  static std::size_t FillingBytes(const Notifier& notifier) {
    return notifier.fillingBytes;
  }

  // Walks `bytes` as one read; `keepGoing` says yes `budget` times.
  static void Feed(
      Notifier& notifier, std::string_view bytes, Seen& seen,
      std::size_t budget = std::numeric_limits<std::size_t>::max()) {
    // The walk asks once before each record it hands over, and each yes uses up one of the budget.
    // With a budget of 1 the first record is handled and the question before the second ends the
    // walk. The default is too large to run out.
    notifier.handleRecords(bytes, recorder(seen), errorRecorder(seen), [&] {
      if (budget == 0) return false;
      --budget;
      return true;
    });
    // TakeDropped empties the notifier's list, so the directories are appended here and add up
    // over several calls with the same Seen.
    for (std::string& dir : notifier.TakeDropped()) {
      seen.dropped.push_back(std::move(dir));
    }
  }

  // Reads what the kernel reports until `done` holds, for up to kPatience.
  static void ReadUntil(Notifier& notifier, Seen& seen,
                        const std::function<bool()>& done) {
    // Running out of time is not reported here: the function just returns, and the caller's
    // comparison fails on what is missing. `done` is asked before each poll, so nothing is waited
    // for once it holds.
    const Clock::time_point deadline = Clock::now() + kPatience;
    for (int i = 0; i < 1000 && !done() && Clock::now() < deadline; ++i) {
      pollfd pfd{notifier.Fd(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      // The cast to milliseconds truncates: with 0.4 ms left it gives 0, and the added 1 makes
      // poll wait instead of spinning. A timeout or an interrupted poll goes back to the loop's
      // conditions.
      if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      notifier.ReadPending(recorder(seen), errorRecorder(seen),
                           [] { return true; });
      for (std::string& dir : notifier.TakeDropped()) {
        seen.dropped.push_back(std::move(dir));
      }
    }
  }

 private:
  // The handler keeps a reference, so the Seen must outlive it. Events are stored in the order
  // they are handed over, which the tests rely on.
  static Notifier::EventHandler recorder(Seen& seen) {
    return [&seen](FileEvent event) {
      seen.events.emplace_back(std::move(event.Path), event.Kinds);
    };
  }
  static Notifier::ErrorHandler errorRecorder(Seen& seen) {
    return [&seen](base::Error err) { seen.errors.push_back(err.Text()); };
  }
};

namespace {

// One record as the kernel writes it: the header, then the name padded with
// NULs to a multiple of 16 bytes (nothing for a record without a name).
std::string record(int wd, std::uint32_t mask, std::string_view name = {}) {
  inotify_event header{};
  header.wd = wd;
  header.mask = mask;
  // Room for the name and at least one NUL: 5 characters give 16, 16 give 32, and 37 give 48. With
  // the 16-byte header, a record for "a.pdf" is 32 bytes long.
  header.len = name.empty() ? 0 : (name.size() / 16 + 1) * 16;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += name;
  // Growing the string adds the NUL padding that the walk must strip from the name again.
  bytes.resize(sizeof header + header.len, '\0');
  return bytes;
}

// Each case gets a directory to watch of its own.
struct Watched {
  testutil::TempDir root;
  // Members are initialised in the order they are declared, so root must stay above dir. The path
  // is cleaned to equal what Add stores, since WatchOf and the expected events compare it as text.
  std::string dir = base::CleanPath(root.Path());
};

// Events of distinct names are never merged: each file made is a record of
// 32 bytes (a header and a name of 6 bytes padded to 16).
TEST_F(NotifierTest, AQueueOfAQuarterOfItsBoundIsFillingAndAFullReadSaysSo) {
  Watched w;
  std::unique_ptr<Notifier> notifier = Watch(w.dir);
  ASSERT_NE(nullptr, notifier);
  const std::size_t files = FillingBytes(*notifier) / 32 + 64;
  if (files > 20'000) GTEST_SKIP() << "fs.inotify.max_queued_events raised";
  const auto make = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%05zu", i);
      close(open((w.dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
                 0644));
    }
  };
  make(0, 10);
  EXPECT_FALSE(notifier->Filling());
  make(10, files);
  EXPECT_TRUE(notifier->Filling());
  // More than one read holds: the first fills its buffer, the last does not.
  Seen seen;
  std::vector<bool> full;
  for (int i = 0; i < 10 && seen.events.size() < files; ++i) {
    full.push_back(notifier->ReadPending(
        [&](FileEvent e) { seen.events.emplace_back(e.Path, e.Kinds); },
        [&](base::Error err) { seen.errors.push_back(err.Text()); },
        [] { return true; }));
  }
  EXPECT_EQ(seen.events.size(), files);
  EXPECT_TRUE(seen.errors.empty());
  ASSERT_GE(full.size(), 2u);
  EXPECT_TRUE(full.front());
  EXPECT_FALSE(full.back());
  EXPECT_FALSE(notifier->Filling());
}

TEST_F(NotifierTest, SeveralRecordsInOneRead) {
  Watched w;
  std::unique_ptr<Notifier> notifier = Watch(w.dir);
  ASSERT_NE(nullptr, notifier);
  const int wd = WatchOf(*notifier, w.dir);
  ASSERT_GE(wd, 0);
  const std::string kLong = "a-name-longer-than-sixteen-bytes.json";
  // Nine records give seven events. Two mask bits in one record become one event with both kinds,
  // the two halves of a rename stay separate events, and IN_ISDIR adds no kind. The long name
  // takes 48 bytes, which checks that the walk advances by each record's own length.
  const std::string bytes =
      record(wd, IN_CREATE, "a.pdf") + record(wd, IN_MODIFY, "a.pdf") +
      record(wd, IN_ATTRIB | IN_MODIFY, kLong) +
      record(wd, IN_MOVED_FROM, "b.pdf") + record(wd, IN_MOVED_TO, "c.pdf") +
      record(wd, IN_DELETE, "c.pdf") + record(wd, IN_CREATE | IN_ISDIR, "d") +
      record(wd, IN_CLOSE_WRITE, "a.pdf") +  // no kind of ours: no event
      record(wd + 100, IN_CREATE, "x.pdf");  // no such watch: no event
  Seen seen;
  Feed(*notifier, bytes, seen);
  const Events want = {{w.dir + "/a.pdf", kCreate},
                       {w.dir + "/a.pdf", kWrite},
                       {w.dir + "/" + kLong, kWrite | kChmod},
                       {w.dir + "/b.pdf", kRename},
                       {w.dir + "/c.pdf", kCreate},
                       {w.dir + "/c.pdf", kRemove},
                       {w.dir + "/d", kCreate}};
  EXPECT_EQ(want, seen.events);
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_TRUE(seen.dropped.empty());
}

// An event about the watched directory itself names the directory alone,
// whether its record has no name or one of NULs only.
TEST_F(NotifierTest, RecordWithoutNameIsAboutTheDirectory) {
  Watched w;
  std::unique_ptr<Notifier> notifier = Watch(w.dir);
  ASSERT_NE(nullptr, notifier);
  const int wd = WatchOf(*notifier, w.dir);
  // Built by hand because record() gives a nameless record no padding at all. Here the length is
  // 16 and the name is NULs, which the walk cuts at the first one, leaving it empty.
  inotify_event header{};
  header.wd = wd;
  header.mask = IN_ATTRIB;
  header.len = 16;
  std::string nulName(reinterpret_cast<const char*>(&header), sizeof header);
  nulName.resize(sizeof header + header.len, '\0');
  for (const std::string& bytes : {record(wd, IN_ATTRIB), nulName}) {
    SCOPED_TRACE(bytes.size());
    Seen seen;
    Feed(*notifier, bytes, seen);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ((Events{{w.dir, kChmod}}), seen.events);
    EXPECT_TRUE(seen.errors.empty());
  }
}

TEST_F(NotifierTest, OverflowIsReportedAndTheWalkGoesOn) {
  Watched w;
  std::unique_ptr<Notifier> notifier = Watch(w.dir);
  ASSERT_NE(nullptr, notifier);
  const int wd = WatchOf(*notifier, w.dir);
  Seen seen;
  // The overflow record carries descriptor -1, which is in no table. It is reported because the
  // notifier tests for overflow before it looks up the watch; the other way round it would vanish
  // silently.
  Feed(*notifier, record(-1, IN_Q_OVERFLOW) + record(wd, IN_CREATE, "a.pdf"),
       seen);
  EXPECT_EQ(std::vector<std::string>{"inotify: event queue overflow, "
                                     "events were lost"},
            seen.errors);
  EXPECT_EQ((Events{{w.dir + "/a.pdf", kCreate}}), seen.events);
}

// The watch goes from the table at its first record of going away; a later
// record for it is not reported.
TEST_F(NotifierTest, WatchedDirectoryGoingAwayDropsTheWatch) {
  struct Case {
    const char* name;
    std::uint32_t mask;
    unsigned wantKinds;  // of the event about the directory; 0 for none
  };
  const Case kCases[] = {
      {"ignored", IN_IGNORED, 0},
      {"unmounted", IN_UNMOUNT, 0},
      {"moved away", IN_MOVE_SELF, kRename},
      {"removed", IN_DELETE_SELF, kRemove},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new directory and notifier for each case, because every case uses up its watch.
    Watched w;
    std::unique_ptr<Notifier> notifier = Watch(w.dir);
    ASSERT_NE(nullptr, notifier);
    const int wd = WatchOf(*notifier, w.dir);
    Seen seen;
    // The first record removes the descriptor from the table, so the lookup for late.pdf finds
    // nothing and no event comes of it.
    Feed(*notifier, record(wd, c.mask) + record(wd, IN_CREATE, "late.pdf"),
         seen);
    const Events want =
        c.wantKinds == 0 ? Events{} : Events{{w.dir, c.wantKinds}};
    EXPECT_EQ(want, seen.events);
    // This holds for the moved case too: the descriptor is a real one, so the inotify_rm_watch the
    // notifier calls there succeeds.
    EXPECT_EQ(std::vector<std::string>{}, seen.errors);
    EXPECT_EQ(std::vector<std::string>{w.dir}, seen.dropped);
    EXPECT_EQ(0u, WatchCount(*notifier));
  }
}

// A buffer that ends inside a record: the whole records before it, then one
// error.
TEST_F(NotifierTest, CutRecordIsAShortRead) {
  Watched w;
  std::unique_ptr<Notifier> notifier = Watch(w.dir);
  ASSERT_NE(nullptr, notifier);
  const int wd = WatchOf(*notifier, w.dir);
  const std::string whole = record(wd, IN_CREATE, "a.pdf");  // 32 bytes
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t wantEvents;
  };
  // The cuts fall in different places: 10 bytes are less than a header, 16 are a header that
  // announces 16 more, 20 hold 4 of those 16. In the last case 32 whole bytes yield an event, and
  // the 24 after them hold 8 bytes of a 16-byte name.
  const Case kCases[] = {
      {"a cut header", whole.substr(0, 10), 0},
      {"a header without its name", whole.substr(0, 16), 0},
      {"a cut name", whole.substr(0, 20), 0},
      {"a whole record, then a cut one", whole + whole.substr(0, 24), 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    Feed(*notifier, c.bytes, seen);
    EXPECT_EQ(c.wantEvents, seen.events.size());
    EXPECT_EQ(std::vector<std::string>{"read inotify: short read"},
              seen.errors);
  }
}

// Once keepGoing says no, the rest of the read is dropped unreported, a
// short read included.
TEST_F(NotifierTest, WalkStopsWhenToldTo) {
  Watched w;
  std::unique_ptr<Notifier> notifier = Watch(w.dir);
  ASSERT_NE(nullptr, notifier);
  const int wd = WatchOf(*notifier, w.dir);
  const std::string one = record(wd, IN_CREATE, "a.pdf");
  Seen seen;
  // The single yes goes to the first record. The walk ends at the question before the second, so
  // the cut piece behind it is not reached and gives no error.
  Feed(*notifier, one + one + one.substr(0, 20), seen, 1);
  EXPECT_EQ(1u, seen.events.size());
  EXPECT_TRUE(seen.errors.empty());
}

// Real changes under a watched directory and the kinds they are reported
// with. The directory holds a.pdf and sub/ at the start; out.pdf lies beside
// it. A marker file made after each change ends what the change reported.
TEST_F(NotifierTest, KindsOfRealChanges) {
  using Action =
      std::function<int(const std::string& dir, const std::string& outside)>;
  // O_EXCL makes an existing file a failure, so success means that a new entry appeared. Nothing
  // is written, so the file brings a create event and no write event.
  const auto create = [](const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    return fd < 0 ? -1 : ::close(fd);
  };
  const auto append = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return -1;
    // One write of one byte, for one IN_MODIFY. The file is closed before the result is judged, so
    // a failed write leaks no descriptor.
    const ssize_t n = ::write(fd, "y", 1);
    return ::close(fd) == 0 && n == 1 ? 0 : -1;
  };
  struct Case {
    const char* name;
    Action action;
    Events want;  // names; "" for the directory itself
    bool wantDropped;
  };
  const Case kCases[] = {
      {"create a file",
       [&](auto& d, auto&) { return create(d + "/new.pdf"); },
       {{"new.pdf", kCreate}},
       false},
      {"write to a file",
       [&](auto& d, auto&) { return append(d + "/a.pdf"); },
       {{"a.pdf", kWrite}},
       false},
      {"change a file's mode",
       [](auto& d, auto&) { return ::chmod((d + "/a.pdf").c_str(), 0600); },
       {{"a.pdf", kChmod}},
       false},
      {"rename a file in",
       [](auto& d, auto& o) {
         // The source directory is not watched, so just the arrival is reported, as a create.
         return std::rename((o + "/out.pdf").c_str(), (d + "/in.pdf").c_str());
       },
       {{"in.pdf", kCreate}},
       false},
      {"rename a file out",
       [](auto& d, auto& o) {
         return std::rename((d + "/a.pdf").c_str(), (o + "/a.pdf").c_str());
       },
       {{"a.pdf", kRename}},
       false},
      {"rename a file within",
       [](auto& d, auto&) {
         // Both ends are watched: the old name is reported as renamed, then the new one as
         // created, with nothing to link the two.
         return std::rename((d + "/a.pdf").c_str(), (d + "/b.pdf").c_str());
       },
       {{"a.pdf", kRename}, {"b.pdf", kCreate}},
       false},
      {"remove a file",
       [](auto& d, auto&) { return ::unlink((d + "/a.pdf").c_str()); },
       {{"a.pdf", kRemove}},
       false},
      {"make a directory",
       [](auto& d, auto&) { return ::mkdir((d + "/new").c_str(), 0755); },
       {{"new", kCreate}},
       false},
      {"create a file in a subdirectory",
       [&](auto& d, auto&) { return create(d + "/sub/x.pdf"); },
       {},
       false},
      {"remove the watched directory",
       [](auto& d, auto&) {
         // rmdir needs an empty directory, so the entries go first. That also fixes the order of
         // the expected events, with the directory itself last.
         const bool gone = ::unlink((d + "/a.pdf").c_str()) == 0 &&
                           ::rmdir((d + "/sub").c_str()) == 0 &&
                           ::rmdir(d.c_str()) == 0;
         return gone ? 0 : -1;
       },
       {{"a.pdf", kRemove}, {"sub", kRemove}, {"", kRemove}},
       true},
      {"move the watched directory away",
       [](auto& d, auto& o) {
         return std::rename(d.c_str(), (o + "/moved").c_str());
       },
       {{"", kRename}},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    // The watched directory is a child of the temporary one, so that it can be removed or moved,
    // and `outside` lies beside it on the same file system, as rename requires.
    const std::string dir = base::CleanPath(root.Join("watched"));
    const std::string outside = base::CleanPath(root.Join("outside"));
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir + "/sub").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
    ASSERT_EQ(0, create(dir + "/a.pdf"));
    ASSERT_EQ(0, append(dir + "/a.pdf"));
    ASSERT_EQ(0, create(outside + "/out.pdf"));
    // Watching starts after the directory is filled, so the preparation is not among the events.
    std::unique_ptr<Notifier> notifier = Watch(dir);
    ASSERT_NE(nullptr, notifier);

    ASSERT_EQ(0, c.action(dir, outside));
    const std::string marker = dir + "/.end";
    // The marker cannot be created once the directory is gone from its path, so success here must
    // be the opposite of wantDropped.
    const bool marked = create(marker) == 0;
    EXPECT_NE(c.wantDropped, marked);
    Seen seen;
    // The kernel queues changes in order, so once the marker is the last event, whatever the
    // action caused has arrived. Where no marker can be made, the dropped watch ends the wait; the
    // event of the same record has been collected by then.
    ReadUntil(*notifier, seen, [&] {
      return !seen.dropped.empty() ||
             (!seen.events.empty() && seen.events.back().first == marker);
    });
    if (marked) {
      // Fatal, because back() on an empty vector is undefined.
      ASSERT_FALSE(seen.events.empty());
      EXPECT_EQ(std::make_pair(marker, kCreate), seen.events.back());
      seen.events.pop_back();
    }
    Events want;
    for (const auto& [name, kinds] : c.want) {
      want.emplace_back(name.empty() ? dir : dir + "/" + name, kinds);
    }
    EXPECT_EQ(want, seen.events);
    EXPECT_EQ(std::vector<std::string>{}, seen.errors);
    EXPECT_EQ(c.wantDropped ? std::vector<std::string>{dir}
                            : std::vector<std::string>{},
              seen.dropped);
  }
}

}  // namespace
namespace {

// Writes `text` into the file `path`; false when it cannot.
bool writeText(const char* path, const std::string& text) {
  // No O_CREAT: the targets are existing files under /proc. The text goes out in a single write,
  // as the kernel requires for the id maps, and a partial write counts as failure.
  UniqueFd fd(open(path, O_WRONLY | O_CLOEXEC));
  return fd.Valid() && write(fd.Get(), text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size());
}

// Runs `body` in a child process inside a user namespace of its own whose
// inotify limits are one instance and one watch (the machine's own limits
// stay untouched) and returns what it wrote to its pipe; nullopt when user
// namespaces are not available here.
std::optional<std::string> inLimitedNamespace(
    const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // The fork also gives unshare what it needs: CLONE_NEWUSER is refused in a process with several
  // threads, and a forked child starts with one.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Read before unshare, since the ids show as unmapped afterwards. For user 1000 the text is "0
    // 1000 1": id 0 inside stands for 1000 outside, for a range of one.
    const std::string uid = "0 " + std::to_string(getuid()) + " 1";
    const std::string gid = "0 " + std::to_string(getgid()) + " 1";
    // The order matters: an unprivileged process may write gid_map only after setgroups is set to
    // "deny", and the limits are written last, once the child is mapped to root in its namespace.
    if (unshare(CLONE_NEWUSER) != 0 ||
        !writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", uid) ||
        !writeText("/proc/self/gid_map", gid) ||
        !writeText("/proc/sys/user/max_inotify_instances", "1") ||
        !writeText("/proc/sys/user/max_inotify_watches", "1")) {
      // 77 tells the parent that the namespace could not be set up, which it turns into nullopt.
      // _exit skips the exit handlers and stream buffers copied from the test process.
      _exit(77);
    }
    const std::string text = body();
    _exit(write(fds[1], text.data(), text.size()) < 0 ? 1 : 0);
  }
  // While the parent held a write end of its own, the read loop would not see end of file. The
  // pipe is drained before waitpid, so a child with a long text cannot block on a full pipe.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  // pid < 0 is tested first because waitpid(-1) would wait for any child. A child ended by a
  // signal also gives nullopt.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 77) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

TEST(NotifierLimitTest, LimitErrorsNameTheSettingThatRaisesThem) {
  testutil::TempDir dir;
  const std::string a = dir.Path() + "/a", b = dir.Path() + "/b";
  ASSERT_EQ(0, mkdir(a.c_str(), 0700));
  ASSERT_EQ(0, mkdir(b.c_str(), 0700));
  // The watch on a uses the namespace's one watch, so adding b fails with ENOSPC. The prefixes
  // "create: " and "first: " show in the failed comparison if an earlier step went wrong.
  const std::optional<std::string> watches = inLimitedNamespace([&] {
    base::Result<std::unique_ptr<Notifier>> n = Notifier::Create();
    if (!n) return "create: " + n.error().Text();
    if (base::Error err = (*n)->Add(a)) return "first: " + err.Text();
    return (*n)->Add(b).Text();
  });
  if (!watches) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EQ("add watch " + b +
                ": inotify watches of this user at their limit (sysctl "
                "fs.inotify.max_user_watches): no space left on device",
            *watches);
  const std::optional<std::string> instances = inLimitedNamespace([] {
    base::Result<std::unique_ptr<Notifier>> first = Notifier::Create();
    if (!first) return "first: " + first.error().Text();
    // `first` is still alive here and holds the one instance allowed. Descriptors are not short,
    // so the notifier's probe of /dev/null opens and the error names the instance limit.
    base::Result<std::unique_ptr<Notifier>> second = Notifier::Create();
    return second ? std::string("second created") : second.error().Text();
  });
  // An assertion and not a skip: the first run has shown that user namespaces work here.
  ASSERT_TRUE(instances);
  EXPECT_EQ(
      "inotify_init1: inotify instances of this user at their limit (sysctl "
      "fs.inotify.max_user_instances): too many open files",
      *instances);
}

}  // namespace velt::platform
