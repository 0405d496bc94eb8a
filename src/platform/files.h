#pragma once
// File-system operations with the program's error texts: each failure reads
// "<operation> <path>: <system text>", e.g. "open /etc/x: permission denied".
// Descriptors are opened O_CLOEXEC; any thread may call these.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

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

// Writes all of `data` to standard output (one write for a log line unless
// the system splits it); failures are dropped.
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

// Opens `path` for reading; a symbolic link as the last element is refused.
base::Result<UniqueFd> OpenForReading(const std::string& path);

// Opens `path` for writing, creating it with `mode` less the mask or
// emptying it; a symbolic link as the last element is refused.
base::Result<UniqueFd> CreateOrTruncate(const std::string& path, mode_t mode);

// The size of the open file `fd` (named `path` in errors).
base::Result<std::uint64_t> FileSize(int fd, const std::string& path);

// Reads up to `len` bytes at `offset` of `fd`; 0 at the end of the file.
base::Result<std::size_t> ReadAt(int fd, const std::string& path,
                                 std::uint64_t offset, char* buf,
                                 std::size_t len);

// Streams everything from `from` to `to` in pieces.
base::Error CopyData(int from, const std::string& fromPath, int to,
                     const std::string& toPath);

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
