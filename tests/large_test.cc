// A pixel block beyond 4 GiB: every position past 2^32 must be computed in
// 64 bits. The input is sparse (the header, a hole, known pixels at the very
// end and just past 2^32); the converted file is written in full, about
// 4.4 GB, and the test is skipped with a message where less than 5.5 GB is
// free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "image_fixture.h"
#include "test_support.h"

namespace {

using testing_support::run_mmconv;
using testing_support::WorkDir;

void put_at(int fd, std::uint64_t at, const std::string& bytes) {
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
}

std::string get_at(int fd, std::uint64_t at, std::size_t n) {
  std::string bytes(n, '\0');
  EXPECT_EQ(::pread(fd, bytes.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  return bytes;
}

TEST(Large, PixelBlockBeyondFourGiB) {
  WorkDir dir;
  fixture::Image image;
  image.header_size_field = 2048;
  image.mass_count_field = 4;
  image.names = {"a", "b", "c", "d"};
  image.plane_count_field = 33;
  image.width = 4096;
  image.height = 4096;
  const std::uint64_t h = 2048, block = 2ULL * 33 * 4 * 4096 * 4096;  // 4,429,185,024 bytes
  const std::uint64_t end = h + block, four_gib = 1ULL << 32;

  struct statvfs fs {};
  ASSERT_EQ(::statvfs(".", &fs), 0);
  if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < end + (1ULL << 30))
    GTEST_SKIP() << "needs about 5.5 GB free in " << dir.path();

  const std::vector<std::uint8_t> header = fixture::header_bytes(image);
  const int in = ::open("big.im", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(in, 0);
  put_at(in, 0, std::string(header.begin(), header.end()));
  ASSERT_EQ(::ftruncate(in, static_cast<off_t>(end)), 0);
  put_at(in, h + four_gib, "\x01\x02\x03\x04");  // the pixels at offset 2^32
  put_at(in, end - 4, "\xA1\xB2\xC3\xD4");       // the last two pixels
  ::close(in);

  const auto outcome = run_mmconv(dir, {"big.im"});
  ASSERT_EQ(outcome.status, 1) << outcome.err;

  const int out = ::open("SUN_big.im", O_RDONLY);
  ASSERT_GE(out, 0);
  EXPECT_EQ(static_cast<std::uint64_t>(::lseek(out, 0, SEEK_END)), end);
  EXPECT_EQ(get_at(out, h + four_gib - 2, 6), std::string("\0\0\x02\x01\x04\x03", 6));
  EXPECT_EQ(get_at(out, end - 6, 6), std::string("\0\0\xB2\xA1\xD4\xC3", 6));
  EXPECT_EQ(get_at(out, 10, 2), std::string("\x08\x00", 2));
  ::close(out);
}

}  // namespace
