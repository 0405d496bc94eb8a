#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/path.h"

// Files past 2 GiB are read and copied whole on 32-bit targets too.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace velt::platform {
namespace {

using base::Error;

Error pathError(const char* op, std::string_view path, int errnum) {
  return Error::FromErrno(std::string(op) + " " + std::string(path), errnum);
}

// The file-creation mask, read from /proc/self/status ("Umask:\t0022"), so
// that no thread ever sees it changed. Only a kernel without that line (before
// Linux 4.7) reads it by setting it and putting it back at once.
mode_t currentUmask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// write may take only part of the data, so each turn drops what was taken: 10 bytes with 4 written
// leave 6 for the next call. Empty data makes no call and succeeds.
Error writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A PendingFile's temporary name: "." NAME kPendingMark and kSuffixSize
// characters of kSuffixChars. A leading dot and a random tail: no watcher
// takes it for a document, and nobody can plant a file under the name
// beforehand.
constexpr std::string_view kPendingMark = ".tmp-";
constexpr std::string_view kSuffixChars =
    "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixSize = 6;

std::string randomSuffix() {
  unsigned char bytes[kSuffixSize];
  if (getentropy(bytes, sizeof bytes) != 0) {
    // Cannot happen for 6 bytes on Linux; O_EXCL still keeps us safe.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes, &t, sizeof bytes);
  }
  std::string out;
  for (unsigned char b : bytes) out += kSuffixChars[b % kSuffixChars.size()];
  return out;
}

std::string pendingName(const std::string& name) {
  return "." + name + std::string(kPendingMark) + randomSuffix();
}

// Whether `entry` has the form pendingName gives, with a non-empty NAME.
bool isPendingName(std::string_view entry) {
  if (entry.size() < 2 + kPendingMark.size() + kSuffixSize ||
      entry.front() != '.') {
    return false;
  }
  const std::string_view tail =
      entry.substr(entry.size() - kPendingMark.size() - kSuffixSize);
  return tail.substr(0, kPendingMark.size()) == kPendingMark &&
         tail.find_first_not_of(kSuffixChars, kPendingMark.size()) ==
             std::string_view::npos;
}

// "a" gives ".", "/a" gives "/", and "/srv/a" gives "/srv".
std::string parentDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Without the self check the descriptor would be closed and its dead number then stored back by
// Release.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

int UniqueFd::Release() {
  const int out = fd;
  fd = -1;
  return out;
}

// Releasing first keeps the destructor from closing the same number again, which by then may
// belong to another file. Needs a valid descriptor: an empty one passes -1 to close and fails.
Error UniqueFd::Close(std::string_view path) {
  // close is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (::close(Release()) != 0) return pathError("close", path, errno);
  return {};
}

void WriteStdout(std::string_view data) {
  // A log sink has nowhere to report its own failure (a closed pipe, a full
  // disk); the record is lost, the daemon goes on.
  static std::mutex turn;
  std::scoped_lock lock(turn);
  while (!data.empty()) {
    const ssize_t n = write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // Only the rest of the line the failure cut is lost, as if each line
    // had been written on its own; the next line is tried.
    const std::size_t next = data.find('\n');
    data.remove_prefix(next == std::string_view::npos ? data.size() : next + 1);
  }
}

base::Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return pathError("open", path, errno);
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

Error MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: skip trailing slashes, then the last element.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "a/b/" the trailing slash goes first (end 3), then "b" (start 2), and the parent passed on
  // is "a". A start of 0 or 1 leaves no parent to make, as in "a" or "/a".
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (Error err = MakeDirs(path.substr(0, start - 1), mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    const int errnum = errno;
    // "a/." and a directory made meanwhile by someone else are fine.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, errnum);
  }
  return {};
}

base::Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode) {
  UniqueFd fd(open(path.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.Valid()) return pathError("open", path, errno);
  return fd;
}

Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return pathError("remove", path, errno);
  return {};
}

Error SyncDir(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return pathError("open", dir, errno);
  if (fsync(fd.Get()) != 0) return pathError("sync", dir, errno);
  return {};
}

base::Result<bool> RenameIfPresent(const std::string& from,
                                   const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return pathError("rename", from, errno);
}

// Without O_TRUNC existing content stays. The open applies `mode` only to a new file, and less the
// mask; the fchmod makes it exact in both cases.
Error MakePrivateFile(const std::string& path, mode_t mode) {
  UniqueFd fd(
      open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.Valid()) return pathError("open", path, errno);
  if (fchmod(fd.Get(), mode) != 0) return pathError("chmod", path, errno);
  return fd.Close(path);
}

Error SetMode(const std::string& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) return pathError("chmod", path, errno);
  return {};
}

namespace {

// Widened before the multiplication, so a 32-bit time_t cannot overflow it: 1 s and 500000000 ns
// give 1500000000.
std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The mask 07777 drops the file type: st_mode 0100644 becomes 0644. The setuid, setgid and sticky
// bits stay.
FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<mode_t>(st.st_mode & 07777),
                      static_cast<std::uint64_t>(st.st_size),
                      nanoseconds(st.st_mtim),
                      nanoseconds(st.st_ctim)};
}

// Opens the directory `dir`, refusing a symbolic link as its last element.
// A failure keeps its errno.
base::Result<UniqueFd> openDirNoFollow(const std::string& dir) {
  UniqueFd dirFd(
      open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.Valid()) return dirFd;
  const int errnum = errno;
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error::New("open " + dir + ": a symbolic link, not a directory");
  }
  return pathError("open", dir, errnum);
}

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A stream over the directory `dirFd` (named `dir` in errors), which it
// takes; closing the stream closes the descriptor.
base::Result<DirStream> streamOf(UniqueFd dirFd, const std::string& dir) {
  const int fd = dirFd.Release();
  DirStream stream(fdopendir(fd), closedir);
  if (!stream) {
    const int errnum = errno;
    close(fd);
    return pathError("open", dir, errnum);
  }
  return stream;
}

// The next name in `stream` (of `dir`) but "." and ".."; null at the end.
// It lasts until the next read of `stream`.
base::Result<const char*> nextName(DIR* stream, const std::string& dir) {
  for (;;) {
    errno = 0;
    const dirent* d = readdir(stream);
    if (d == nullptr) {
      if (errno != 0) return pathError("read", dir, errno);
      return nullptr;
    }
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") return d->d_name;
  }
}

// Calls `onName` with each name in `stream` (of `dir`) but "." and "..".
Error eachName(DIR* stream, const std::string& dir,
               const std::function<void(const char* name)>& onName) {
  for (;;) {
    base::Result<const char*> name = nextName(stream, dir);
    if (!name) return name.error();
    if (*name == nullptr) return {};
    onName(*name);
  }
}

}  // namespace

bool SameFile(const FileIdentity& now, const FileIdentity& then) {
  return now.Device == then.Device && now.Inode == then.Inode &&
         now.Size == then.Size && now.MtimeNs == then.MtimeNs &&
         (then.CtimeNs == 0 || now.CtimeNs == then.CtimeNs);
}

base::Result<FileIdentity> Identify(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return pathError("stat", path, errno);
  return identityOf(st);
}

base::Result<OpenFile> OpenAndIdentify(const std::string& path) {
  // A device is not even opened (opening some has effects); the fstat below
  // covers an entry swapped in between.
  struct stat before;
  if (lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode) &&
      !S_ISLNK(before.st_mode)) {
    return Error::New("open " + path + ": not a regular file");
  }
  UniqueFd fd(open(path.c_str(),
                   O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return pathError("open", path, errno);
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::New("open " + path + ": not a regular file");
  }
  return OpenFile{std::move(fd), identityOf(st)};
}

base::Result<UniqueFd> OpenForReading(const std::string& path) {
  base::Result<OpenFile> file = OpenAndIdentify(path);
  if (!file) return file.error();
  return std::move(file->Fd);
}

base::Result<DirReader> DirReader::Open(const std::string& dir) {
  UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.Valid()) return pathError("open", dir, errno);
  base::Result<DirStream> stream = streamOf(std::move(dirFd), dir);
  if (!stream) return stream.error();
  return DirReader(std::move(*stream), dir);
}

base::Result<std::vector<DirEntry>> DirReader::Next(std::size_t max) {
  std::vector<DirEntry> entries;
  while (entries.size() < std::max<std::size_t>(max, 1)) {
    base::Result<const char*> name = nextName(stream.get(), dir);
    if (!name) return name.error();
    if (*name == nullptr) break;
    if (std::optional<DirEntry> entry = Stat(*name)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

std::optional<DirEntry> DirReader::Stat(const std::string& name) const {
  struct stat st;
  if (fstatat(dirfd(stream.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return std::nullopt;
  }
  return DirEntry{name, S_ISREG(st.st_mode) != 0, identityOf(st)};
}

base::Result<PendingFile> PendingFile::Create(const std::string& dir,
                                              const std::string& name,
                                              mode_t mode,
                                              const FileIdentity& keep) {
  const std::string dest = base::CleanPath(dir + "/" + name);
  base::Result<UniqueFd> opened = openDirNoFollow(dir);
  if (!opened) return opened.error();
  UniqueFd dirFd = std::move(*opened);
  struct stat st;
  if (fstatat(dirFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<std::uint64_t>(st.st_dev) == keep.Device &&
      static_cast<std::uint64_t>(st.st_ino) == keep.Inode) {
    return Error::New("create " + dest + ": is the source file itself");
  }
  for (int tries = 0; tries < 100; ++tries) {
    const std::string tmpName = pendingName(name);
    UniqueFd fd(openat(dirFd.Get(), tmpName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode));
    if (fd.Valid()) {
      return PendingFile(std::move(dirFd), std::move(fd), tmpName, name, dest);
    }
    if (errno != EEXIST) return pathError("create", dest, errno);
  }
  return pathError("create", dest, EEXIST);
}

PendingFile::PendingFile(UniqueFd dirFd, UniqueFd fd, std::string tmpName,
                         std::string name, std::string dest)
    : dirFd(std::move(dirFd)),
      fd(std::move(fd)),
      tmpName(std::move(tmpName)),
      name(std::move(name)),
      dest(std::move(dest)) {}

// Runs for moved-from objects too: their dirFd is -1, so only the object that holds the directory
// removes the file.
PendingFile::~PendingFile() {
  if (!tmpName.empty() && dirFd.Valid()) {
    unlinkat(dirFd.Get(), tmpName.c_str(), 0);
  }
}

base::Result<FileIdentity> PendingFile::Commit() {
  if (fsync(fd.Get()) != 0) return pathError("sync", dest, errno);
  base::Result<FileIdentity> made = Identify(fd.Get(), dest);
  if (!made) return made.error();
  if (Error err = fd.Close(dest)) return err;
  if (renameat(dirFd.Get(), tmpName.c_str(), dirFd.Get(), name.c_str()) != 0) {
    return pathError("rename", dest, errno);
  }
  tmpName.clear();
  // The new name lasts only once the directory entry is on disk.
  fsync(dirFd.Get());
  return made;
}

base::Result<int> RemoveStalePendingFiles(const std::string& dir) {
  base::Result<UniqueFd> opened = openDirNoFollow(dir);
  if (!opened) {
    if (opened.error().Errno() == ENOENT) return 0;
    return opened.error();
  }
  base::Result<DirStream> stream = streamOf(std::move(*opened), dir);
  if (!stream) return stream.error();
  // The names first, so that no removal changes the listing under way.
  std::vector<std::string> stale;
  if (Error err = eachName(stream->get(), dir, [&](const char* name) {
        if (isPendingName(name)) stale.emplace_back(name);
      })) {
    return err;
  }
  const int fd = dirfd(stream->get());
  int removed = 0;
  for (const std::string& name : stale) {
    const std::string path = base::CleanPath(dir + "/" + name);
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return pathError("stat", path, errno);
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Should a link take the file's place meanwhile, unlinkat removes the
    // link itself, never what it points to.
    if (unlinkat(fd, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return pathError("remove", path, errno);
    }
    ++removed;
  }
  return removed;
}

base::Result<bool> RemoveFileIf(
    const std::string& dir, const std::string& name,
    const std::function<bool(const FileIdentity&)>& same) {
  base::Result<UniqueFd> opened = openDirNoFollow(dir);
  if (!opened) {
    if (opened.error().Errno() == ENOENT) return false;
    return opened.error();
  }
  const std::string path = base::CleanPath(dir + "/" + name);
  struct stat st;
  if (fstatat(opened->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return pathError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode) || !same(identityOf(st))) return false;
  // Should a link take the file's place meanwhile, unlinkat removes the
  // link itself, never what it points to.
  if (unlinkat(opened->Get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return pathError("remove", path, errno);
  }
  // The removal lasts only once the directory entry is on disk.
  fsync(opened->Get());
  return true;
}

base::Result<UniqueFd> CreateOrTruncate(const std::string& path, mode_t mode) {
  UniqueFd fd(open(path.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.Valid()) return pathError("open", path, errno);
  return fd;
}

// pread leaves the descriptor's own position alone. The count can be below `len`, so a caller that
// needs exactly `len` bytes must call again from the new offset.
base::Result<std::size_t> ReadAt(int fd, const std::string& path,
                                 std::uint64_t offset, char* buf,
                                 std::size_t len) {
  for (;;) {
    const ssize_t n = pread(fd, buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return pathError("read", path, errno);
  }
}

base::Result<EndRead> ReadAtAndPast(int fd, const std::string& path,
                                    std::uint64_t offset, char* buf,
                                    std::size_t len) {
  char past;
  iovec parts[2] = {{buf, len}, {&past, 1}};
  for (;;) {
    const ssize_t n = preadv(fd, parts, 2, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path, errno);
    const auto got = static_cast<std::size_t>(n);
    return EndRead{std::min(got, len), got > len};
  }
}

// Starts at the current positions of both descriptors and leaves both open. `onBytes` runs before
// the piece is written, so after a failed write it has seen bytes that may not be in `to`.
Error CopyData(int from, const std::string& fromPath, int to,
               const std::string& toPath,
               const std::function<void(std::string_view)>& onBytes) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", fromPath, errno);
    if (n == 0) return {};
    const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    if (onBytes) onBytes(piece);
    if (Error err = writeAll(to, piece, toPath)) {
      return err;
    }
  }
}

// Follows a symbolic link at `path`, unlike CreateOrTruncate.
Error WriteWholeFile(const std::string& path, std::string_view content,
                     mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return pathError("open", path, errno);
  if (Error err = writeAll(fd.Get(), content, path)) return err;
  return fd.Close(path);
}

// The mode is set before the rename, so the file appears under `to` with it already in place. Both
// names must be on one file system, since rename does not cross to another.
Error InstallFile(const std::string& from, const std::string& to,
                  mode_t mode) {
  UniqueFd fd(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return pathError("open", from, errno);
  if (fsync(fd.Get()) != 0) return pathError("sync", from, errno);
  if (fchmod(fd.Get(), mode) != 0) return pathError("chmod", from, errno);
  if (rename(from.c_str(), to.c_str()) != 0) {
    return pathError("rename", from, errno);
  }
  UniqueFd dir(open(parentDir(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) fsync(dir.Get());
  return {};
}

Error ReplaceFile(const std::string& path, std::string_view content,
                  mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (!fd.Valid()) return pathError("open", path, errno);
  tmp = name.data();
  Error err;
  // mkostemp creates the file with mode 0600 and fchmod ignores the mask, so the mask is applied
  // by hand: 0666 with a mask of 022 gives 0644.
  if (fchmod(fd.Get(), mode & ~currentUmask()) != 0) {
    err = pathError("chmod", path, errno);
  }
  if (!err) err = writeAll(fd.Get(), content, path);
  if (!err && fsync(fd.Get()) != 0) err = pathError("sync", path, errno);
  // Closes even after an earlier failure, but a close error counts only when nothing failed before
  // it. The rename waits for this result.
  if (Error closeErr = fd.Close(path); !err) err = closeErr;
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) {
    err = pathError("rename", path, errno);
  }
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  // The rename lasts only once the directory entry is on disk.
  UniqueFd dir(open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) fsync(dir.Get());
  return {};
}

}  // namespace velt::platform
