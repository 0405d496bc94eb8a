#include "upload/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/path.h"
#include "platform/random.h"

namespace velt::upload {

base::Result<std::string> NewBoundary() {
  unsigned char bytes[30];
  if (base::Error err = platform::FillRandomPooled(bytes, sizeof bytes)) {
    return err;
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string boundary(2 * sizeof bytes, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    boundary[2 * i] = kHex[bytes[i] >> 4];
    boundary[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return boundary;
}

// Keeps the name inside its quoted string and on its header line; other bytes, non-ASCII ones too,
// pass unchanged.
std::string EscapeQuotes(std::string_view name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

base::Result<std::unique_ptr<FileBody>> FileBody::Open(
    const std::string& path, const std::string& boundary) {
  base::Result<platform::OpenFile> file = platform::OpenAndIdentify(path);
  if (!file) return file.error();
  std::string head = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; "
                     "filename=\"" +
                     EscapeQuotes(base::BaseName(path)) +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  return std::unique_ptr<FileBody>(new FileBody(std::move(file->Fd), path,
                                                file->Identity, std::move(head),
                                                std::move(tail)));
}

// The total is taken from this->head and this->tail because the parameters of those names have
// been moved from by then.
FileBody::FileBody(platform::UniqueFd fd, std::string path,
                   platform::FileIdentity identity, std::string head,
                   std::string tail)
    : fd(std::move(fd)),
      path(std::move(path)),
      identity(identity),
      fileSize(identity.Size),
      head(std::move(head)),
      tail(std::move(tail)),
      size(this->head.size() + fileSize + this->tail.size()) {}

base::Error FileBody::sizeChanged() const {
  return base::Error::New("read " + path +
                          ": file size changed during the upload");
}

// libcurl sends each fill of its upload buffer as it comes: filled across
// the pieces, a small file's body goes out in one send, not one per piece.
base::Result<std::size_t> FileBody::ReadAt(std::uint64_t offset, char* buf,
                                           std::size_t len) {
  std::size_t filled = copyPart(head, offset, buf, len);
  std::uint64_t at = offset + filled;
  const std::uint64_t fileEnd = head.size() + fileSize;
  // An empty file has no byte to read, but its end is still checked once
  // per pass: when the pass first stands at it with room to go on.
  if (filled < len && at >= head.size() &&
      (at < fileEnd || (fileSize == 0 && at == fileEnd))) {
    base::Result<std::size_t> n =
        readFile(at - head.size(), buf + filled, len - filled);
    if (!n) return n.error();
    filled += *n;
    at += *n;
    if (at < fileEnd) return filled;  // full, or a short read
  }
  if (filled < len && at >= fileEnd) {
    filled += copyPart(tail, at - fileEnd, buf + filled, len - filled);
  }
  return filled;
}

std::size_t FileBody::copyPart(const std::string& part, std::uint64_t from,
                               char* buf, std::size_t len) {
  if (from >= part.size()) return 0;
  // from < part.size(), so the rest of the part fits in a size_t.
  const std::size_t n =
      std::min<std::size_t>(len, part.size() - static_cast<std::size_t>(from));
  std::memcpy(buf, part.data() + from, n);
  return n;
}

base::Result<std::size_t> FileBody::readFile(std::uint64_t offset, char* buf,
                                             std::size_t len) {
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(len, fileSize - offset));
  if (offset == 0 && want > 0) {  // a new pass over the body
    hash.Reset();
    hashed = 0;
    complete = false;
  }
  std::size_t n = 0;
  if (offset + want < fileSize) {
    base::Result<std::size_t> read =
        platform::ReadAt(fd.Get(), path, offset, buf, want);
    if (!read) return read.error();
    if (*read == 0) return sizeChanged();  // the file became shorter
    n = *read;
  } else {
    // The last of the file's bytes: the same read tells whether the file
    // still ends where it did when it was opened, which the body's
    // Content-Length promised.
    base::Result<platform::EndRead> read =
        platform::ReadAtAndPast(fd.Get(), path, offset, buf, want);
    if (!read) return read.error();
    if (read->Past || (want > 0 && read->Bytes == 0)) return sizeChanged();
    n = read->Bytes;
  }
  if (offset == hashed) {
    hash.Update(std::string_view(buf, n));
    hashed += n;
  }
  if (offset + n == fileSize) complete = hashed == fileSize;
  return n;
}

std::optional<platform::Digest> FileBody::FileDigest() const {
  if (!complete) return std::nullopt;
  return hash.Final();
}

}  // namespace velt::upload
