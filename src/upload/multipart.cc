#include "upload/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/path.h"
#include "platform/random.h"

namespace velt::upload {

base::Result<std::string> NewBoundary() {
  unsigned char bytes[30];
  if (base::Error err = platform::FillRandom(bytes, sizeof bytes)) return err;
  constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (unsigned char b : bytes) {
    boundary += kHex[b >> 4];
    boundary += kHex[b & 0xF];
  }
  return boundary;
}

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
  base::Result<platform::UniqueFd> fd = platform::OpenForReading(path);
  if (!fd) return fd.error();
  base::Result<platform::FileIdentity> identity =
      platform::Identify(fd->Get(), path);
  if (!identity) return identity.error();
  std::string head = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; "
                     "filename=\"" +
                     EscapeQuotes(base::BaseName(path)) +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  return std::unique_ptr<FileBody>(new FileBody(
      std::move(*fd), path, *identity, std::move(head), std::move(tail)));
}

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

base::Result<std::size_t> FileBody::ReadAt(std::uint64_t offset, char* buf,
                                           std::size_t len) {
  if (offset < head.size()) {
    // offset < head.size(), so the rest of the head fits in a size_t.
    const std::size_t n = std::min<std::size_t>(
        len, static_cast<std::size_t>(head.size() - offset));
    std::memcpy(buf, head.data() + offset, n);
    return n;
  }
  offset -= head.size();
  if (offset < fileSize) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(len, fileSize - offset));
    if (offset == 0) {  // a new pass over the body
      hash.Reset();
      hashed = 0;
      complete = false;
    }
    base::Result<std::size_t> n =
        platform::ReadAt(fd.Get(), path, offset, buf, want);
    if (n && *n == 0) return sizeChanged();  // the file became shorter
    if (n && offset == hashed) {
      hash.Update(std::string_view(buf, *n));
      hashed += *n;
    }
    return n;
  }
  offset -= fileSize;
  if (offset == 0) {
    // All of the file went out: it must still have the size announced.
    base::Result<std::uint64_t> now = platform::FileSize(fd.Get(), path);
    if (!now) return now.error();
    if (*now != fileSize) return sizeChanged();
    complete = hashed == fileSize;
  }
  if (offset >= tail.size()) return std::size_t{0};
  // offset < tail.size(), so the rest of the tail fits in a size_t.
  const std::size_t n = std::min<std::size_t>(
      len, static_cast<std::size_t>(tail.size() - offset));
  std::memcpy(buf, tail.data() + offset, n);
  return n;
}

std::optional<platform::Digest> FileBody::FileDigest() const {
  if (!complete) return std::nullopt;
  return hash.Final();
}

}  // namespace velt::upload
