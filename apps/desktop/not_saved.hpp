// Imports, media saves and set exports that the disk did not take (a full disk, a folder gone
// read-only), told in the musician's words, and kept while that trouble lasts.
//
// An import that fails keeps nothing: unlike an edit, there is nothing to write again later, and
// the musician imports again once the disk takes it. So the failure is told at once with what was
// not imported or saved and why ("Intro.wav could not be added: the disk is full"), the system's
// text goes to the log alone, and the page's line about it goes by itself once the disk would take
// the import: writable again, with room for what was chosen. An export is told the same way
// ("Saturday could not be exported to Saturday.teskaset: the disk is full"); it wants room on the
// library's disk, where the set is made, and on the disk of the folder it goes to.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unsaved.hpp"

namespace kiv_desktop {

class NotSavedMedia {
 public:
  // Room a failed write wanted: `bytes` on the disk of `folder`, or of the library's when none.
  struct Wanted {
    std::optional<std::filesystem::path> folder;
    std::uintmax_t bytes = 0;
  };

  // The failure of writing into the library what the musician chose: logs `error` (the system's
  // text) with `what`, and answers "{what}: {the trouble in words}" ("Intro.wav could not be added:
  // the disk is full"), which it keeps, with the `needed` bytes the import wanted to write, while
  // the trouble lasts. `what` says what was not imported or saved.
  std::string told(std::string_view what, std::string_view error, std::uintmax_t needed);
  // Keeps a failure its caller has logged and told as `text`, while the trouble of `error` (the
  // system's text) lasts on the disks of `wanted`.
  void keep(std::string text, std::string_view error, std::vector<Wanted> wanted);

  // The texts of the failures whose trouble lasts on the disks they wanted, the library's being at
  // `root` (none without a library): a full disk until it has room for what the failure needed
  // there (all that it needed on one disk, together), a folder that cannot be written until it
  // can; a failure of another kind until a newer one takes its place. Looks at the disks, so never
  // on the window's thread.
  std::vector<std::string> lasting(const std::optional<std::filesystem::path>& root);

  // How many failures are kept at most; the oldest goes first.
  static constexpr std::size_t kKept = 16;

 private:
  struct Failure {
    std::string text;
    kiv_core::WriteTrouble trouble = kiv_core::WriteTrouble::Other;
    std::vector<Wanted> wanted;
    std::uint64_t serial = 0;  // which recording it is: one recorded again is another
  };

  std::mutex mutex_;
  std::deque<Failure> failures_;
  std::uint64_t recorded_ = 0;
};

// Whether the folder takes a write of `bytes` now: its file system is not read-only, the program
// may write there, and it has that much room.
bool takes_write(const std::filesystem::path& folder, std::uintmax_t bytes);
// Whether each folder takes its write now, the writes to folders of one disk taken together.
bool takes_writes(const std::vector<std::pair<std::filesystem::path, std::uintmax_t>>& writes);

}  // namespace kiv_desktop
