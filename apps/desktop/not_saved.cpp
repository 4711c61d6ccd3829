/*
 * Records failed writes and later tests them against the disks as they are at that moment. told
 * and keep append to one list under the mutex; lasting copies that list, asks the file systems
 * with the lock released, then locks again to drop the entries whose writes would now fit. Since
 * the list may change in between, entries are matched by serial number.
 */
#include "desktop/not_saved.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kTarget = "kiv_desktop::not_saved";

}  // namespace

std::string NotSavedMedia::told(std::string_view what, std::string_view error, std::uintmax_t needed) {
  log::warn(kTarget, "what was chosen could not be written into the library",
            {{"what", what}, {"error", error}});
  std::string text = std::string(what) + ": " + kiv_core::trouble_in_words(error);
  keep(text, error, {Wanted{std::nullopt, needed}});
  return text;
}

void NotSavedMedia::keep(std::string text, std::string_view error, std::vector<Wanted> wanted) {
  const auto trouble = kiv_core::write_trouble(error);
  std::lock_guard lock(mutex_);
  // The same failure again is one failure, the newest.
  std::erase_if(failures_, [&](const Failure& f) { return f.text == text; });
  // A repeated failure gets a new serial, so a lasting call that has just judged the earlier
  // recording over cannot remove this one.
  failures_.push_back(Failure{std::move(text), trouble, std::move(wanted), ++recorded_});
  while (failures_.size() > kKept) failures_.pop_front();
}

std::vector<std::string> NotSavedMedia::lasting(const std::optional<std::filesystem::path>& root) {
  std::vector<Failure> failures;
  {
    std::lock_guard lock(mutex_);
    failures.assign(failures_.begin(), failures_.end());
  }
  // The disks are looked at without the lock: a slow disk holds up no one who records a failure.
  std::vector<std::uint64_t> gone;
  std::vector<std::string> out;
  for (const auto& f : failures) {
    bool lasts = f.trouble == kiv_core::WriteTrouble::Other;
    std::vector<std::pair<std::filesystem::path, std::uintmax_t>> writes;
    for (const auto& w : f.wanted) {
      // Without a library root there is no disk to ask, so the failure stays.
      if (!w.folder && !root) lasts = true;
      if (!lasts) writes.emplace_back(w.folder ? *w.folder : *root, w.bytes);
    }
    // With nothing wanted, takes_writes is true and the failure is dropped.
    if (lasts || !takes_writes(writes)) {
      out.push_back(f.text);
    } else {
      gone.push_back(f.serial);
    }
  }
  std::lock_guard lock(mutex_);
  std::erase_if(failures_, [&](const Failure& f) {
    return std::find(gone.begin(), gone.end(), f.serial) != gone.end();
  });
  return out;
}

bool takes_write(const std::filesystem::path& folder, std::uintmax_t bytes) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return false;
  if ((disk.f_flag & ST_RDONLY) != 0 || ::access(folder.c_str(), W_OK) != 0) return false;
  // Widened before multiplying: 1000 free blocks of 4096 bytes give 4096000. With bytes at 0, only
  // the checks above decide.
  return static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize >= bytes;
}

bool takes_writes(const std::vector<std::pair<std::filesystem::path, std::uintmax_t>>& writes) {
  // Each folder may be written, and each disk has room for all that is wanted of it.
  std::map<dev_t, std::pair<std::filesystem::path, std::uintmax_t>> disks;
  for (const auto& [folder, bytes] : writes) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !takes_write(folder, 0)) return false;
    // try_emplace leaves an existing entry alone, so the first folder stands for its disk: writes
    // of 300 and 500 bytes there ask for 800 together.
    disks.try_emplace(st.st_dev, folder, 0).first->second.second += bytes;
  }
  return std::all_of(disks.begin(), disks.end(),
                     [](const auto& disk) { return takes_write(disk.second.first, disk.second.second); });
}

}  // namespace kiv_desktop
