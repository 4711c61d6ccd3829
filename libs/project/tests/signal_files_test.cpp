/*
 * Checks that the bytes of a device's signals are kept as raw files, one per signal, in a folder
 * named by the device's id. The tests build device records in memory, pass them to
 * write_signal_files and compare the files by content and inode. The clean-up gets the same
 * records and takes them as the list of what is live, so a caller must pass every record whose
 * files are to stay. Files that no record owns are removed, but nothing outside the devices folder
 * may be touched.
 */
#include "project/signal_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "project/atomic_write.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using kiv_core::Device;
using kiv_core::Signal;
namespace fs = std::filesystem;

namespace {

// Takes a new id on each call, so two signals with equal bytes still get separate files.
Signal signal(kiv_core::Bytes bytes) {
  Signal s;
  s.id = kiv_shared::SignalId::generate();
  s.name = "go";
  s.bytes = std::move(bytes);
  return s;
}

Device device(std::vector<Signal> signals) {
  Device d;
  d.id = kiv_shared::DeviceId::generate();
  d.name = "mask";
  d.signals.signals = std::move(signals);
  return d;
}

std::string text_of(const fs::path& p) {
  return read_whole_file(p).value();
}

// The folders are made first because an output stream does not make them. The unnamed stream
// closes at the end of the statement, so the bytes are readable on return.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(SignalFiles, WritesRawBytesAndRewritesOnlyWhatChanged) {
  teska_testing::TempDir dir;
  ProjectPaths paths(dir.path());
  // A zero byte and a line feed are included because text handling would cut or change them.
  auto d = device({signal({0x00, 0xff, 0x0a}), signal({0x41})});
  ASSERT_TRUE(write_signal_files(paths, {d}));
  const auto first = paths.signal_bytes(d.id.to_string(), d.signals.signals[0].id.to_string());
  const auto second = paths.signal_bytes(d.id.to_string(), d.signals.signals[1].id.to_string());
  // The length is given because a string built from the literal alone would end at its first zero
  // byte and be empty.
  EXPECT_EQ(text_of(first), std::string("\x00\xff\x0a", 3));
  EXPECT_EQ(text_of(second), "A");

  struct stat before {};
  ASSERT_EQ(::stat(first.c_str(), &before), 0);
  d.signals.signals[1].bytes = {0x42, 0x43};
  ASSERT_TRUE(write_signal_files(paths, {d}));
  struct stat after {};
  ASSERT_EQ(::stat(first.c_str(), &after), 0);
  // Putting a new file in place of the old one would give another inode number, so an equal number
  // shows that the first file was left alone.
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged byte file was rewritten";
  EXPECT_EQ(text_of(second), "BC");
}

TEST(SignalFiles, AFailedByteFileWriteStopsAndNamesTheFile) {
  teska_testing::TempDir dir;
  ProjectPaths paths(dir.path());
  auto a = device({signal({1})});
  auto b = device({signal({2})});
  // Device a comes first in the list and has nothing in its way; only b's folder cannot be made.
  put(dir / "devices" / b.id.to_string(), "a file where the device's folder belongs");
  auto r = write_signal_files(paths, {a, b});
  ASSERT_FALSE(r.has_value());
  // The error carries two paths: the byte file that was wanted, and the path at which the system
  // refused, here the folder above it.
  EXPECT_EQ(r.error().file, paths.signal_bytes(b.id.to_string(), b.signals.signals[0].id.to_string()));
  EXPECT_EQ(r.error().error.path, (dir / "devices" / b.id.to_string()).string());
  // What was written before the failure stays in place.
  EXPECT_EQ(text_of(paths.signal_bytes(a.id.to_string(), a.signals.signals[0].id.to_string())), "\x01");
}

TEST(SignalFiles, CleanUpRemovesOnlyWhatNoSavedSignalOwns) {
  teska_testing::TempDir dir;
  ProjectPaths paths(dir.path());
  auto kept = device({signal({1}), signal({2})});
  // A second record with the same id and another signal: its file is just as live.
  auto twin = kept;
  // The twin shares the folder but not the signals. Judging the folder by one record alone would
  // remove the other's file, so the live names of both must be gathered first.
  twin.signals.signals = {signal({3})};
  ASSERT_TRUE(write_signal_files(paths, {kept, twin}));

  const auto kept_folder = dir / "devices" / kept.id.to_string();
  const auto gone_device = dir / "devices" / kiv_shared::DeviceId::generate().to_string();
  put(kept_folder / (kiv_shared::SignalId::generate().to_string() + ".bin"), "deleted signal");
  put(kept_folder / ".x.bin.tmp-1-0", "left by a crash");
  fs::create_directories(kept_folder / "sub");
  put(gone_device / "s.bin", "forgotten device");
  put(dir / "devices" / "readme.txt", "a plain file directly under devices/");

  // Links must never lead the clean-up out of the devices folder.
  put(dir / "outside" / "precious.bin", "must survive");
  // The link has the name of a device no record knows, so the clean-up has reason to remove it.
  // Removing through it would empty the outside folder.
  fs::create_directory_symlink(dir / "outside",
                               dir / "devices" / kiv_shared::DeviceId::generate().to_string());
  // Here the link itself is stale and goes, while the file it leads to must stay.
  fs::create_symlink(dir / "outside" / "precious.bin", kept_folder / "stale-link.bin");

  clean_signal_files(paths, {kept, twin});

  for (const auto& s : kept.signals.signals)
    EXPECT_TRUE(fs::exists(paths.signal_bytes(kept.id.to_string(), s.id.to_string())));
  EXPECT_TRUE(fs::exists(paths.signal_bytes(twin.id.to_string(), twin.signals.signals[0].id.to_string())));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(kept_folder)) left.push_back(e.path().filename().string());
  // Two signals of kept, one of twin, and "sub" make four: the deleted signal's file, the
  // temporary file and the stale link are gone.
  EXPECT_EQ(left.size(), 4u) << "three live byte files and the sub-folder";
  EXPECT_TRUE(fs::is_directory(kept_folder / "sub"));
  EXPECT_FALSE(fs::exists(gone_device));
  EXPECT_TRUE(fs::exists(dir / "devices" / "readme.txt"));
  EXPECT_EQ(text_of(dir / "outside" / "precious.bin"), "must survive");
}

TEST(SignalFiles, CleanUpOfAMissingFolderDoesNothing) {
  teska_testing::TempDir dir;
  ProjectPaths paths(dir.path());
  clean_signal_files(paths, {device({signal({1})})});
  // A missing devices folder is neither an error nor something to create.
  EXPECT_FALSE(fs::exists(dir / "devices"));
}
