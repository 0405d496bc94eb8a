// The daemon's records under systemd: sent to the journal natively with
// their priority when JOURNAL_STREAM names standard output, and written to
// standard output otherwise. The journal is a datagram socket of the test's
// own, mounted at the journal's path inside the daemon's mount namespace.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "daemon_fixture.h"

namespace velt {
namespace {

// One journal entry: its fields by name.
using Entry = std::map<std::string, std::string>;

// Reads the journal's native datagrams: "NAME=value\n" fields, or
// "NAME\n", a 64-bit little-endian size, the value and "\n" for a value
// that holds a line feed. An entry that does not parse is kept as
// {"malformed": datagram}.
Entry parseEntry(std::string_view in) {
  Entry entry;
  const std::string_view whole = in;
  while (!in.empty()) {
    const std::size_t end = in.find('\n');
    const std::size_t eq = in.substr(0, end).find('=');
    if (end == std::string_view::npos)
      return {{"malformed", std::string(whole)}};
    if (eq != std::string_view::npos) {
      entry[std::string(in.substr(0, eq))] =
          std::string(in.substr(eq + 1, end - eq - 1));
      in.remove_prefix(end + 1);
      continue;
    }
    const std::string name(in.substr(0, end));
    in.remove_prefix(end + 1);
    if (in.size() < 8) return {{"malformed", std::string(whole)}};
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i) {
      size = size << 8 | static_cast<unsigned char>(in[i]);
    }
    in.remove_prefix(8);
    if (in.size() < size + 1 || in[size] != '\n') {
      return {{"malformed", std::string(whole)}};
    }
    entry[name] = std::string(in.substr(0, size));
    in.remove_prefix(size + 1);
  }
  return entry;
}

// A datagram socket at DIR/socket that keeps every entry sent to it. It is
// read all the time: a full queue would block the daemon's logging.
class FakeJournal {
 public:
  explicit FakeJournal(const std::string& dir) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir + "/socket";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok = fd >= 0 &&
         bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    reader = std::jthread([this](std::stop_token stop) { read(stop); });
  }
  ~FakeJournal() {
    reader.request_stop();
    reader.join();
    if (fd >= 0) close(fd);
  }

  bool Ok() const { return ok; }
  // Waits until an entry's MESSAGE holds `text`, up to `timeout`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return grew.wait_for(lock, timeout, [&] {
      for (const Entry& entry : entries) {
        const auto message = entry.find("MESSAGE");
        if (message != entry.end() &&
            message->second.find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }
  std::vector<Entry> Entries() const {
    std::scoped_lock lock(mu);
    return entries;
  }

 private:
  void read(std::stop_token stop) {
    std::vector<char> buf(1 << 20);
    while (ok && !stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      Entry entry = parseEntry(std::string_view(buf.data(), n));
      std::scoped_lock lock(mu);
      entries.push_back(std::move(entry));
      grew.notify_all();
    }
  }

  int fd = -1;
  bool ok = false;
  mutable std::mutex mu;
  std::condition_variable grew;
  std::vector<Entry> entries;  // Guarded by mu
  std::jthread reader;
};

class JournalTest : public DaemonTest {
 protected:
  enum class Stream { Matching, Unset, OtherFile };

  // Starts the daemon with /run a fresh tmpfs in its namespace: the journal
  // socket is there when `journal` is true, and JOURNAL_STREAM is set as
  // `stream` says.
  std::unique_ptr<Child> startUnder(Stream stream, bool journal) {
    std::string script = "mount -t tmpfs tmpfs /run\n";
    if (journal) {
      script +=
          "mkdir -p /run/systemd/journal\n"
          "mount --bind '" +
          socketDir.Path() + "' /run/systemd/journal\n";
    }
    switch (stream) {
      case Stream::Matching:
        // The device and inode of the daemon's standard output, as systemd
        // gives them.
        script +=
            "exec 3>&1\n"
            "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/3)\n"
            "exec 3>&-\n"
            "export JOURNAL_STREAM\n";
        break;
      case Stream::Unset:
        script += "unset JOURNAL_STREAM\n";
        break;
      case Stream::OtherFile:
        script += "export JOURNAL_STREAM=$(stat -L -c %d:%i /dev/null)\n";
        break;
    }
    DaemonLaunch how = launch(config());
    how.Setup = script;
    return start(how);
  }

  testutil::TempDir socketDir;
};

TEST_F(JournalTest, EachRecordCarriesItsPriority) {
  FakeJournal journal(socketDir.Path());
  ASSERT_TRUE(journal.Ok());
  // The first attempt is refused (a WARN), the second taken; then a lost
  // directory is watched again (an ERROR).
  std::atomic<int> requests{0};
  receiver.SetHandler([&](const testutil::ReceivedRequest&) {
    return Reply{.Status = requests++ == 0 ? 500 : 200};
  });
  std::unique_ptr<Child> daemon = startUnder(Stream::Matching, true);
  ASSERT_TRUE(journal.WaitFor("File watcher started", 20s));
  std::ofstream(pdfDir() + "/a.pdf") << "x";
  ASSERT_TRUE(receiver.WaitForCount(2, 30s));
  ASSERT_EQ(0, rmdir(jsonDir().c_str()));
  ASSERT_TRUE(journal.WaitFor("watching it again", 20s));
  daemon->Signal(SIGTERM);
  const int status = daemon->Wait(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(std::vector<std::string>{}, daemon->Lines());
  const std::map<std::string, std::string> kPriority = {
      {"ERROR", "3"}, {"WARN", "4"}, {"INFO", "6"}};
  std::map<std::string, std::string> levelOf;  // msg -> level
  for (const Entry& entry : journal.Entries()) {
    ASSERT_EQ(0u, entry.count("malformed")) << entry.at("malformed");
    EXPECT_EQ(3u, entry.size());
    EXPECT_EQ("velt-connect", entry.at("SYSLOG_IDENTIFIER"));
    const std::string& message = entry.at("MESSAGE");
    // The same line as on standard output, without its line feed.
    base::Result<LogRecord> record = testutil::ParseRecord(message);
    ASSERT_TRUE(testutil::Succeeded(record)) << message;
    EXPECT_FALSE(message.ends_with('\n'));
    EXPECT_EQ(kPriority.at(record->Level), entry.at("PRIORITY")) << message;
    levelOf[record->Msg] = record->Level;
  }
  EXPECT_EQ("INFO", levelOf["Starting velt-connect daemon"]);
  EXPECT_EQ("WARN", levelOf["Upload attempt failed"]);
  EXPECT_EQ("INFO", levelOf["File sent successfully"]);
  EXPECT_EQ(
      "ERROR",
      levelOf["Watched directory was removed or moved, watching it again"]);
  EXPECT_EQ("INFO", levelOf["All uploads finished. Exiting."]);
}

// Anywhere else the records are on standard output as they always were,
// and so they are when the journal named is not there to take them.
TEST_F(JournalTest, OtherwiseStandardOutput) {
  struct Case {
    const char* name;
    Stream stream;
    bool journal;
  };
  const Case kCases[] = {
      {"no JOURNAL_STREAM", Stream::Unset, true},
      {"JOURNAL_STREAM of another file", Stream::OtherFile, true},
      {"journal socket missing", Stream::Matching, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeJournal journal(socketDir.Path());
    ASSERT_TRUE(journal.Ok());
    std::unique_ptr<Child> daemon = startUnder(c.stream, c.journal);
    EXPECT_TRUE(daemon->WaitFor("File watcher started", 20s));
    stopQuietRun(*daemon);
    EXPECT_TRUE(journal.Entries().empty());
    unlink((socketDir.Path() + "/socket").c_str());
  }
}

}  // namespace
}  // namespace velt
