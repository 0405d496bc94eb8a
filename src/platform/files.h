#pragma once
// File-system operations with the program's error texts: each failure reads
// "<operation> <path>: <system text>", e.g. "open /etc/x: permission denied".
// Descriptors are opened O_CLOEXEC; any thread may call these.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velt::platform {

// Owns one file descriptor and closes it quietly when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd; }
  bool Valid() const { return fd >= 0; }
  int Release();
  // Closes now and reports a failure of close ("close PATH: ...").
  base::Error Close(std::string_view path);

 private:
  int fd = -1;
};

// Writes all of `data` to standard output, lines of log records (one write
// for all of them unless the system splits it); failures are dropped. A
// failed write loses the rest of the line it was in, and the writing goes
// on with the next line, as if each line had been written on its own. Calls
// from different threads take turns, so that their data never interleaves,
// not even in a pipe (which splits a write of more than PIPE_BUF bytes) or
// after a short write.
void WriteStdout(std::string_view data);

// The whole content of the file at `path`.
base::Result<std::string> ReadFile(const std::string& path);

// Creates `path` and its missing parents with `mode` less the file-creation
// mask. An existing directory is fine; an existing file that is not a
// directory fails with "mkdir PATH: not a directory".
base::Error MakeDirs(const std::string& path, mode_t mode);

// Creates a new file at `path` for writing, failing when anything (a
// symbolic link included) already has that name; `mode` less the mask.
base::Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode);

base::Error RemoveFile(const std::string& path);

// Flushes the directory `dir` itself to disk, so that names made, renamed or
// removed in it outlast a power cut.
base::Error SyncDir(const std::string& dir);

// Renames `from` to `to`; false, and no error, when `from` does not exist.
base::Result<bool> RenameIfPresent(const std::string& from,
                                   const std::string& to);

// Makes `path` a file that only its owner may read and write: creates it
// empty when missing, and sets its mode to exactly `mode`. A symbolic link
// as the last element is refused.
base::Error MakePrivateFile(const std::string& path, mode_t mode);

// Sets the permission bits of `path` to exactly `mode`.
base::Error SetMode(const std::string& path, mode_t mode);

// Opens the regular file `path` for reading. A symbolic link as the last
// element is refused, and so is anything that is not a regular file ("open
// PATH: not a regular file"): the open never blocks (a FIFO) and never makes
// a terminal ours, so a hostile entry cannot hang or steer the caller.
base::Result<UniqueFd> OpenForReading(const std::string& path);

// What tells one file from another, and what tells one content from
// another without reading it.
struct FileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  mode_t Mode = 0;  // the permission bits alone
  std::uint64_t Size = 0;
  std::int64_t MtimeNs = 0;  // last modification, ns since the epoch
  std::int64_t CtimeNs = 0;  // last status change, ns since the epoch
};
base::Result<FileIdentity> Identify(int fd, const std::string& path);

// A regular file open for reading and what it was once it was open.
struct OpenFile {
  UniqueFd Fd;
  FileIdentity Identity;
};
// Opens `path` as OpenForReading does and identifies it from the one look
// that found it to be a regular file. Fails as OpenForReading does.
base::Result<OpenFile> OpenAndIdentify(const std::string& path);

// Whether `now` is the very file `then` describes (device and inode), with
// the same content as far as its size and times tell. A status change of 0
// in `then` is unknown (a row of an older record) and not compared; the
// permission bits are not compared.
bool SameFile(const FileIdentity& now, const FileIdentity& then);

// One entry of a directory, as lstat sees it (a link is not followed).
struct DirEntry {
  std::string Name;
  bool Regular = false;  // a regular file, not a link or anything else
  FileIdentity Identity;
};

// A directory read a piece at a time, so that no listing of the whole of it
// is ever held. One thread.
class DirReader {
 public:
  // Opens the directory `dir` (named in errors) for reading.
  static base::Result<DirReader> Open(const std::string& dir);
  DirReader(DirReader&&) noexcept = default;
  DirReader& operator=(DirReader&&) = delete;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  // The next entries but "." and "..", at most `max` (at least one), in no
  // particular order; none once every entry was read. An entry that goes
  // while it is read is left out. An entry made or renamed meanwhile may or
  // may not come.
  base::Result<std::vector<DirEntry>> Next(std::size_t max);
  // The entry `name` of the directory as lstat sees it now; none when
  // nothing has that name (or lstat fails: Next leaves such an entry out).
  std::optional<DirEntry> Stat(const std::string& name) const;

 private:
  using Stream = std::unique_ptr<DIR, int (*)(DIR*)>;
  DirReader(Stream stream, std::string dir)
      : stream(std::move(stream)), dir(std::move(dir)) {}

  Stream stream;
  std::string dir;
};

// A new file written under a temporary name in a directory and put in place
// under its final name in one step by Commit, so that the final name only
// ever shows a whole file. Removed again unless committed. One thread.
class PendingFile {
 public:
  // Opens `dir` without following a symbolic link as its last element and
  // creates a temporary file in it with `mode` less the mask. Refuses when
  // `name` in `dir` is `keep` itself ("create DEST: is the source file
  // itself"), so that Commit can never replace it. Errors name DEST, the
  // final path, except a failure to open `dir`, which names `dir`.
  static base::Result<PendingFile> Create(const std::string& dir,
                                          const std::string& name, mode_t mode,
                                          const FileIdentity& keep);
  PendingFile(PendingFile&& other) noexcept = default;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int Fd() const { return fd.Get(); }
  const std::string& Path() const { return dest; }  // the final path
  // Flushes the bytes to disk, renames the file to its final name (what had
  // that name is replaced; a symbolic link there is replaced, not followed)
  // and flushes the directory. Returns the file as it was once its bytes
  // were on disk, which the rename keeps.
  base::Result<FileIdentity> Commit();

 private:
  PendingFile(UniqueFd dirFd, UniqueFd fd, std::string tmpName,
              std::string name, std::string dest);

  UniqueFd dirFd;
  UniqueFd fd;
  std::string tmpName;  // in dirFd; empty once committed or moved from
  std::string name;
  std::string dest;
};

// Removes from `dir` the regular files named as a PendingFile names its
// temporary file ("." NAME ".tmp-" and six characters of [a-z0-9]): what a
// PendingFile cut short by a crash or a power cut left behind. Call it while
// no PendingFile in `dir` is being written. `dir` is opened without
// following a symbolic link as its last element, and nothing in it is
// followed: a link, a directory or anything else of such a name stays, and
// so does every other name. Returns how many files were removed, 0 when
// `dir` does not exist; stops at the first failure, whose text names `dir`
// or the entry.
base::Result<int> RemoveStalePendingFiles(const std::string& dir);

// Removes the entry `name` of `dir` when it is a regular file that `same`
// accepts, from what lstat sees of it. `dir` is opened without following a
// symbolic link as its last element, and `name` is never followed: a link
// there is no regular file. Returns whether it removed the file; false,
// and no error, when `dir` or `name` does not exist, `name` is no regular
// file or `same` refuses it. Errors name DIR/NAME, except a failure to open
// `dir`, which names `dir`.
base::Result<bool> RemoveFileIf(
    const std::string& dir, const std::string& name,
    const std::function<bool(const FileIdentity&)>& same);

// Opens `path` for writing, creating it with `mode` less the mask or
// emptying it; a symbolic link as the last element is refused.
base::Result<UniqueFd> CreateOrTruncate(const std::string& path, mode_t mode);

// Reads up to `len` bytes at `offset` of `fd`; 0 at the end of the file.
base::Result<std::size_t> ReadAt(int fd, const std::string& path,
                                 std::uint64_t offset, char* buf,
                                 std::size_t len);

// What ReadAtAndPast read: `Bytes` bytes into the buffer, and whether the
// file went on past them.
struct EndRead {
  std::size_t Bytes = 0;
  bool Past = false;
};
// Reads up to `len` bytes at `offset` of `fd` and, in the same read, one
// byte past them, which it keeps to itself: a caller that expects the file
// to end at offset + len learns without a stat whether it goes on. Past is
// true only when all `len` bytes came too; fewer than `len` bytes is a
// short read or a file that ends sooner, which a read at their end tells.
base::Result<EndRead> ReadAtAndPast(int fd, const std::string& path,
                                    std::uint64_t offset, char* buf,
                                    std::size_t len);

// Streams everything from `from` to `to` in pieces; `onBytes`, when given,
// sees each piece as it was read.
base::Error CopyData(
    int from, const std::string& fromPath, int to, const std::string& toPath,
    const std::function<void(std::string_view)>& onBytes = nullptr);

// Writes `content` as the whole file at `path`: a new file gets `mode` less
// the mask, an existing one is emptied first and keeps its mode.
base::Error WriteWholeFile(const std::string& path, std::string_view content,
                           mode_t mode);

// Puts the file `from` in place of `to` in one step: flushes its bytes to
// disk, sets its mode to exactly `mode`, renames it and flushes the
// directory, so that a power cut leaves either the old file or the whole
// new one. Fails with the first step that fails.
base::Error InstallFile(const std::string& from, const std::string& to,
                        mode_t mode);

// Replaces the file at `path` by `content` as a whole: the bytes go to a new
// file in the same directory with `mode` less the mask, are flushed to disk
// and renamed over `path`, and the directory is flushed. A failure leaves the
// old file as it was and no new file behind; its text names `path`.
base::Error ReplaceFile(const std::string& path, std::string_view content,
                        mode_t mode);

}  // namespace velt::platform
