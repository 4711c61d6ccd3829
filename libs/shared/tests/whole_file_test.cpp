// Whole-file reads refuse what is not a regular file before reading a byte of it.
#include "shared/whole_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using kiv_shared::read_whole_file;

namespace {

TEST(WholeFile, ReadsRegularFilesAndRefusesEverythingElse) {
  teska_testing::TempDir dir;
  { std::ofstream(dir.path() / "file") << "text\n"; }
  { std::ofstream(dir.path() / "empty"); }
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zeros");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");

  struct Case {
    const char* name;
    std::string text;  // when read
    int error = 0;     // when refused
  };
  const Case cases[] = {
      {"file", "text\n"},   {"empty", ""},         {"link", "text\n"},      {"folder", "", EISDIR},
      {"pipe", "", EINVAL}, {"zeros", "", EINVAL}, {"missing", "", ENOENT},
  };
  for (const auto& c : cases) {
    auto read = read_whole_file(dir.path() / c.name);
    if (c.error == 0) {
      ASSERT_TRUE(read.has_value()) << c.name;
      EXPECT_EQ(*read, c.text) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
}

TEST(WholeFile, AFileLargerThanTheLimitIsAReadErrorWithoutBeingHeld) {
  teska_testing::TempDir dir;
  { std::ofstream(dir.path() / "five") << "12345"; }
  { std::ofstream(dir.path() / "six") << "123456"; }
  // A sparse file that claims 2 TB: reserving it would end the process.
  { std::ofstream(dir.path() / "sparse"); }
  fs::resize_file(dir.path() / "sparse", std::uintmax_t{2} << 40);

  EXPECT_EQ(read_whole_file(dir.path() / "five", 5).value_or("refused"), "12345");
  auto six = read_whole_file(dir.path() / "six", 5);
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error(), EFBIG);
  auto sparse = read_whole_file(dir.path() / "sparse");
  ASSERT_FALSE(sparse.has_value());
  EXPECT_EQ(sparse.error(), EFBIG);
}

}  // namespace

namespace {

TEST(WholeFile, ABoundedReadRefusesALargerFileAtItsBound) {
  teska_testing::TempDir dir;
  { std::ofstream(dir.path() / "four") << "1234"; }
  EXPECT_EQ(read_whole_file(dir.path() / "four", 4).value(), "1234");
  EXPECT_EQ(read_whole_file(dir.path() / "four", 3).error(), EFBIG);
  EXPECT_EQ(read_whole_file(dir.path() / "four", 0).error(), EFBIG);
  // A file whose size says nothing (as under /proc) is still cut off at the bound.
  EXPECT_EQ(read_whole_file("/proc/self/status", 8).error(), EFBIG);
}

}  // namespace
