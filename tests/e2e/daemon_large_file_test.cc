// A file past 4 GiB, as a 32-bit board meets it: sent byte for byte and
// copied whole into quarantine. The file is sparse (it costs no disk) with a
// few marked bytes around the 2 GiB and 4 GiB marks, so that a narrowed
// offset anywhere changes the checksum.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "daemon_fixture.h"

namespace velt {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kSize = 4 * kGiB + 4097;
// Marked bytes: the first, on each side of 2 GiB and 4 GiB, the last.
constexpr std::uint64_t kMarks[] = {
    0, 2 * kGiB - 1, 2 * kGiB, 4 * kGiB - 1, 4 * kGiB, kSize - 1};

// Makes the sparse file at `path`; false when the file system refuses.
bool makeLargeFile(const std::string& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(kSize)) == 0;
  for (std::uint64_t at : kMarks) {
    const char mark = static_cast<char>('A' + (at % 23));
    ok = ok && pwrite(fd, &mark, 1, static_cast<off_t>(at)) == 1;
  }
  return close(fd) == 0 && ok;
}

// zlib's crc32 of `prefix`, the file at `path` and `suffix`, and the
// file's size; a size of 0 when it could not be read.
std::pair<std::uint32_t, std::uint64_t> checksum(const std::string& prefix,
                                                 const std::string& path,
                                                 const std::string& suffix) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(prefix.data()),
              static_cast<uInt>(prefix.size()));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, 0};
  std::vector<char> buf(1 << 20);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      close(fd);
      return {0, 0};
    }
    if (n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()),
                static_cast<uInt>(n));
    size += static_cast<std::uint64_t>(n);
  }
  close(fd);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(suffix.data()),
              static_cast<uInt>(suffix.size()));
  return {static_cast<std::uint32_t>(crc), size};
}

// The multipart frame around a file named `name`, for the boundary found in
// the request's Content-Type.
std::pair<std::string, std::string> frame(const testutil::ReceivedRequest& r,
                                          const std::string& name) {
  const std::string type = r.Header("Content-Type");
  const std::string boundary = type.substr(type.find("boundary=") + 9);
  return {"--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"file\"; "
              "filename=\"" +
              name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
          "\r\n--" + boundary + "--\r\n"};
}

TEST_F(DaemonTest, FilePastFourGiBIsSentAndKeptWhole) {
  const std::string quarantine = dirs.Join("quarantine");
  const std::string path = pdfDir() + "/large.pdf";
  // The quarantine copy is written out in full. Without room for it the
  // daemon could only log a failed copy, and the wait below would end in a
  // timeout that says nothing.
  struct statvfs fs {};
  ASSERT_EQ(0, statvfs(dirs.Path().c_str(), &fs));
  const std::uint64_t room = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  ASSERT_GE(room, kSize + 64 * (std::uint64_t{1} << 20))
      << "the quarantine copy needs " << kSize << " bytes free in "
      << dirs.Path() << ": point TMPDIR at a larger file system";
  // Only the head and the checksum of each body are kept.
  receiver.SetBodyLimit(4096);
  std::unique_ptr<Child> daemon = start(launch(config(quarantine)));
  ASSERT_TRUE(daemon->WaitFor("File watcher started", 20s));
  ASSERT_TRUE(makeLargeFile(path));

  // Sent whole, at the first attempt. Under emulation this takes minutes.
  ASSERT_TRUE(receiver.WaitForCount(1, 600s));
  const testutil::ReceivedRequest sent = receiver.Requests()[0];
  const auto [head, tail] = frame(sent, "large.pdf");
  EXPECT_EQ(head.size() + kSize + tail.size(), sent.BodySize);
  const auto [want, size] = checksum(head, path, tail);
  ASSERT_EQ(kSize, size);
  EXPECT_EQ(want, sent.BodyCrc32);

  // Cut off at the start of the body, five times: the copy in quarantine is
  // whole.
  receiver.Clear();
  receiver.SetHeadHandler([](const testutil::ReceivedRequest&) {
    return Reply{.ResetAfterBytes = 1};
  });
  // A write event with the same bytes: truncating to the same size.
  ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(kSize)));
  ASSERT_TRUE(daemon->WaitFor("Copied failed file to quarantine", 900s));
  const std::string copy = quarantine + "/large.pdf";
  const auto [copyCrc, copySize] = checksum("", copy, "");
  const auto [sourceCrc, sourceSize] = checksum("", path, "");
  EXPECT_EQ(kSize, copySize);
  EXPECT_EQ(sourceCrc, copyCrc);
  unlink(copy.c_str());

  daemon->Signal(SIGTERM);
  const int status = daemon->Wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velt
