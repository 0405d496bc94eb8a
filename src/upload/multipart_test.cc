#include "upload/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "gtest/gtest.h"
#include "testutil/outcome.h"
#include "testutil/temp_dir.h"

namespace velt::upload {
namespace {

std::string readBody(FileBody& body, base::Error& err) {
  std::string out;
  char buf[7];  // small pieces cross every border
  for (int guard = 0; guard < 10000; ++guard) {
    base::Result<std::size_t> n = body.ReadAt(out.size(), buf, sizeof buf);
    if (!n) {
      err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  return out;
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

TEST(FileBodyTest, SizeChangeFailsTheBody) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.pdf");
  for (const char* change : {"shrink", "grow"}) {
    SCOPED_TRACE(change);
    std::ofstream(path, std::ios::trunc) << "0123456789";
    base::Result<std::unique_ptr<FileBody>> body = FileBody::Open(path, "B");
    ASSERT_TRUE(body);
    if (std::string(change) == "shrink") {
      ASSERT_EQ(0, truncate(path.c_str(), 4));
    } else {
      std::ofstream(path, std::ios::app) << "more";
    }
    base::Error err;
    readBody(**body, err);
    EXPECT_EQ("read " + path + ": file size changed during the upload",
              err.Text());
    EXPECT_FALSE((*body)->FileDigest());
  }
}

TEST(MultipartTest, BoundaryAndNames) {
  base::Result<std::string> a = NewBoundary(), b = NewBoundary();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(60u, a->size());
  EXPECT_EQ(std::string::npos, a->find_first_not_of("0123456789abcdef"));
  EXPECT_NE(*a, *b);
  EXPECT_EQ("a\\\\\\\"%0D%0A", EscapeQuotes("a\\\"\r\n"));
}

}  // namespace
}  // namespace velt::upload
