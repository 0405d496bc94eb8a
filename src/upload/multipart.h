#pragma once
// The multipart/form-data body of an upload: one part named "file" holding
// a file's bytes, framed by a fresh random boundary. The file is streamed
// from disk, never held in memory. One body per attempt and thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/content_digest.h"
#include "platform/files.h"
#include "platform/http_client.h"

namespace velt::upload {

// 60 lower-case hexadecimal digits from 30 secure random bytes, drawn from
// the calling thread's store (platform::FillRandomPooled).
base::Result<std::string> NewBoundary();

// The file name as it stands in the part header: backslash and double quote
// get a backslash before them, CR and LF become %0D and %0A.
std::string EscapeQuotes(std::string_view name);

class FileBody : public platform::BodySource {
 public:
  // Opens `path` (a symbolic link as its last element is refused) and frames
  // its content with `boundary`. Fails with the file system's error.
  static base::Result<std::unique_ptr<FileBody>> Open(const std::string& path,
                                                      const std::string& boundary);

  std::uint64_t Size() const override { return size; }
  // Fills `buf` with as much of the body from `offset` on as it holds,
  // across the head, the file's bytes and the tail (less only when a read
  // of the file comes short). Fails when the file no longer has the size it
  // had when it was opened: the body would not match its Content-Length.
  base::Result<std::size_t> ReadAt(std::uint64_t offset, char* buf,
                                   std::size_t len) override;

  // The file as it was when it was opened.
  const platform::FileIdentity& File() const { return identity; }
  // The digest of the file's bytes as the last pass over the body read them
  // (a redirect reads the body again from its start), once that pass has
  // read all of them; none before. Ask once the exchange is over.
  std::optional<platform::Digest> FileDigest() const;

 private:
  FileBody(platform::UniqueFd fd, std::string path,
           platform::FileIdentity identity, std::string head, std::string tail);
  base::Error sizeChanged() const;
  // Copies to `buf` up to `len` bytes of `part` from its offset `from`;
  // how many (none when `from` is past its end).
  static std::size_t copyPart(const std::string& part, std::uint64_t from,
                              char* buf, std::size_t len);
  // Reads up to `len` of the file's bytes at `offset` (at most its size),
  // keeps the digest and, at the end of the bytes, checks the size.
  base::Result<std::size_t> readFile(std::uint64_t offset, char* buf,
                                     std::size_t len);

  // Read-only after construction.
  const platform::UniqueFd fd;
  const std::string path;
  const platform::FileIdentity identity;
  const std::uint64_t fileSize;
  const std::string head;  // delimiter and part header
  const std::string tail;  // closing delimiter
  const std::uint64_t size;

  // Used by the one thread that reads the body.
  platform::ContentDigest hash;
  std::uint64_t hashed = 0;  // file bytes fed to hash, from offset 0 on
  bool complete = false;     // all of them, and the size still held
};

}  // namespace velt::upload
