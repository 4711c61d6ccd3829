/*
 * Checks that replacing or copying a document leaves either the old bytes or the new ones at the
 * target, and that temporary files are named, recognised and cleaned up as expected. Most tests
 * work in a temporary folder with real files and look at the disk afterwards. The order of flushes
 * and renames is observed by swapping the writer's fsync through test_hooks for a function that
 * fails or records. Those replacements are plain functions, so they share state with the tests
 * through globals, which must be set before the hook goes in. The hook must be put back before
 * another test runs. Two further tests cover the paths of the project tree.
 */
#include "project/atomic_write.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/project_paths.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using fixtures::put;
using fixtures::slurp;
namespace fs = std::filesystem;

namespace {


// Names in a folder that look like temporary files of the writer.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  // The folder has to exist, since directory_iterator throws on a missing one. Calling this on a
  // folder the writer should have created therefore also proves that it was created.
  for (auto& e : fs::directory_iterator(folder)) {
    auto n = e.path().filename().string();
    // Looser than is_temp_file_name on purpose of catching more: a malformed name such as
    // ".x.tmp-" counts as a leftover here too.
    if (n.starts_with(".") && n.find(".tmp-") != std::string::npos) out.push_back(n);
  }
  return out;
}

// A flush that fails for files or for folders only.
bool fail_files = false;
bool fail_folders = false;
// The hook takes a plain function pointer, so nothing can be captured and the choice of what fails
// is read from the two globals above.
int failing_fsync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  // Sets errno before returning -1, as fsync does, because the caller builds its message from
  // errno. EIO is 5 on Linux, which is the "(os error 5)" the tests look for.
  if (S_ISDIR(st.st_mode) ? fail_folders : fail_files) return errno = EIO, -1;
  // Success is reported without flushing anything; the tests that use this look only at results
  // and file contents.
  return 0;
}

// Installs failing_fsync for the lifetime of the object. Use one at a time: the flags are global,
// so a nested spy would also change what the outer one fails.
class FsyncSpy {
 public:
  FsyncSpy(bool files, bool folders) {
    fail_files = files;
    fail_folders = folders;
    // The flags are set first, so the hook never runs with the choice of an earlier test.
    previous_ = test_hooks::exchange_fsync(&failing_fsync);
  }
  // Runs also when an ASSERT leaves the test early, so the failing flush cannot leak into later
  // tests.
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

  // The second write meets an existing target, so this covers replacement where the first covered
  // creation.
  ASSERT_TRUE(write_file_atomically(target, "second").has_value());
  EXPECT_EQ(slurp(target), "second");
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

namespace {

// What the disk looked like at each flush, in order: which kind of file was flushed, the bytes the
// flushed file held, and what the target held at that moment.
struct FlushSeen {
  bool folder;
  std::string flushed;  // the flushed file's bytes (empty for a folder)
  std::string target;   // the target's bytes then, or "<none>"
};
std::vector<FlushSeen> flushes_seen;
// Read inside the hook, so it must name the target before watching_fsync is installed.
fs::path watched_target;

// Records the state of the disk at the moment of the flush, before doing the real flush. The
// target is read by name, so the record shows whether the rename has already happened.
int watching_fsync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  FlushSeen seen{S_ISDIR(st.st_mode), "", "<none>"};
  if (!seen.folder) {
    // The writer holds the file write-only: read it again through its name.
    const auto name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    // The link under /proc gives the name the open file has now, which during the flush is still
    // the temporary one. If it cannot be read, the entry stays empty and the test's comparison
    // fails.
    if (auto bytes = read_whole_file(name)) seen.flushed = *bytes;
  }
  if (auto t = read_whole_file(watched_target)) seen.target = *t;
  flushes_seen.push_back(seen);
  // The real result is passed on, so the writer carries on exactly as it would without the hook.
  return ::fsync(fd);
}

}  // namespace

TEST(WriteFileAtomically, FlushesTheNewBytesThenRenamesThenFlushesTheFolder) {
  teska_testing::TempDir dir;
  watched_target = dir / "x.json";
  put(watched_target, "old");
  flushes_seen.clear();
  const auto previous = test_hooks::exchange_fsync(&watching_fsync);
  const auto written = write_file_atomically(watched_target, "new");
  // Restored before the first ASSERT, because a failed ASSERT returns from the test and would
  // leave the hook in place.
  test_hooks::exchange_fsync(previous);
  ASSERT_TRUE(written.has_value());
  // First the temporary file holding the new bytes, while the target still holds the old ones
  // (the rename has not happened yet); then the folder, once the target holds the new bytes (the
  // rename happened in between).
  ASSERT_EQ(flushes_seen.size(), 2u);
  EXPECT_FALSE(flushes_seen[0].folder);
  EXPECT_EQ(flushes_seen[0].flushed, "new");
  EXPECT_EQ(flushes_seen[0].target, "old");
  EXPECT_TRUE(flushes_seen[1].folder);
  EXPECT_EQ(flushes_seen[1].target, "new");
}

TEST(WriteFileAtomically, AFailedFileFlushFailsTheWriteAndKeepsThePreviousDocument) {
  teska_testing::TempDir dir;
  const auto target = dir / "show.json";
  put(target, "old");
  FsyncSpy spy(true, false);
  auto r = write_file_atomically(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProjectFileError::Kind::Write);
  // The error names the temporary file, not the target, since that is the file whose flush failed.
  EXPECT_TRUE(fs::path(r.error().path).filename().string().starts_with(".show.json.tmp-")) << r.error().path;
  EXPECT_NE(r.error().message().find("(os error 5)"), std::string::npos) << r.error().message();
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// The folder is flushed after the rename, so this failure, unlike a failed file flush, does not
// mean that the target kept its old content. The test therefore checks only the error, which names
// the folder.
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

  // "blocker" is a regular file, so "blocker/sub" cannot be created. The error names that parent
  // folder rather than the document inside it.
  auto no_folder = write_file_atomically(dir / "blocker" / "sub" / "x.json", "1");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, ProjectFileError::Kind::Write);
  EXPECT_EQ(no_folder.error().path, (dir / "blocker" / "sub").string());
  EXPECT_EQ(slurp(dir / "blocker"), "a file where a folder is expected");

  // Here the parent is fine and the target itself is the obstacle, so the error names the target
  // and not the temporary file. Error 21 is EISDIR on Linux.
  auto onto_folder = write_file_atomically(dir / "folder-target", "1");
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error().path, (dir / "folder-target").string());
  EXPECT_EQ(onto_folder.error().message(),
            "could not write " + (dir / "folder-target").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "folder-target"));
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // Three paths that name no file: an empty one, the root, and a folder with a trailing separator,
  // which is what appending "" to a path produces.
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

// For ".show.json.tmp-4242-0", tmp is 10 and dash is 19, so the name is the 9 characters from 1,
// the process id the 4 characters from 15, and the counter everything from 20.
TempName split(const std::string& file) {
  const auto tmp = file.rfind(".tmp-");
  const auto dash = file.rfind('-');
  // When the last dash is the one inside ".tmp-", at tmp + 4, there is no counter. The npos test
  // has to come before that comparison, as tmp + 4 would wrap around.
  if (file.empty() || file[0] != '.' || tmp == std::string::npos || dash <= tmp + 4) return {};
  return {file.substr(1, tmp - 1), file.substr(tmp + 5, dash - tmp - 5), file.substr(dash + 1)};
}

}  // namespace

TEST(TempFileName, BesideTheTargetWithProcessIdAndOneCounterForAllTargets) {
  const auto a = temp_file_name("/lib/show.json");
  const auto b = temp_file_name("/lib/cache/session.json");
  // The root has no file name to build on, so the name falls back to "project".
  const auto c = temp_file_name("/");
  const auto ta = split(a.filename().string()), tb = split(b.filename().string()), tc = split(c.filename().string());
  EXPECT_EQ(ta.name, "show.json");
  EXPECT_EQ(tb.name, "session.json");
  EXPECT_EQ(tc.name, "project");
  EXPECT_EQ(ta.pid, std::to_string(::getpid()));
  EXPECT_EQ(tb.pid, ta.pid);
  ASSERT_FALSE(ta.counter.empty());
  // The counter is shared by all targets, so the three names must be asked for in this order with
  // no other write between them: n, n + 1, n + 2.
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
    // The inner scope removes the failing flush before the next case, so that one has to fail
    // because its source is a folder.
    FsyncSpy spy(true, false);
    EXPECT_FALSE(copy_file_atomically(dir / "src.wav", dir / "assets" / "click.wav").has_value());
  }
  EXPECT_FALSE(copy_file_atomically(dir.path(), dir / "assets" / "click.wav").has_value());
  // Checked once after three different failures: a missing source, a failed flush and a folder as
  // source.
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
  // The extension is appended even when the id already ends in it, so "b" and "b.bin" keep
  // separate files.
  EXPECT_EQ(p.signal_bytes("a", "b.bin"), fs::path("/data/Library/devices/a/b.bin.bin"));
  auto assets = kiv_shared::RelativePath::parse("assets/idle.mp4").value();
  EXPECT_EQ(p.resolve(assets), fs::path("/data/Library/assets/idle.mp4"));
  // The same relative path resolves under another root, so a stored path does not depend on where
  // the library lies.
  EXPECT_EQ(ProjectPaths("/other").resolve(assets), fs::path("/other/assets/idle.mp4"));
}

TEST(ProjectPaths, ShowFileMustBeARegularFileThroughLinks) {
  teska_testing::TempDir dir;
  ProjectPaths p(dir.path());
  EXPECT_FALSE(p.has_show_file());
  // A folder of the right name does not count as a show file.
  fs::create_directory(dir / "show.json");
  EXPECT_FALSE(p.has_show_file());
  fs::remove(dir / "show.json");
  put(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "show.json");
  EXPECT_TRUE(p.has_show_file());
  fs::remove(dir / "real.json");
  // With its destination gone the link dangles, and the answer follows the destination rather than
  // the link.
  EXPECT_FALSE(p.has_show_file());
}

TEST(TempFileName, IsToldFromEveryOtherName) {
  // The name part may itself contain dots, and the counter may reach 18446744073709551615, the
  // largest unsigned 64-bit value. Process id and counter must both be present and consist of
  // digits up to the end of the name.
  const std::pair<const char*, bool> cases[] = {
      {".show.json.tmp-4242-0", true},
      {".a.b.json.tmp-1-18446744073709551615", true},
      {".x.tmp-1-2", true},
      {"show.json.tmp-4242-0", false},   // no leading dot
      {".show.json.tmp-4242", false},    // no counter
      {".show.json.tmp--0", false},      // no process id
      {".show.json.tmp-42x-0", false},
      {".show.json.tmp-42-0.json", false},
      {".tmp-1-2", false},               // no name
      {".show.json", false},
  };
  for (const auto& [name, temp] : cases) EXPECT_EQ(is_temp_file_name(name), temp) << name;
}

TEST(LeftoverTempFiles, OnlyTheWritersOwnFromBeforeTheRunAreRemoved) {
  teska_testing::TempDir dir;
  const auto root = dir.path();
  // Stamps access and modification time far in the past. AT_SYMLINK_NOFOLLOW makes it stamp a link
  // itself, which the dangling link below needs, as following it would fail.
  const auto old_time = [](const fs::path& p) {
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  struct Case {
    fs::path file;
    bool old;
    bool removed;
  };
  // Seven rows expect removal, which is the count checked below; a new row with removed set must
  // raise that number too.
  const Case cases[] = {
      {".show.json.tmp-17-0", true, true},
      {"setlists/.spring.json.tmp-17-1", true, true},
      {"practice/.scales.json.tmp-9-4", true, true},
      {"cache/.session.json.tmp-17-2", true, true},
      {"songs/one/.metadata.json.tmp-17-3", true, true},
      {"songs/one/assets/.take.wav.tmp-17-5", true, true},
      {"devices/d1/.s1.bin.tmp-17-6", true, true},
      {"songs/one/assets/deeper/.x.tmp-17-7", true, false},  // deeper than any write goes
      {"logs/.00000000001700000000.log.tmp-1-1", true, false},  // logs are not the writer's
      {"setlists/.spring.json.tmp-17-8", false, false},       // this run's own
      {"setlists/spring.json.tmp-17-9", true, false},
      {"setlists/.spring.json.bak", true, false},
  };
  for (const auto& c : cases) {
    put(root / c.file, "x");
    if (c.old) old_time(root / c.file);
  }
  // A folder and a link with matching names and old times must both stay, since only regular files
  // are removed.
  fs::create_directories(root / ".folder.tmp-1-1");
  old_time(root / ".folder.tmp-1-1");
  fs::create_symlink(root / "show.json", root / ".link.tmp-1-1");
  old_time(root / ".link.tmp-1-1");

  // The cutoff lies an hour back, so the file just written counts as belonging to this run, while
  // the stamped ones are far older.
  const auto before = std::chrono::system_clock::now() - std::chrono::hours(1);
  EXPECT_EQ(remove_leftover_temp_files(root, before), 7u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.file), !c.removed) << c.file;
  EXPECT_TRUE(fs::is_directory(root / ".folder.tmp-1-1"));
  EXPECT_TRUE(fs::is_symlink(root / ".link.tmp-1-1"));
}

namespace {

// What each flush found: whether a file or a folder, and what both targets held then.
struct BatchSeen {
  bool folder;
  std::string first;
  std::string second;
};
// Shared by the batch test and the flush_all test, so each clears it before installing the hook.
std::vector<BatchSeen> batch_seen;
fs::path batch_first, batch_second;

int batch_fsync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  auto held = [](const fs::path& p) { return read_whole_file(p).value_or("<none>"); };
  batch_seen.push_back(BatchSeen{S_ISDIR(st.st_mode), held(batch_first), held(batch_second)});
  return ::fsync(fd);
}

}  // namespace

TEST(WriteFilesAtomically, FlushesEveryNewFileBeforeAnyRenameThenEachFolderOnce) {
  teska_testing::TempDir dir;
  batch_first = dir / "a" / "metadata.json";
  batch_second = dir / "b" / "metadata.json";
  put(batch_first, "old a");
  batch_seen.clear();
  const auto previous = test_hooks::exchange_fsync(&batch_fsync);
  const std::vector<std::pair<fs::path, std::string>> files{{batch_first, "new a"}, {batch_second, "new b"}};
  const auto written = write_files_atomically(files);
  test_hooks::exchange_fsync(previous);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  ASSERT_EQ(batch_seen.size(), 4u);
  // Both new files flushed while neither target had changed; then the two folders, renamed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(batch_seen[i].folder);
    EXPECT_EQ(batch_seen[i].first, "old a");
    EXPECT_EQ(batch_seen[i].second, "<none>");
  }
  // Both targets are new at the first folder flush already, so every rename comes before any
  // folder is flushed. Two files and two folders make the four flushes.
  for (int i = 2; i < 4; ++i) {
    EXPECT_TRUE(batch_seen[i].folder);
    EXPECT_EQ(batch_seen[i].first, "new a");
    EXPECT_EQ(batch_seen[i].second, "new b");
  }
  EXPECT_TRUE(leftovers(dir / "a").empty());
  EXPECT_TRUE(leftovers(dir / "b").empty());
}

TEST(WriteFilesAtomically, AFailedFlushChangesNoTargetAndLeavesNoTemporaryFile) {
  teska_testing::TempDir dir;
  put(dir / "a" / "metadata.json", "old a");
  const std::vector<std::pair<fs::path, std::string>> files{{dir / "a" / "metadata.json", "new a"},
                                                             {dir / "b" / "metadata.json", "new b"}};
  {
    FsyncSpy spy(true, false);
    const auto written = write_files_atomically(files);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().message().find("Input/output error"), std::string::npos);
  }
  EXPECT_EQ(slurp(dir / "a" / "metadata.json"), "old a");
  EXPECT_FALSE(fs::exists(dir / "b" / "metadata.json"));
  EXPECT_TRUE(leftovers(dir / "a").empty());
  // Listing "b" throws if it is missing, so this also relies on the failed write having created
  // the folder and left it there.
  EXPECT_TRUE(leftovers(dir / "b").empty());
}

TEST(CopyNewFile, CopiesOnlyARegularFileIntoANewNameAndFlushAllForcesItsBytes) {
  teska_testing::TempDir dir;
  put(dir / "take.wav", "RIFF take");
  put(dir / "song" / "taken.wav", "already here");
  ASSERT_TRUE(copy_new_file(dir / "take.wav", dir / "song" / "copy.wav").has_value());
  EXPECT_EQ(slurp(dir / "song" / "copy.wav"), "RIFF take");
  // Never over a file that is there, never from what is not a regular file.
  EXPECT_FALSE(copy_new_file(dir / "take.wav", dir / "song" / "taken.wav").has_value());
  EXPECT_EQ(slurp(dir / "song" / "taken.wav"), "already here");
  // Opening a pipe without a writer normally blocks, so a copy that did not guard against this
  // would hang here instead of answering EINVAL, error 22.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  EXPECT_EQ(copy_new_file(dir / "pipe.wav", dir / "song" / "pipe.wav"),
            std::unexpected(std::string("Invalid argument (os error 22)")));
  EXPECT_FALSE(fs::exists(dir / "song" / "pipe.wav"));

  // The folder is listed twice on purpose, to show that it is flushed once.
  const std::vector<fs::path> files{dir / "song" / "copy.wav"}, folders{dir / "song", dir / "song"};
  batch_first = dir / "song" / "copy.wav";
  // Names nothing, but must be set because batch_fsync reads both paths and the earlier test left
  // its own here.
  batch_second = dir / "none";
  batch_seen.clear();
  const auto previous = test_hooks::exchange_fsync(&batch_fsync);
  EXPECT_TRUE(flush_all(files, folders).has_value());
  test_hooks::exchange_fsync(previous);
  ASSERT_EQ(batch_seen.size(), 2u) << "each folder once";
  EXPECT_FALSE(batch_seen[0].folder);
  EXPECT_TRUE(batch_seen[1].folder);
  // Installed only after the recording hook was put back, so it restores the real flush when the
  // test ends.
  FsyncSpy spy(true, false);
  EXPECT_EQ(flush_all(files, folders), std::unexpected(std::string("Input/output error (os error 5)")));
}
