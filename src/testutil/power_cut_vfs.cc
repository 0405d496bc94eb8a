#include "testutil/power_cut_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "gtest/gtest.h"
#include "platform/files.h"

namespace velt::testutil {
namespace {

// The kinds of file whose unsynced changes a power cut takes back.
constexpr int kTrackedKinds = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL |
                              SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;
// The most a pre-image read asks of the wrapped file at once.
constexpr sqlite3_int64 kPiece = 1 << 20;

std::atomic<bool> instanceLive{false};

struct PreImage {
  sqlite3_int64 offset;
  std::string bytes;
};

// What a power cut would take back from one path.
struct PathRecord {
  int openedIn = 0;                 // the epoch of the path's last xOpen
  bool changed = false;             // since its last sync
  sqlite3_int64 syncedSize = 0;     // its size at that sync, while changed
  std::vector<PreImage> preImages;  // oldest first

  // Its content is durable now, or gone.
  void forget() {
    changed = false;
    preImages.clear();
  }
};

base::Error writeAt(int fd, const std::string& path, std::string_view bytes,
                    off_t offset) {
  while (!bytes.empty()) {  // each turn writes a byte or more, or fails
    const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return base::Error::FromErrno("write " + path, n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

// Puts `path` back as it was at its last sync: the pre-images newest first,
// so each byte ends with the oldest, then the size.
base::Error restore(const std::string& path, const PathRecord& record) {
  platform::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    // Deleted behind SQLite's back; our own xDelete forgets the record.
    if (errno == ENOENT) return {};
    return base::Error::FromErrno("open " + path, errno);
  }
  for (auto it = record.preImages.rbegin(); it != record.preImages.rend();
       ++it) {
    if (base::Error err = writeAt(fd.Get(), path, it->bytes, it->offset))
      return err;
  }
  if (ftruncate(fd.Get(), record.syncedSize) != 0)
    return base::Error::FromErrno("truncate " + path, errno);
  return fd.Close(path);
}

}  // namespace

// The bookkeeping, and SQLite's callbacks as its static members so that they
// may reach it.
struct PowerCutVfs::State {
  // The file SQLite holds: ours, then the wrapped VFS's right after it.
  struct File {
    sqlite3_file base;  // first: SQLite's pointer is a pointer to File
    sqlite3_file* real;
    State* owner;
    PathRecord* record;  // nullptr: not tracked
    int epoch;           // the one it was opened in
  };

  explicit State(sqlite3_vfs* real);

  static File& fileOf(sqlite3_file* file) {
    return *reinterpret_cast<File*>(file);
  }
  template <auto Method, typename... Args>
  static auto passOn(sqlite3_file* file, Args... args) {
    sqlite3_file* real = fileOf(file).real;
    return (real->pMethods->*Method)(real, args...);
  }
  template <auto Method, typename... Args>
  static auto vfsPassOn(sqlite3_vfs* vfs, Args... args) {
    sqlite3_vfs* real = static_cast<State*>(vfs->pAppData)->real;
    return (real->*Method)(real, args...);
  }
  // Runs `act` on the wrapped file once [from, to) is remembered, with mu
  // held; a dead file's change succeeds without it.
  template <typename Act>
  static int change(sqlite3_file* file, sqlite3_int64 from, sqlite3_int64 to,
                    Act act) {
    File& f = fileOf(file);
    std::scoped_lock lock(f.owner->mu);
    if (f.owner->dead(f)) return SQLITE_OK;
    if (f.record != nullptr) {
      if (const int rc = f.owner->remember(f, from, to)) return rc;
    }
    return act(*f.owner, f.real);
  }

  static const sqlite3_io_methods* methods(int version);
  static sqlite3_io_methods methodsOf(int version);
  static int vfsOpen(sqlite3_vfs* vfs, sqlite3_filename name,
                     sqlite3_file* file, int flags, int* outFlags);
  static int vfsDelete(sqlite3_vfs* vfs, const char* path, int syncDir);
  static int fileClose(sqlite3_file* file);
  static int fileSync(sqlite3_file* file, int flags);

  // With mu held.
  bool dead(const File& f) const { return f.epoch < epoch; }
  int remember(File& f, sqlite3_int64 from, sqlite3_int64 to);

  // Read-only after construction.
  sqlite3_vfs* const real;
  sqlite3_vfs vfs{};

  // Guarded by mu.
  mutable std::mutex mu;
  int epoch = 0;  // Cut counts it up; files opened in an earlier one are dead
  int openFiles = 0;
  int deadFiles = 0;  // of openFiles, those opened before the last Cut
  // Never erased: open files point into it.
  std::unordered_map<std::string, PathRecord> paths;
  int syncs = 0;
  std::uint64_t bytesWritten = 0;
};

PowerCutVfs::State::State(sqlite3_vfs* real) : real(real) {
  vfs.iVersion = std::min(real->iVersion, 3);
  vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = "power-cut";
  vfs.pAppData = this;
  vfs.xOpen = vfsOpen;
  vfs.xDelete = vfsDelete;
  vfs.xAccess = vfsPassOn<&sqlite3_vfs::xAccess, const char*, int, int*>;
  vfs.xFullPathname =
      vfsPassOn<&sqlite3_vfs::xFullPathname, const char*, int, char*>;
  vfs.xDlOpen = vfsPassOn<&sqlite3_vfs::xDlOpen, const char*>;
  vfs.xDlError = vfsPassOn<&sqlite3_vfs::xDlError, int, char*>;
  vfs.xDlSym = vfsPassOn<&sqlite3_vfs::xDlSym, void*, const char*>;
  vfs.xDlClose = vfsPassOn<&sqlite3_vfs::xDlClose, void*>;
  vfs.xRandomness = vfsPassOn<&sqlite3_vfs::xRandomness, int, char*>;
  vfs.xSleep = vfsPassOn<&sqlite3_vfs::xSleep, int>;
  vfs.xCurrentTime = vfsPassOn<&sqlite3_vfs::xCurrentTime, double*>;
  vfs.xGetLastError = vfsPassOn<&sqlite3_vfs::xGetLastError, int, char*>;
  // SQLite calls those below only as far as iVersion, the wrapped one's.
  vfs.xCurrentTimeInt64 =
      vfsPassOn<&sqlite3_vfs::xCurrentTimeInt64, sqlite3_int64*>;
  vfs.xSetSystemCall =
      vfsPassOn<&sqlite3_vfs::xSetSystemCall, const char*, sqlite3_syscall_ptr>;
  vfs.xGetSystemCall = vfsPassOn<&sqlite3_vfs::xGetSystemCall, const char*>;
  vfs.xNextSystemCall = vfsPassOn<&sqlite3_vfs::xNextSystemCall, const char*>;
}

const sqlite3_io_methods* PowerCutVfs::State::methods(int version) {
  static const sqlite3_io_methods kByVersion[] = {methodsOf(1), methodsOf(2),
                                                  methodsOf(3)};
  return &kByVersion[std::clamp(version, 1, 3) - 1];
}

sqlite3_io_methods PowerCutVfs::State::methodsOf(int version) {
  using M = sqlite3_io_methods;
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = fileClose;
  m.xRead = passOn<&M::xRead, void*, int, sqlite3_int64>;
  m.xWrite = [](sqlite3_file* file, const void* buf, int n, sqlite3_int64 at) {
    return change(file, at, at + n, [&](State& s, sqlite3_file* real) {
      const int rc = real->pMethods->xWrite(real, buf, n, at);
      if (rc == SQLITE_OK) s.bytesWritten += static_cast<std::uint64_t>(n);
      return rc;
    });
  };
  m.xTruncate = [](sqlite3_file* file, sqlite3_int64 size) {
    return change(file, size, INT64_MAX, [&](State&, sqlite3_file* real) {
      return real->pMethods->xTruncate(real, size);
    });
  };
  m.xSync = fileSync;
  m.xFileSize = passOn<&M::xFileSize, sqlite3_int64*>;
  m.xLock = passOn<&M::xLock, int>;
  m.xUnlock = passOn<&M::xUnlock, int>;
  m.xCheckReservedLock = passOn<&M::xCheckReservedLock, int*>;
  m.xFileControl = [](sqlite3_file* file, int op, void* arg) {
    if (op != SQLITE_FCNTL_SIZE_HINT)
      return passOn<&M::xFileControl>(file, op, arg);
    // The wrapped file may grow to the hint at once, with no xWrite.
    return change(file, 0, 0, [&](State&, sqlite3_file* real) {
      return real->pMethods->xFileControl(real, op, arg);
    });
  };
  m.xSectorSize = passOn<&M::xSectorSize>;
  m.xDeviceCharacteristics = passOn<&M::xDeviceCharacteristics>;
  if (version >= 2) {
    m.xShmMap = passOn<&M::xShmMap, int, int, int, void volatile**>;
    m.xShmLock = passOn<&M::xShmLock, int, int, int>;
    m.xShmBarrier = passOn<&M::xShmBarrier>;
    m.xShmUnmap = passOn<&M::xShmUnmap, int>;
  }
  if (version >= 3) {
    // A SQLite built to write through its mapping would change pages without
    // xWrite; with no mapping it reads and writes through xRead and xWrite.
    m.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** pp) {
      *pp = nullptr;
      return SQLITE_OK;
    };
    m.xUnfetch = passOn<&M::xUnfetch, sqlite3_int64, void*>;
  }
  return m;
}

int PowerCutVfs::State::vfsOpen(sqlite3_vfs* vfs, sqlite3_filename name,
                                sqlite3_file* file, int flags, int* outFlags) {
  State& s = *static_cast<State*>(vfs->pAppData);
  File& f = fileOf(file);
  sqlite3_file* real = reinterpret_cast<sqlite3_file*>(&f + 1);
  real->pMethods = nullptr;
  const int rc = s.real->xOpen(s.real, name, real, flags, outFlags);
  if (rc != SQLITE_OK) {
    // SQLite closes a file that failed to open only if it has methods; ours
    // has none, so the wrapped one is closed here.
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    file->pMethods = nullptr;
    return rc;
  }
  std::scoped_lock lock(s.mu);
  f.real = real;
  f.owner = &s;
  f.record = nullptr;
  f.epoch = s.epoch;
  if (name != nullptr && (flags & kTrackedKinds) != 0) {
    f.record = &s.paths[name];
    f.record->openedIn = s.epoch;
  }
  ++s.openFiles;
  file->pMethods = methods(real->pMethods->iVersion);
  return SQLITE_OK;
}

int PowerCutVfs::State::vfsDelete(sqlite3_vfs* vfs, const char* path,
                                  int syncDir) {
  State& s = *static_cast<State*>(vfs->pAppData);
  std::scoped_lock lock(s.mu);
  const auto it = s.paths.find(path);
  // A connection from before the cut is closing: it deletes its WAL once
  // that file is closed, its database still open, so the path's epoch
  // decides.
  if (it != s.paths.end() && s.deadFiles > 0 && it->second.openedIn < s.epoch)
    return SQLITE_OK;
  const int rc = s.real->xDelete(s.real, path, syncDir);
  if (rc == SQLITE_OK && it != s.paths.end()) it->second.forget();
  return rc;
}

int PowerCutVfs::State::fileClose(sqlite3_file* file) {
  File& f = fileOf(file);
  const int rc = f.real->pMethods->xClose(f.real);
  std::scoped_lock lock(f.owner->mu);
  --f.owner->openFiles;
  if (f.owner->dead(f)) --f.owner->deadFiles;
  return rc;
}

int PowerCutVfs::State::fileSync(sqlite3_file* file, int flags) {
  File& f = fileOf(file);
  std::scoped_lock lock(f.owner->mu);
  if (f.owner->dead(f)) return SQLITE_OK;
  const int rc = f.real->pMethods->xSync(f.real, flags);
  if (rc != SQLITE_OK) return rc;
  ++f.owner->syncs;
  if (f.record != nullptr) f.record->forget();
  return SQLITE_OK;
}

// Keeps the bytes of [from, to) the file holds now, and its size if this is
// its first change since its last sync.
int PowerCutVfs::State::remember(File& f, sqlite3_int64 from,
                                 sqlite3_int64 to) {
  sqlite3_int64 size = 0;
  if (const int rc = f.real->pMethods->xFileSize(f.real, &size)) return rc;
  PathRecord& record = *f.record;
  if (!record.changed) {
    record.changed = true;
    record.syncedSize = size;
  }
  to = std::min(to, size);
  for (sqlite3_int64 at = from; at < to; at += kPiece) {
    std::string old(static_cast<std::size_t>(std::min(kPiece, to - at)), '\0');
    const int rc = f.real->pMethods->xRead(f.real, old.data(),
                                           static_cast<int>(old.size()), at);
    if (rc != SQLITE_OK) return rc;
    record.preImages.push_back({at, std::move(old)});
  }
  return SQLITE_OK;
}

PowerCutVfs::PowerCutVfs() {
  [[maybe_unused]] const bool another = instanceLive.exchange(true);
  assert(!another);
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  assert(real != nullptr);
  state = std::make_unique<State>(real);
  sqlite3_vfs_register(&state->vfs, 1);
}

PowerCutVfs::~PowerCutVfs() {
  {
    std::scoped_lock lock(state->mu);
    assert(state->openFiles == 0);
  }
  sqlite3_vfs_unregister(&state->vfs);
  instanceLive = false;
}

void PowerCutVfs::Cut() {
  std::scoped_lock lock(state->mu);
  for (auto& [path, record] : state->paths) {
    if (!record.changed) continue;
    if (base::Error err = restore(path, record))
      ADD_FAILURE() << "power cut: " << err.Text();
    record.forget();
  }
  ++state->epoch;
  state->deadFiles = state->openFiles;
}

bool PowerCutVfs::Dead() const {
  std::scoped_lock lock(state->mu);
  return state->deadFiles > 0;
}

int PowerCutVfs::Syncs() const {
  std::scoped_lock lock(state->mu);
  return state->syncs;
}

std::uint64_t PowerCutVfs::BytesWritten() const {
  std::scoped_lock lock(state->mu);
  return state->bytesWritten;
}

}  // namespace velt::testutil
