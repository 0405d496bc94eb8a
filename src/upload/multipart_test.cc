#include "upload/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testutil/outcome.h"
#include "testutil/temp_dir.h"

namespace velt::upload {
namespace {

// The body read through in pieces of `piece` bytes (7 by default: small
// pieces cross every border); stops at the first error, in `err`.
std::string readBody(FileBody& body, base::Error& err, std::size_t piece = 7) {
  std::string out;
  std::vector<char> buf(piece);
  for (int guard = 0; guard < 100000; ++guard) {
    base::Result<std::size_t> n = body.ReadAt(out.size(), buf.data(), piece);
    if (!n) {
      err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
  return out;
}

std::optional<platform::Digest> digestOf(std::string_view bytes) {
  platform::ContentDigest hash;
  hash.Update(bytes);
  return hash.Final();
}

// The body of the file "a.pdf" holding `content`, with the boundary "B".
std::string framed(const std::string& content) {
  return "--B\r\nContent-Disposition: form-data; name=\"file\"; "
         "filename=\"a.pdf\"\r\nContent-Type: application/octet-stream"
         "\r\n\r\n" +
         content + "\r\n--B--\r\n";
}

TEST(FileBodyTest, FramingAndRereading) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.pdf");
  std::ofstream(path) << "0123456789";
  base::Result<std::unique_ptr<FileBody>> body = FileBody::Open(path, "B");
  ASSERT_TRUE(body);
  const std::string want =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"a.pdf\"\r\nContent-Type: application/octet-stream\r\n\r\n"
      "0123456789\r\n--B--\r\n";
  EXPECT_EQ(framed("0123456789"), want);
  EXPECT_EQ(want.size(), (*body)->Size());
  base::Error err;
  EXPECT_EQ(want, readBody(**body, err));
  EXPECT_EQ(want, readBody(**body, err));  // from the start again
  EXPECT_TRUE(testutil::Succeeded(err));
}

// The digest is that of the file's bytes once a pass over the body has read
// all of them, whichever pieces it read them in; a pass begun again from
// the start (a redirect) has none until it too has read them all.
TEST(FileBodyTest, DigestOfTheLastWholePass) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.pdf");
  std::ofstream(path) << "0123456789";
  base::Result<std::unique_ptr<FileBody>> body = FileBody::Open(path, "B");
  ASSERT_TRUE(body);
  // XXH3-128 of "0123456789", from xxhsum -H2.
  const platform::Digest want = {0xe3, 0x53, 0x66, 0x76, 0x19, 0xec,
                                 0x66, 0x4b, 0x49, 0x65, 0x5f, 0xc9,
                                 0x69, 0x21, 0x65, 0xfb};
  EXPECT_FALSE((*body)->FileDigest());
  base::Error err;
  readBody(**body, err);
  ASSERT_TRUE(testutil::Succeeded(err));
  EXPECT_EQ(want, (*body)->FileDigest());
  // Again from the start, up to the middle of the file's bytes.
  const std::uint64_t middle =
      (*body)->Size() - std::strlen("\r\n--B--\r\n") - 5;
  char buf[7];
  for (std::uint64_t at = 0; at < middle;) {
    base::Result<std::size_t> n =
        (*body)->ReadAt(at, buf,
                        static_cast<std::size_t>(
                            std::min<std::uint64_t>(sizeof buf, middle - at)));
    ASSERT_TRUE(testutil::Succeeded(n));
    ASSERT_NE(0u, *n);
    at += *n;
  }
  EXPECT_FALSE((*body)->FileDigest());
  readBody(**body, err);
  ASSERT_TRUE(testutil::Succeeded(err));
  EXPECT_EQ(want, (*body)->FileDigest());
}

// Each read fills all of the buffer that the rest of the body can, across
// the head, the file's bytes and the tail, and the pieces make the body;
// for files and buffers whose ends fall before, on and after the borders.
TEST(FileBodyTest, EachReadFillsTheBuffer) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.pdf");
  const std::size_t head = framed("").size() - std::strlen("\r\n--B--\r\n");
  for (const std::size_t fileSize : {0, 1, 10, 70000}) {
    std::string content(fileSize, '\0');
    for (std::size_t i = 0; i < fileSize; ++i) {
      content[i] = static_cast<char>(i * 31 % 251);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const std::string want = framed(content);
    // Each border of the body, and a byte before and after it.
    std::vector<std::size_t> pieces = {1, 7, 65536};
    for (const std::size_t border : {head, head + fileSize, want.size()}) {
      pieces.insert(pieces.end(), {border - 1, border, border + 1});
    }
    for (const std::size_t piece : pieces) {
      SCOPED_TRACE(std::to_string(fileSize) + " bytes in pieces of " +
                   std::to_string(piece));
      base::Result<std::unique_ptr<FileBody>> body = FileBody::Open(path, "B");
      ASSERT_TRUE(testutil::Succeeded(body));
      std::string got;
      std::vector<char> buf(piece);
      for (int guard = 0; guard < 100000 && got.size() <= want.size();
           ++guard) {
        base::Result<std::size_t> n =
            (*body)->ReadAt(got.size(), buf.data(), piece);
        ASSERT_TRUE(testutil::Succeeded(n));
        ASSERT_EQ(std::min(piece, want.size() - got.size()), *n)
            << "at " << got.size();
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
      EXPECT_EQ(want, got);
      EXPECT_EQ(digestOf(content), (*body)->FileDigest());
    }
  }
}

// A file that is no longer as long as it was when it was opened fails the
// body at the end of its bytes, whether the read that gets there has room
// for the tail, ends with the file's bytes or stops short of them.
TEST(FileBodyTest, SizeChangeFailsTheBody) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.pdf");
  const std::size_t head = framed("").size() - std::strlen("\r\n--B--\r\n");
  struct Case {
    const char* name;
    const char* content;
    const char* change;
  };
  const Case kCases[] = {{"shrink", "0123456789", "shrink"},
                         {"grow", "0123456789", "grow"},
                         {"grow from empty", "", "grow"}};
  for (const Case& c : kCases) {
    for (const std::size_t piece :
         {std::size_t{7}, head + std::strlen(c.content), std::size_t{65536}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " +
                   std::to_string(piece));
      std::ofstream(path, std::ios::trunc) << c.content;
      base::Result<std::unique_ptr<FileBody>> body = FileBody::Open(path, "B");
      ASSERT_TRUE(body);
      if (std::string(c.change) == "shrink") {
        ASSERT_EQ(0, truncate(path.c_str(), 4));
      } else {
        std::ofstream(path, std::ios::app) << "more";
      }
      base::Error err;
      readBody(**body, err, piece);
      EXPECT_EQ("read " + path + ": file size changed during the upload",
                err.Text());
      EXPECT_FALSE((*body)->FileDigest());
    }
  }
}

TEST(MultipartTest, BoundaryAndNames) {
  base::Result<std::string> a = NewBoundary(), b = NewBoundary();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(60u, a->size());
  EXPECT_EQ(std::string::npos, a->find_first_not_of("0123456789abcdef"));
  EXPECT_NE(*a, *b);
  // Five characters in, eleven out: the letter stays, backslash and quote take two each, CR and LF
  // three each.
  EXPECT_EQ("a\\\\\\\"%0D%0A", EscapeQuotes("a\\\"\r\n"));
}

// Boundaries drawn from each thread's store of random bytes never repeat:
// not past a refill of the store, not between two threads.
TEST(MultipartTest, BoundariesNeverRepeat) {
  constexpr int kEach = 300;  // past four refills of a thread's store
  const auto draw = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kEach; ++i) {
      base::Result<std::string> b = NewBoundary();
      EXPECT_TRUE(testutil::Succeeded(b));
      if (b) out.push_back(*b);
    }
    return out;
  };
  std::vector<std::string> all = draw();
  std::vector<std::string> other;
  std::thread([&] { other = draw(); }).join();
  all.insert(all.end(), other.begin(), other.end());
  ASSERT_EQ(2u * kEach, all.size());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
  for (const std::string& b : all) {
    ASSERT_EQ(60u, b.size());
    ASSERT_EQ(std::string::npos, b.find_first_not_of("0123456789abcdef"));
  }
}

}  // namespace
}  // namespace velt::upload
