// Keeping a file that could not be read out of the way of the save that would replace it.
//
// A settings or library file that is damaged (one stray byte, a half-restored backup) reads as
// "nothing set", and the next save would write that nothing over the musician's bindings. Before
// such a save the file is renamed beside itself, with the time in its name, so that whatever it
// still holds can be recovered by hand:
//
//   settings.json  ->  settings.json.unreadable-20260301-180405
//
// The new name never ends in ".json", so no loader or listing ever takes it for a document.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kiv_project {

// The name a file is kept aside under at `at` (UTC): "<name>.unreadable-YYYYMMDD-HHMMSS", with
// "-2", "-3", ... appended when that name is taken. Touches nothing.
std::filesystem::path aside_name(const std::filesystem::path& file, std::chrono::system_clock::time_point at);

// Renames `file` to its aside name. Answers the new path, none when nothing is at `file`, or the
// system's error text; logs the warning "a file that could not be read was kept aside" with the
// fields `path` and `kept_as`. Never copies and never follows a link: the link itself moves.
std::expected<std::optional<std::filesystem::path>, std::string> keep_aside(const std::filesystem::path& file);

// For the owner of one file that is read once and saved many times: remembers that the read
// failed, and keeps the file aside before the first save that would replace it. Any thread.
//
//   loaded:   if (!read) guard.mark_unreadable();
//   saving:   if (auto kept = guard.before_replacing(file); !kept) return kept.error();  // keep it
//             write_file_atomically(file, ...);
class KeepAsideBeforeSave {
 public:
  void mark_unreadable();
  bool unreadable() const;
  // Keeps `file` aside once when it was marked, then forgets the mark. When it cannot be kept
  // aside the mark stays and the error text is answered: the caller must not replace the file.
  std::expected<void, std::string> before_replacing(const std::filesystem::path& file);

 private:
  mutable std::mutex mutex_;
  bool unreadable_ = false;
};

}  // namespace kiv_project
