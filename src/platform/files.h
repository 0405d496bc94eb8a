#pragma once
// File-system operations with the program's error texts: each failure reads
// "<operation> <path>: <system text>", e.g. "open /etc/x: permission denied".
// Descriptors are opened O_CLOEXEC; any thread may call these.

#include <sys/types.h>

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

// Replaces the file at `path` by `content` as a whole: the bytes go to a new
// file in the same directory with `mode` less the mask, are flushed to disk
// and renamed over `path`, and the directory is flushed. A failure leaves the
// old file as it was and no new file behind; its text names `path`.
base::Error ReplaceFile(const std::string& path, std::string_view content,
                        mode_t mode);

}  // namespace velt::platform
