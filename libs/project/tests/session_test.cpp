/*
 * Takes the recovery snapshot through writing, reading and clearing as cache/session.json in a
 * temporary library. A read answers in two layers: the outer one reports failure, the inner one
 * whether there is a snapshot. An absent file, a directory or a pipe in its place means no
 * snapshot, while a regular file with invalid content is an error.
 */
#include "project/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/atomic_write.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using fixtures::put;
using fixtures::slurp;
namespace fs = std::filesystem;

TEST(SessionFile, ALibraryWithoutCacheFolderWritesReadsAndClears) {
  teska_testing::TempDir dir;
  EXPECT_FALSE(read_session(dir.path()).value().has_value());
  EXPECT_TRUE(clear_session(dir.path()));

  SessionSnapshot s;
  s.at = 5;
  s.song_folder = kiv_shared::RelativePath::parse("a-song").value();
  ASSERT_TRUE(write_session(dir.path(), s));
  // Equal snapshots must give identical bytes, and the text must end in exactly one newline.
  const auto first = slurp(dir / "cache" / "session.json");
  ASSERT_TRUE(write_session(dir.path(), s));
  EXPECT_EQ(slurp(dir / "cache" / "session.json"), first);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_NE(first.substr(0, first.size() - 1).back(), '\n');
  EXPECT_EQ(read_session(dir.path()).value(), s);

  ASSERT_TRUE(clear_session(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "cache" / "session.json"));
  EXPECT_TRUE(clear_session(dir.path())) << "a snapshot already gone counts as removed";
}

TEST(SessionFile, WhatIsNoSnapshotAndWhatIsAnError) {
  teska_testing::TempDir dir;
  // Reading treats a directory as no snapshot, but clearing must fail, since it cannot take the
  // directory away.
  fs::create_directories(dir / "cache" / "session.json");
  EXPECT_FALSE(read_session(dir.path()).value().has_value());
  auto clear = clear_session(dir.path());
  ASSERT_FALSE(clear.has_value());
  EXPECT_EQ(clear.error().message(),
            "the recovery snapshot could not be written: Is a directory (os error 21)");
  fs::remove(dir / "cache" / "session.json");

  ASSERT_EQ(::mkfifo((dir / "cache" / "session.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_session(dir.path()).value().has_value()) << "a pipe must never hang the start";
  fs::remove(dir / "cache" / "session.json");

  // The value 1 of showMode is the 34th character, and the error reports column 35, just after it.
  put(dir / "cache" / "session.json", "{\"schemaVersion\": 1, \"showMode\": 1}");
  auto bad = read_session(dir.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "the recovery snapshot could not be read: " + (dir / "cache" / "session.json").string() +
                " is not valid project data: invalid type: integer `1`, expected a boolean at "
                "line 1 column 35");
  EXPECT_EQ(slurp(dir / "cache" / "session.json"), "{\"schemaVersion\": 1, \"showMode\": 1}")
      << "never changed";

  teska_testing::TempDir other;
  // The cache folder cannot be created over this file, so the error names the folder and not
  // session.json.
  put(other / "cache", "a file where the cache folder belongs");
  auto write = write_session(other.path(), SessionSnapshot{});
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), "the recovery snapshot could not be written: could not write " +
                                         (other / "cache").string() + ": Not a directory (os error 20)");
}
