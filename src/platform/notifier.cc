#include "platform/notifier.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <utility>

#include "base/path.h"

namespace velt::platform {
namespace {

constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::size_t kHeader = sizeof(inotify_event);  // 16 bytes
// The kernel's bound when its setting cannot be read: its default.
constexpr std::size_t kDefaultQueuedEvents = 16384;

unsigned kindsOf(std::uint32_t mask) {
  unsigned kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= KindBit(EventKind::Create);
  if (mask & IN_MODIFY) kinds |= KindBit(EventKind::Write);
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= KindBit(EventKind::Remove);
  if (mask & (IN_MOVE_SELF | IN_MOVED_FROM))
    kinds |= KindBit(EventKind::Rename);
  if (mask & IN_ATTRIB) kinds |= KindBit(EventKind::Chmod);
  return kinds;
}

// The kernel reports its per-user inotify limits with the texts of other
// shortages ("too many open files", "no space left on device"), which send
// an administrator to the wrong place: say which limit it is and which
// setting raises it.
base::Error initError(int errnum) {
  if (errnum == EMFILE) {
    // The same errno for a process out of descriptors: a descriptor that
    // can still be had rules that out.
    UniqueFd probe(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (probe.Valid()) {
      return base::Error::Wrap(
          "inotify_init1",
          base::Error::FromErrno("inotify instances of this user at their "
                                 "limit (sysctl fs.inotify.max_user_instances)",
                                 errnum));
    }
  }
  return base::Error::FromErrno("inotify_init1", errnum);
}

base::Error addWatchError(const std::string& dir, int errnum) {
  const std::string context = "add watch " + dir;
  if (errnum != ENOSPC) return base::Error::FromErrno(context, errnum);
  return base::Error::Wrap(
      context, base::Error::FromErrno("inotify watches of this user at their "
                                      "limit (sysctl "
                                      "fs.inotify.max_user_watches)",
                                      errnum));
}

// How many events the kernel queues for one instance before it drops the
// rest and reports an overflow.
std::size_t queuedEventsBound() {
  base::Result<std::string> text =
      ReadFile("/proc/sys/fs/inotify/max_queued_events");
  std::size_t bound = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), bound);
  return bound > 0 ? bound : kDefaultQueuedEvents;
}

}  // namespace

base::Result<std::unique_ptr<Notifier>> Notifier::Create() {
  UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.Valid()) return initError(errno);
  // A record is at least a header: bytes / kHeader overcounts the records,
  // so the queue is taken as filling early rather than late.
  const std::size_t filling = queuedEventsBound() / 4 * kHeader;
  return std::unique_ptr<Notifier>(new Notifier(std::move(fd), filling));
}

bool Notifier::Filling() const {
  int queued = 0;
  if (ioctl(fd.Get(), FIONREAD, &queued) != 0 || queued < 0) return false;
  return static_cast<std::size_t>(queued) >= fillingBytes;
}

base::Error Notifier::Add(const std::string& dir) {
  const std::string cleaned = base::CleanPath(dir);
  const int wd = inotify_add_watch(fd.Get(), cleaned.c_str(), kMask);
  if (wd < 0) return addWatchError(cleaned, errno);
  watches[wd] = cleaned;
  return {};
}

bool Notifier::ReadPending(const EventHandler& onEvent,
                           const ErrorHandler& onError,
                           const std::function<bool()>& keepGoing) {
  alignas(inotify_event) char buf[kReadBytes];
  ssize_t n;
  do {
    n = read(fd.Get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && keepGoing()) {
      onError(base::Error::FromErrno("read inotify", errno));
    }
    return false;
  }
  if (n == 0) {
    if (keepGoing()) onError(base::Error::New("read inotify: end of file"));
    return false;
  }
  handleRecords(std::string_view(buf, static_cast<std::size_t>(n)), onEvent,
                onError, keepGoing);
  // The kernel stops before a record that would not fit whole: room for
  // less than the largest record means the buffer was the limit.
  return sizeof buf - static_cast<std::size_t>(n) < kHeader + NAME_MAX + 1;
}

void Notifier::handleRecords(std::string_view bytes,
                             const EventHandler& onEvent,
                             const ErrorHandler& onError,
                             const std::function<bool()>& keepGoing) {
  while (!bytes.empty()) {
    inotify_event header{};
    if (bytes.size() >= kHeader) std::memcpy(&header, bytes.data(), kHeader);
    // The kernel hands over whole records only (a buffer too small for the
    // next one fails the read instead), so a cut record is damage.
    if (bytes.size() < kHeader || bytes.size() - kHeader < header.len) {
      if (keepGoing()) onError(base::Error::New("read inotify: short read"));
      return;
    }
    std::string_view name = bytes.substr(kHeader, header.len);
    name = name.substr(0, name.find('\0'));
    bytes.remove_prefix(kHeader + header.len);
    if (!keepGoing()) return;
    handleRecord(header.wd, header.mask, name, onEvent, onError);
  }
}

void Notifier::handleRecord(int wd, std::uint32_t mask, std::string_view name,
                            const EventHandler& onEvent,
                            const ErrorHandler& onError) {
  if (mask & IN_Q_OVERFLOW) {
    overflowed = true;
    onError(
        base::Error::New("inotify: event queue overflow, events were lost"));
    return;
  }
  const auto watch = watches.find(wd);
  if (watch == watches.end()) return;  // a watch dropped before
  if (mask & (IN_IGNORED | IN_UNMOUNT)) {
    drop(watch);
    return;
  }
  FileEvent event;
  event.Path =
      name.empty() ? watch->second : watch->second + "/" + std::string(name);
  event.Kinds = kindsOf(mask);
  if (mask & IN_MOVE_SELF) {
    // A moved directory keeps its watch in the kernel; drop it ourselves.
    if (inotify_rm_watch(fd.Get(), wd) != 0) {
      onError(base::Error::FromErrno("remove watch " + watch->second, errno));
    }
    drop(watch);
  } else if (mask & IN_DELETE_SELF) {
    drop(watch);
  }
  if (event.Kinds != 0) onEvent(std::move(event));
}

void Notifier::drop(std::unordered_map<int, std::string>::iterator watch) {
  dropped.push_back(std::move(watch->second));
  watches.erase(watch);
}

std::vector<std::string> Notifier::TakeDropped() {
  return std::exchange(dropped, {});
}

}  // namespace velt::platform
