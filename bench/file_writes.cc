/*
 * File helpers built straight on open, read and write. Two loops, writeAll and readFull, hide
 * short transfers and interrupted calls from the public functions, and Fd closes each descriptor
 * on every return path.
 */
#include "bench/file_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velt::bench {
namespace {

// 1 MiB: the copy buffer's size and also the unit in which MakeSource counts.
constexpr std::size_t kBlock = 1 << 20;

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    // A failed open leaves -1 here, which must not be closed.
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd; }

 private:
  int fd;
};

int openForWriting(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too; going on would loop forever without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes, fewer only at the end or on an error.
std::size_t readFull(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and errors both stop the loop, so callers can tell only from the count.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

bool WriteWhole(const std::string& path, std::string_view bytes) {
  Fd fd(openForWriting(path));
  return fd.Get() >= 0 && writeAll(fd.Get(), bytes.data(), bytes.size());
}

bool CopyInBlocks(const std::string& from, const std::string& to) {
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  Fd out(openForWriting(to));
  if (in.Get() < 0 || out.Get() < 0) return false;
  std::vector<char> block(kBlock);
  for (;;) {
    const std::size_t n = readFull(in.Get(), block.data(), block.size());
    if (n == 0) return true;
    if (!writeAll(out.Get(), block.data(), n)) return false;
  }
}

std::string RandomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  Fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return {};
  // Cuts the string to what was really read, so the zero filler is not passed off as random data.
  bytes.resize(readFull(fd.Get(), bytes.data(), size));
  return bytes;
}

bool MakeSource(const std::string& path, std::size_t mib, bool sparse) {
  Fd out(openForWriting(path));
  if (out.Get() < 0) return false;
  if (sparse) {
    // Sets the length without writing data: mib = 1024 gives 1,073,741,824 bytes that read as
    // zeros.
    if (ftruncate(out.Get(), static_cast<off_t>(mib * kBlock)) != 0)
      return false;
  } else {
    Fd random(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (random.Get() < 0) return false;
    std::vector<char> block(kBlock);
    for (std::size_t i = 0; i < mib; ++i) {
      // A short read fails the whole call, so the file never holds part of a block from stale
      // buffer contents.
      if (readFull(random.Get(), block.data(), block.size()) != kBlock ||
          !writeAll(out.Get(), block.data(), kBlock)) {
        return false;
      }
    }
  }
  // Waits until the data is written out, so that this work does not run on into what the caller
  // does next.
  return fsync(out.Get()) == 0;
}

}  // namespace velt::bench
