/*
 * Moves a file that could not be read to a time-stamped name beside it, so that a later save does
 * not overwrite it. A failed load calls mark_unreadable, and the save has to call before_replacing
 * before it writes. The flag between them is guarded by a mutex.
 */
#include "project/keep_aside.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "shared/document.hpp"
#include "shared/log.hpp"

namespace kiv_project {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kiv_project::keep_aside";

// Only a name that is really there counts: any other failure to look is left to the rename to
// report.
bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path aside_name(const fs::path& file, std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  const std::string base = file.filename().string() + ".unreadable-" + stamp;
  fs::path candidate = file.parent_path() / base;
  // Two files set aside within the same second get the same stamp; the second one then ends in
  // "-2".
  for (unsigned n = 2; taken(candidate); ++n) candidate = file.parent_path() / (base + "-" + std::to_string(n));
  return candidate;
}

std::expected<std::optional<fs::path>, std::string> keep_aside(const fs::path& file) {
  struct stat st {};
  // lstat looks at the name itself, so a link is moved aside as a link, just as rename treats it.
  if (::lstat(file.c_str(), &st) != 0) {
    // No file means nothing to keep, which is a success with an empty result.
    if (errno == ENOENT) return std::optional<fs::path>();
    return std::unexpected(kiv_shared::os_error_text(errno));
  }
  const fs::path aside = aside_name(file, std::chrono::system_clock::now());
  // A rename, not a copy: in one step, on the same file system, and whatever the file holds.
  if (::rename(file.c_str(), aside.c_str()) != 0) return std::unexpected(kiv_shared::os_error_text(errno));
  kiv_shared::log::warn(kTarget, "a file that could not be read was kept aside",
                        {{"path", file.string()}, {"kept_as", aside.string()}});
  return std::optional<fs::path>(aside);
}

void KeepAsideBeforeSave::mark_unreadable() {
  std::lock_guard lock(mutex_);
  unreadable_ = true;
}

bool KeepAsideBeforeSave::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

// The lock is held during the rename, so of two saves at once only one moves the file. On failure
// the flag stays set and the next save tries again.
std::expected<void, std::string> KeepAsideBeforeSave::before_replacing(const fs::path& file) {
  std::lock_guard lock(mutex_);
  if (!unreadable_) return {};
  auto kept = keep_aside(file);
  if (!kept)
    return std::unexpected("the unreadable " + file.filename().string() + " could not be kept aside: " + kept.error());
  unreadable_ = false;
  return {};
}

}  // namespace kiv_project
