// Keeping an unreadable file aside before a save replaces it, and one program per library.
#include "project/keep_aside.hpp"

#include <gtest/gtest.h>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/library_lock.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using fixtures::put;
using fixtures::slurp;
namespace fs = std::filesystem;

TEST(KeepAside, TheNameCarriesTheTimeAndNeverTakesOneInUse) {
  teska_testing::TempDir dir;
  // The instant is 18:04:05 on 1 March 2026 in UTC, because sys_days counts from the system
  // clock's epoch, and the name must read 20260301-180405. A stamp in local time would make this
  // test depend on the machine's time zone.
  const auto at = std::chrono::sys_days{std::chrono::March / 1 / 2026} + std::chrono::hours(18) +
                  std::chrono::minutes(4) + std::chrono::seconds(5);
  const auto file = dir / "settings.json";
  EXPECT_EQ(aside_name(file, at), dir / "settings.json.unreadable-20260301-180405");
  // With the plain name and the -2 name both taken, the answer has to be -3. The search goes on
  // past every taken name, since stopping at the first suffix would give the path of an aside kept
  // earlier, and the rename would replace it.
  put(dir / "settings.json.unreadable-20260301-180405", "earlier");
  put(dir / "settings.json.unreadable-20260301-180405-2", "earlier still");
  EXPECT_EQ(aside_name(file, at), dir / "settings.json.unreadable-20260301-180405-3");
}

TEST(KeepAside, RenamesTheFileWholeAndSaysWhereItWent) {
  teska_testing::TempDir dir;
  const auto file = dir / "controllers.json";
  // The text breaks off inside an array and ends in a control byte, so no parser could read it and
  // write it back. Finding the same bytes under the new name shows that the file was moved as it
  // stood.
  const std::string damaged = "{\"schemaVersion\": 1, \"bindings\": [\x01";
  put(file, damaged);
  teska_testing::ScopedCaptureLog log;
  auto kept = keep_aside(file);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  ASSERT_TRUE(kept->has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(**kept), damaged);
  EXPECT_TRUE((*kept)->filename().string().starts_with("controllers.json.unreadable-"));
  auto warnings = log->with_message("a file that could not be read was kept aside");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("path"), file.string());
  EXPECT_EQ(warnings[0].field("kept_as"), (*kept)->string());

  // A missing file is a success holding an empty optional, so callers have to check both layers:
  // the outer one for failure, the inner one for whether anything was moved.
  auto nothing = keep_aside(dir / "devices.json");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value()) << "nothing there, nothing kept";
}

TEST(KeepAsideBeforeSave, KeepsAMarkedFileAsideOnceAndAnUnmarkedOneNever) {
  teska_testing::TempDir dir;
  const auto file = dir / "settings.json";
  // Lists the folder afresh on each call, and each matching name adds one because the bool from
  // starts_with converts to 1.
  const auto asides = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      n += e.path().filename().string().starts_with("settings.json.unreadable-");
    return n;
  };

  KeepAsideBeforeSave readable;
  put(file, "{}");
  ASSERT_TRUE(readable.before_replacing(file).has_value());
  EXPECT_EQ(slurp(file), "{}");

  KeepAsideBeforeSave damaged;
  // The mark lasts for one successful call. The first before_replacing moves the file away and the
  // second leaves the new one alone; if the mark stayed, each save would push the good file
  // written before it aside and the count would reach 2.
  damaged.mark_unreadable();
  put(file, "{\"theme\": \"dark\",");
  ASSERT_TRUE(damaged.before_replacing(file).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(asides(), 1u);
  put(file, "{}");  // what the save wrote
  ASSERT_TRUE(damaged.before_replacing(file).has_value());
  EXPECT_EQ(slurp(file), "{}") << "only the file that was unreadable is kept aside";
  EXPECT_EQ(asides(), 1u);

  // A file that cannot be looked at stays marked, and the caller is told not to replace it.
  KeepAsideBeforeSave stuck;
  stuck.mark_unreadable();
  // A regular file stands where the parent folder should be, so looking up the path fails with
  // "Not a directory" and not with "no such file". The second would count as nothing to keep and
  // would let the save go ahead.
  put(dir / "not-a-folder", "x");
  auto refused = stuck.before_replacing(dir / "not-a-folder" / "settings.json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the unreadable settings.json could not be kept aside: Not a directory (os error 20)");
  EXPECT_TRUE(stuck.unreadable());
}

TEST(LibraryLock, OneHolderAtATimeAndTheLockGoesWithIt) {
  teska_testing::TempDir dir;
  // Neither data nor Library exists yet, so taking the lock has to create both levels.
  const auto root = dir / "data" / "Library";
  {
    auto first = LibraryLock::take(root);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_TRUE(fs::is_directory(root)) << "the folder is made for it";
    // Both attempts come from this one process, so the lock must also exclude a second handle in
    // the same process. A lock owned by the process as a whole, such as a POSIX fcntl record lock,
    // would let this one through.
    auto second = LibraryLock::take(root);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().held);
  }
  auto again = LibraryLock::take(root);
  EXPECT_TRUE(again.has_value()) << "released with its holder";
}

TEST(LibraryLock, ALibraryFolderThatIsADanglingLinkIsSaidPlainly) {
  teska_testing::TempDir dir;
  // A symlink can be created without its target. Here even the target's parent is absent, and held
  // stays false so that a caller can tell this from a library that another holder has open.
  fs::create_symlink(dir / "unplugged-disk" / "Library", dir / "Library");
  auto lock = LibraryLock::take(dir / "Library");
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().held);
  EXPECT_EQ(lock.error().message, (dir / "Library").string() + " is a link to " +
                                      (dir / "unplugged-disk" / "Library").string() + ", which is not there");
  EXPECT_FALSE(fs::exists(dir / "unplugged-disk")) << "nothing is made behind the link";
}

TEST(LibraryLock, ALibraryFolderThatIsALinkLoopIsNamedAsOne) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& dir);
  };
  const Case cases[] = {
      {"a link to itself", [](const fs::path& d) { fs::create_symlink("Library", d / "Library"); }},
      {"two links to each other",
       [](const fs::path& d) {
         // Each link stores only a path, so the first can name Other before it exists. Following
         // either one leads from Library to Other and back without end, and the message must be
         // the same as for the link to itself.
         fs::create_symlink(d / "Other", d / "Library");
         fs::create_symlink(d / "Library", d / "Other");
       }},
  };
  for (const auto& c : cases) {
    teska_testing::TempDir dir;
    c.make(dir.path());
    auto lock = LibraryLock::take(dir / "Library");
    ASSERT_FALSE(lock.has_value()) << c.what;
    EXPECT_FALSE(lock.error().held) << c.what;
    EXPECT_EQ(lock.error().message, (dir / "Library").string() + " is a link that leads back to itself") << c.what;
  }
}
