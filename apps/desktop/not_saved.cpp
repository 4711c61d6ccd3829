#include "desktop/not_saved.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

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
  std::lock_guard lock(mutex_);
  // The same failure again is one failure, the newest.
  std::erase_if(failures_, [&](const Failure& f) { return f.text == text; });
  failures_.push_back(Failure{text, kiv_core::write_trouble(error), needed, ++recorded_});
  while (failures_.size() > kKept) failures_.pop_front();
  return text;
}

std::vector<std::string> NotSavedMedia::lasting(const std::optional<std::filesystem::path>& root) {
  std::vector<Failure> failures;
  {
    std::lock_guard lock(mutex_);
    failures.assign(failures_.begin(), failures_.end());
  }
  // The disk is looked at without the lock: a slow disk holds up no one who records a failure.
  std::vector<std::uint64_t> gone;
  std::vector<std::string> out;
  for (const auto& f : failures) {
    const bool lasts = f.trouble == kiv_core::WriteTrouble::Other || !root || !takes_write(*root, f.needed);
    if (lasts) {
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
  return static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize >= bytes;
}

}  // namespace kiv_desktop
