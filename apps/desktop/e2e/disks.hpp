// The library on small file systems of its own, for the journeys of a full or read-only disk: a
// tmpfs that a journey fills to the last byte, frees again by the page or remounts read-only, and
// what the disk holds of the library, read as the next opening reads it.
//
// Mounting needs root (the CI runs as root, in a mount namespace of its own); elsewhere those
// journeys skip, saying so (`why_no_mounts`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/e2e/program_support.hpp"
#include "core/model/project.hpp"

namespace teska_e2e {

// A file system of its own at `at` (a tmpfs of `megabytes`), gone with the object.
class TmpfsDisk {
 public:
  TmpfsDisk(std::filesystem::path at, int megabytes);
  ~TmpfsDisk();
  TmpfsDisk(const TmpfsDisk&) = delete;
  TmpfsDisk& operator=(const TmpfsDisk&) = delete;

  bool mounted() const { return mounted_; }
  std::string why() const;
  const std::filesystem::path& path() const { return at_; }

  // Remounted read-only, or writable again; the error's text, or empty.
  std::string read_only(bool on);
  // Takes every byte left with one file; empty, or why it could not.
  std::string fill();
  // Gives back room for `bytes` (whole pages) from what `fill` took, and no more: a write of that
  // size fits, the next one does not. Empty, or why it could not.
  std::string make_room(std::uintmax_t bytes);
  // Gives back everything `fill` took.
  void free_space();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

// The two troubles of a library's disk the journeys put it in, and how the musician is told of each.
struct DiskTrouble {
  const char* trouble;  // "full", "read-only"
  const char* reason;   // "the disk is full", "the library's folder cannot be written"
  bool full() const { return std::string_view(trouble) == "full"; }
};
inline constexpr DiskTrouble kDiskTroubles[] = {{"full", "the disk is full"},
                                                {"read-only", "the library's folder cannot be written"}};

// Whether what the program found reading through, after its start, the tracks the library had not
// read yet was saved, or failed to be, within `bound` (it logs either): until then that save may
// change the documents on disk, or take the room a journey gave a copy.
bool start_reads_kept(const Home& home, std::chrono::milliseconds bound = std::chrono::seconds(10));

// Whether `holds` comes true within `bound`, looking every 20 ms.
bool comes_true_within(std::chrono::milliseconds bound, const std::function<bool()>& holds);

// Why the journeys of a full or read-only disk cannot run here, if they cannot: mounting a file
// system needs root.
std::optional<std::string> why_no_mounts();

// The disks of a one-song library (the setlist "Set 1" playing "Big Song", whose backing is
// songs/big-song/assets/tone.wav): the library on a 24 MB disk of its own, the run's logs and the
// web view's files each on theirs, so that a full library disk leaves the log and the page writing.
// With `cache`, the library's cache folder too (the crash-recovery snapshot, written every second,
// and the work folders of set imports and exports): a journey that gives back a few pages of the
// library's disk must not see them taken by the snapshot.
struct LibraryDisks {
  std::optional<TmpfsDisk> data, logs, web, cache;
};
void library_on_disks_of_its_own(const Home& home, LibraryDisks& disks, bool cache = false);

// The library's files, by their path in it, with their bytes: everything but the run's logs and the
// caches (the crash-recovery snapshot is written every second).
std::map<std::string, std::string> saved_documents(const std::filesystem::path& library);
// The temporary files of writes anywhere in the library.
std::vector<std::string> temp_files_in(const std::filesystem::path& library);
// The library as the next opening reads it.
std::optional<kiv_core::Project> as_the_disk_holds(const Home& home);

// A command's answer through the page, read as JSON (null, and a failure of the test, when the
// command failed).
Json asked(Driver& driver, const std::string& command, const std::string& args = "{}");
// The id of the entry named `name` in a list of the library view (its setlists or songs).
std::string id_named(const Json& list, const std::string& name);

}  // namespace teska_e2e
