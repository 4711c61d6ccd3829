// The library's work area, cache/work/: where an export builds the set it packs and an import
// unpacks the set it reads. It lies on the library's own disk, inside the library, so that the
// next opening finds whatever a killed run left there, and never in the system's temporary folder,
// which nobody cleans for us.
//
// Each export or import works in a folder of its own there, removed with everything in it when the
// work ends, on every road out. Before it makes anything outside that folder (the archive being
// written beside the musician's chosen file, a song folder an import fills), it records it there.
// The next opening of the library, which holds the library's lock, removes every such folder and
// what its records name that was never finished: a recorded archive still under its temporary
// name, a recorded song folder that never got its metadata.json. Nothing is removed that the
// program did not record itself.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "project/project_paths.hpp"
#include "shared/relative_path.hpp"

namespace kiv_project {

class WorkFolder {
 public:
  // A new private folder in the library's work area, named after `purpose` ("export", "import")
  // and six random letters or digits; the work area is made when missing, the library folder
  // never. Answers the system's error text.
  static std::expected<WorkFolder, std::string> create(const ProjectPaths& library, std::string_view purpose);

  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&& other) noexcept;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  // Removes the folder and everything in it (links as links); a failure is ignored.
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }

  // Records, before it is made, a file made outside the library under a temporary name (an
  // archive being written). The record reaches the disk before the answer. Answers the system's
  // error text; nothing may then be made.
  std::expected<void, std::string> will_make_outside(const std::filesystem::path& file);
  // Records, before it is made, a folder under songs/ that becomes a song once its metadata.json
  // is written. Answers the system's error text; nothing may then be made.
  std::expected<void, std::string> will_make_song_folder(const kiv_shared::RelativePath& folder);

 private:
  explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<void, std::string> record(std::string_view kind, std::string_view what, bool flush);

  std::filesystem::path path_;
};

// What `clear_work_area` removed.
struct LeftBehind {
  std::size_t work_folders = 0;   // folders of exports and imports that never ended
  std::size_t outside_files = 0;  // archives left under their temporary names
  std::size_t song_folders = 0;   // song folders that never got their metadata.json
  bool operator==(const LeftBehind&) const = default;
};

// Removes what exports and imports of an earlier run left (see above). Only the program holding
// the library's lock may call it, before it reads the library.
LeftBehind clear_work_area(const ProjectPaths& library);

}  // namespace kiv_project
