#include "project/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "project/project_paths.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  return read_whole_file(p).value();
}

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Names in a folder that look like temporary files of the writer.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) {
    auto n = e.path().filename().string();
    if (n.starts_with(".") && n.find(".tmp-") != std::string::npos) out.push_back(n);
  }
  return out;
}

// A flush that fails for files or for folders only, counting its calls.
int file_flushes = 0;
int folder_flushes = 0;
bool fail_files = false;
bool fail_folders = false;
int failing_fsync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  if (S_ISDIR(st.st_mode)) {
    ++folder_flushes;
    if (fail_folders) return errno = EIO, -1;
  } else {
    ++file_flushes;
    if (fail_files) return errno = EIO, -1;
  }
  return 0;
}

class FsyncSpy {
 public:
  FsyncSpy(bool files, bool folders) {
    file_flushes = folder_flushes = 0;
    fail_files = files;
    fail_folders = folders;
    previous_ = test_hooks::exchange_fsync(&failing_fsync);
  }
  ~FsyncSpy() { test_hooks::exchange_fsync(previous_); }

 private:
  test_hooks::FsyncFn previous_;
};

}  // namespace

TEST(WriteFileAtomically, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  teska_testing::TempDir dir;
  const auto target = dir / "a" / "b" / "show.json";
  ASSERT_TRUE(write_file_atomically(target, "{\n}\n").has_value());
  EXPECT_EQ(slurp(target), "{\n}\n");
  EXPECT_TRUE(leftovers(target.parent_path()).empty());

  ASSERT_TRUE(write_file_atomically(target, "second").has_value());
  EXPECT_EQ(slurp(target), "second");
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

TEST(WriteFileAtomically, FlushesTheFileBeforeTheRenameAndTheFolderAfter) {
  teska_testing::TempDir dir;
  FsyncSpy spy(false, false);
  ASSERT_TRUE(write_file_atomically(dir / "x.json", "1").has_value());
  EXPECT_EQ(file_flushes, 1);
  EXPECT_EQ(folder_flushes, 1);
}

TEST(WriteFileAtomically, AFailedFileFlushFailsTheWriteAndKeepsThePreviousDocument) {
  teska_testing::TempDir dir;
  const auto target = dir / "show.json";
  put(target, "old");
  FsyncSpy spy(true, false);
  auto r = write_file_atomically(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProjectFileError::Kind::Write);
  EXPECT_TRUE(fs::path(r.error().path).filename().string().starts_with(".show.json.tmp-")) << r.error().path;
  EXPECT_NE(r.error().message().find("(os error 5)"), std::string::npos) << r.error().message();
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(WriteFileAtomically, AFailedFolderFlushIsAnsweredAsAFailure) {
  teska_testing::TempDir dir;
  FsyncSpy spy(false, true);
  auto r = write_file_atomically(dir / "show.json", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProjectFileError::Kind::Write);
  EXPECT_EQ(r.error().path, (dir.path()).string());
}

TEST(WriteFileAtomically, FailuresNameThePathThatFailed) {
  teska_testing::TempDir dir;
  put(dir / "blocker", "a file where a folder is expected");
  fs::create_directories(dir / "folder-target");

  auto no_folder = write_file_atomically(dir / "blocker" / "sub" / "x.json", "1");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, ProjectFileError::Kind::Write);
  EXPECT_EQ(no_folder.error().path, (dir / "blocker" / "sub").string());
  EXPECT_EQ(slurp(dir / "blocker"), "a file where a folder is expected");

  auto onto_folder = write_file_atomically(dir / "folder-target", "1");
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error().path, (dir / "folder-target").string());
  EXPECT_EQ(onto_folder.error().message(),
            "could not write " + (dir / "folder-target").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "folder-target"));
  EXPECT_TRUE(leftovers(dir.path()).empty());

  for (fs::path bad : {fs::path(), fs::path("/"), dir.path() / ""}) {
    auto r = write_file_atomically(bad, "1");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, ProjectFileError::Kind::NoParent) << bad;
    EXPECT_EQ(r.error().message(), bad.string() + " has no parent directory");
  }
}

namespace {

// ".{name}.tmp-{pid}-{counter}" split into its three parts, or empty parts when it has another form.
struct TempName {
  std::string name;
  std::string pid;
  std::string counter;
};

TempName split(const std::string& file) {
  const auto tmp = file.rfind(".tmp-");
  const auto dash = file.rfind('-');
  if (file.empty() || file[0] != '.' || tmp == std::string::npos || dash <= tmp + 4) return {};
  return {file.substr(1, tmp - 1), file.substr(tmp + 5, dash - tmp - 5), file.substr(dash + 1)};
}

}  // namespace

TEST(TempFileName, BesideTheTargetWithProcessIdAndOneCounterForAllTargets) {
  const auto a = temp_file_name("/lib/show.json");
  const auto b = temp_file_name("/lib/cache/session.json");
  const auto c = temp_file_name("/");
  const auto ta = split(a.filename().string()), tb = split(b.filename().string()), tc = split(c.filename().string());
  EXPECT_EQ(ta.name, "show.json");
  EXPECT_EQ(tb.name, "session.json");
  EXPECT_EQ(tc.name, "project");
  EXPECT_EQ(ta.pid, std::to_string(::getpid()));
  EXPECT_EQ(tb.pid, ta.pid);
  ASSERT_FALSE(ta.counter.empty());
  EXPECT_EQ(std::stoull(tb.counter), std::stoull(ta.counter) + 1);
  EXPECT_EQ(std::stoull(tc.counter), std::stoull(ta.counter) + 2);
  EXPECT_EQ(a.parent_path(), fs::path("/lib"));
  EXPECT_EQ(b.parent_path(), fs::path("/lib/cache"));
}

TEST(CopyFileAtomically, ReplacesTheTargetAndLeavesItWholeOnFailure) {
  teska_testing::TempDir dir;
  put(dir / "src.wav", std::string(300000, 'x'));
  put(dir / "assets" / "take.wav", "old take");
  ASSERT_TRUE(copy_file_atomically(dir / "src.wav", dir / "assets" / "take.wav").has_value());
  EXPECT_EQ(slurp(dir / "assets" / "take.wav"), std::string(300000, 'x'));

  put(dir / "assets" / "click.wav", "the click");
  auto missing = copy_file_atomically(dir / "gone.wav", dir / "assets" / "click.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  {
    FsyncSpy spy(true, false);
    EXPECT_FALSE(copy_file_atomically(dir / "src.wav", dir / "assets" / "click.wav").has_value());
  }
  EXPECT_FALSE(copy_file_atomically(dir.path(), dir / "assets" / "click.wav").has_value());
  EXPECT_EQ(slurp(dir / "assets" / "click.wav"), "the click");
  EXPECT_TRUE(leftovers(dir / "assets").empty());
}

TEST(ProjectPaths, BuildsEveryNameOfTheTree) {
  ProjectPaths p("/data/Library");
  EXPECT_EQ(p.songs(), fs::path("/data/Library/songs"));
  EXPECT_EQ(p.setlists(), fs::path("/data/Library/setlists"));
  EXPECT_EQ(p.practice(), fs::path("/data/Library/practice"));
  EXPECT_EQ(p.assets(), fs::path("/data/Library/assets"));
  EXPECT_EQ(p.cache(), fs::path("/data/Library/cache"));
  EXPECT_EQ(p.logs(), fs::path("/data/Library/logs"));
  EXPECT_EQ(p.devices_file(), fs::path("/data/Library/devices.json"));
  EXPECT_EQ(p.bluetooth_cache(), fs::path("/data/Library/cache/bluetooth.json"));
  EXPECT_EQ(p.signal_bytes("a", "b"), fs::path("/data/Library/devices/a/b.bin"));
  EXPECT_EQ(p.signal_bytes("a", "b.bin"), fs::path("/data/Library/devices/a/b.bin.bin"));
  auto assets = kiv_shared::RelativePath::parse("assets/idle.mp4").value();
  EXPECT_EQ(p.resolve(assets), fs::path("/data/Library/assets/idle.mp4"));
  EXPECT_EQ(ProjectPaths("/other").resolve(assets), fs::path("/other/assets/idle.mp4"));
}

TEST(ProjectPaths, ShowFileMustBeARegularFileThroughLinks) {
  teska_testing::TempDir dir;
  ProjectPaths p(dir.path());
  EXPECT_FALSE(p.has_show_file());
  fs::create_directory(dir / "show.json");
  EXPECT_FALSE(p.has_show_file());
  fs::remove(dir / "show.json");
  put(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "show.json");
  EXPECT_TRUE(p.has_show_file());
  fs::remove(dir / "real.json");
  EXPECT_FALSE(p.has_show_file());
}
