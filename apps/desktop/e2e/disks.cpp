/*
 * Puts a test's library on tmpfs mounts whose free room and write access the test controls, then
 * reads back what reached the disk. A TmpfsDisk mounts in its constructor and detaches in its
 * destructor. In between, fill() takes the room with a file named filler, which make_room()
 * shortens and free_space() deletes, so make_room() needs fill() to have run. The remaining
 * helpers poll for a condition, collect files, load the library through a store of their own, or
 * ask the program through its page.
 */
#include "apps/desktop/e2e/disks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "desktop/startup/setup.hpp"
#include "project/store.hpp"
#include "shared/document.hpp"

namespace teska_e2e {

namespace fs = std::filesystem;

namespace {

// tmpfs hands out its room by the page.
constexpr std::uintmax_t kPage = 4096;

// A library as the program makes one, with the setlist "Set 1" playing the song "Big Song".
void library_with_one_song(const Home& home) {
  const kiv_project::ProjectPaths paths(home.library());
  ASSERT_TRUE(kiv_desktop::create_library(paths).has_value());
  kiv_project::FolderProjectStore store{paths};
  auto project = store.load_show();
  ASSERT_TRUE(project.has_value());
  const kiv_core::Setlist set{kiv_shared::SetlistId::generate(), "Set 1", "", false, {}};
  project->show.setlist_order = {set.id};
  // The setlist goes to disk before the show whose order names its id, so the saved order never
  // points at a setlist not yet written.
  ASSERT_TRUE(store.save_setlist(set, false).has_value());
  ASSERT_TRUE(store.save_show(project->show).has_value());
  add_song_on_disk(home, "Big Song", "big-song", sine_backing(440, 1));
}

}  // namespace

TmpfsDisk::TmpfsDisk(fs::path at, int megabytes) : at_(std::move(at)) {
  fs::create_directories(at_);
  const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0755";
  mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  // Kept at once, because later calls may overwrite errno; why() turns it into text when the test
  // asks.
  if (!mounted_) error_ = errno;
}

TmpfsDisk::~TmpfsDisk() {
  // MNT_DETACH takes the mount out of the tree even while files on it are still open, where a
  // plain unmount would fail as busy.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

std::string TmpfsDisk::why() const {
  return kiv_shared::os_error_text(error_);
}

std::string TmpfsDisk::read_only(bool on) {
  // A remount changes only the flags, so source, type and options stay null. Going read-only fails
  // as busy while a file on the disk is open for writing.
  if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0) return {};
  return kiv_shared::os_error_text(errno);
}

std::string TmpfsDisk::fill() {
  const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kiv_shared::os_error_text(errno);
  const std::string block(1 << 20, '\0');
  // Whole megabytes, then ever smaller pieces, down to the last byte.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    // A failed or short write moves on to half the size, from 1 MB down to 1 byte, so the loops
    // end on a one-byte write that failed.
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  // Read before close(), which may set errno itself. ENOSPC is the success here: the disk is full.
  const int e = errno;
  ::close(fd);
  return e == ENOSPC ? std::string() : kiv_shared::os_error_text(e);
}

std::string TmpfsDisk::make_room(std::uintmax_t bytes) {
  std::error_code ec;
  const auto size = fs::file_size(at_ / "filler", ec);
  if (ec) return ec.message();
  // The filler's last page is partly written but whole in use: cut it back to a page boundary
  // that many pages below.
  const auto pages = (size + kPage - 1) / kPage, freed = (bytes + kPage - 1) / kPage;
  // Both counts are rounded up to pages. With a filler of 10000 bytes and 5000 asked for, pages is
  // 3 and freed is 2, so the filler is cut to 4096 bytes. Without this check the unsigned
  // subtraction below would wrap.
  if (freed > pages) return "the filler holds fewer pages than asked for";
  fs::resize_file(at_ / "filler", (pages - freed) * kPage, ec);
  return ec ? ec.message() : std::string();
}

void TmpfsDisk::free_space() {
  // Removing a filler that is not there is no error.
  fs::remove(at_ / "filler");
}

bool comes_true_within(std::chrono::milliseconds bound, const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Looked at before the clock, so even a zero bound gets one look. With a bound of 50 ms and a
    // quick check, the looks fall at about 0, 20, 40 and 60 ms.
    if (holds()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool start_reads_kept(const Home& home, std::chrono::milliseconds bound) {
  return comes_true_within(bound, [&] {
    const auto log = home.newest_log();
    // Read afresh on each look, since the program is still writing it; no log yet counts as empty
    // text.
    const std::string text = log ? read_file(*log) : std::string();
    return text.find("tracks read through") != std::string::npos ||
           text.find("what reading tracks through found could not be kept") != std::string::npos;
  });
}

std::optional<std::string> why_no_mounts() {
  if (::geteuid() == 0) return std::nullopt;
  return "the journeys of a full or read-only disk mount a small file system for the library, which needs "
         "root: run them as root (the CI does)";
}

void library_on_disks_of_its_own(const Home& home, LibraryDisks& disks, bool cache) {
  // Mounted before the library is made, so that its files land on this disk; a mount put over them
  // later would hide them.
  disks.data.emplace(home.path() / "data", 24);
  ASSERT_TRUE(disks.data->mounted()) << "a tmpfs could not be mounted: " << disks.data->why();
  ASSERT_NO_FATAL_FAILURE(library_with_one_song(home));
  disks.logs.emplace(home.library() / "logs", 4);
  disks.web.emplace(home.library().parent_path() / "webview", 16);
  ASSERT_TRUE(disks.logs->mounted() && disks.web->mounted());
  if (cache) {
    disks.cache.emplace(home.library() / "cache", 16);
    ASSERT_TRUE(disks.cache->mounted());
  }
}

std::map<std::string, std::string> saved_documents(const fs::path& library) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // An error ends the walk and what was gathered so far is returned, so a missing folder gives an
  // empty map.
  for (fs::recursive_directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec)) {
    const auto relative = it->path().lexically_relative(library).string();
    if (relative.starts_with("logs") || relative.starts_with("cache")) continue;
    if (it->is_regular_file() && it->path().filename() != ".teska.lock")
      out[relative] = read_file(it->path());
  }
  return out;
}

std::vector<std::string> temp_files_in(const fs::path& library) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

std::optional<kiv_core::Project> as_the_disk_holds(const Home& home) {
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
  auto project = store.load_show();
  if (!project) return std::nullopt;
  // Moved out of the load result, so the project is not copied.
  return std::move(*project);
}

Json asked(Driver& driver, const std::string& command, const std::string& args) {
  auto text = driver.invoke(command, args);
  // The streamed error is only evaluated when the expectation fails, so error() is not called on a
  // successful answer.
  EXPECT_TRUE(text.has_value()) << command << ": " << text.error();
  return Json::parse(text.value_or("null"));
}

std::string id_named(const Json& list, const std::string& name) {
  for (int i = 0; i < list.length(); ++i)
    if (list[i]["name"].str() == name) return list[i]["id"].str();
  return {};
}

}  // namespace teska_e2e
