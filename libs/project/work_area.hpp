// The library's work area, cache/work/: where an export builds the set it packs and an import
// unpacks the set it reads. It lies on the library's own disk, inside the library, so that the
// next opening finds whatever a killed run left there, and never in the system's temporary folder,
// which nobody cleans for us.
//
// Each export or import works in a folder of its own there, removed with everything in it when the
// work ends, on every road out. Before an export makes anything outside that folder (the archive
// being written beside the musician's chosen file), it records it there.
//
// What an import makes in the library (a song folder it fills, a file it copies or writes into an
// assets folder) outlives the import: the document that names it may reach the disk only later (a
// write the disk refused is written again every two seconds until it is on disk), or never, when
// the run ends first. So it is recorded, before it is made, in the run's own folder there
// (`ImportRecord`), which the run never removes.
//
// The next opening of the library, which holds the library's lock, removes every such folder and
// what its records name that was never finished: a recorded archive still under its temporary
// name, a recorded song folder that never got its metadata.json, a recorded file that its document
// on disk does not name. Until then nothing is removed for being unnamed, since a document still
// waiting for the disk may name it yet; and nothing is removed that the program did not record
// itself.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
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

 private:
  explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

// The record of what this run's imports make in the library, before they make it: the run's own
// folder in the work area, made with its first record and left for the next opening. Any thread.
class ImportRecord {
 public:
  // Records a folder under songs/ that becomes a song once its metadata.json is written. Not
  // flushed: the kernel keeps it across a kill of the program, and a folder that outlives its
  // record after a power cut holds no metadata.json, so it is no song and harms nothing. Answers
  // the system's error text; nothing may then be made.
  std::expected<void, std::string> will_make_song_folder(const ProjectPaths& library,
                                                         const kiv_shared::RelativePath& folder);
  // Records a file to be copied or written into an assets folder: the song's in `song_folder`, or
  // the show's when none; `file` is "assets/<name>", as the song or the show will name it. A file
  // already there is not recorded: what was there is not the import's to remove. Flushed before
  // the answer, as the copy itself is. Answers the system's error text; nothing may then be made.
  std::expected<void, std::string> will_make_file(const ProjectPaths& library,
                                                  const std::optional<kiv_shared::RelativePath>& song_folder,
                                                  const kiv_shared::RelativePath& file);

 private:
  std::expected<void, std::string> record(const ProjectPaths& library, std::string_view kind,
                                          std::string_view what, bool flush);

  std::mutex mutex_;  // held while the run's folder is made and recorded in
  std::filesystem::path library_;
  std::filesystem::path folder_;  // none until the first record
};

// What `clear_work_area` removed.
struct LeftBehind {
  std::size_t work_folders = 0;   // folders of exports and imports that never ended
  std::size_t outside_files = 0;  // archives left under their temporary names
  std::size_t song_folders = 0;   // song folders that never got their metadata.json
  std::size_t files = 0;          // files imports made that no document on disk names
  bool operator==(const LeftBehind&) const = default;
};

// Removes what exports and imports of earlier runs left (see above), and the runs' records. Only
// the program holding the library's lock may call it, before it reads the library.
LeftBehind clear_work_area(const ProjectPaths& library);

}  // namespace kiv_project
