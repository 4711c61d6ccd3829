// The one library folder on disk, behind the core's store interface.
//
// `FolderProjectStore` holds the folder's paths and one index: which setlist file holds which
// setlist (setlist_files.hpp), so that a setlist save does not read every other setlist file.
// Every document goes through the atomic write, and loading degrades rather than fails: only
// show.json can stop a load, every other damaged file becomes a `Problem` and the rest of the
// library loads.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/project_store.hpp"
#include "project/project_paths.hpp"
#include "project/setlist_files.hpp"
#include "shared/measures.hpp"

namespace kiv_project {

class FolderProjectStore final : public kiv_core::ProjectStore {
 public:
  explicit FolderProjectStore(ProjectPaths paths)
      : paths_(std::move(paths)), setlist_files_(std::make_shared<SetlistFiles>(paths_)) {}

  const ProjectPaths& paths() const { return paths_; }

  // Any thread.
  std::string debug_string() const override;
  std::string location() const override;
  std::expected<kiv_core::Project, kiv_core::StoreError> load_show() const override;
  std::expected<void, kiv_core::StoreError> save_show(const kiv_core::Show& show) const override;
  std::expected<void, kiv_core::StoreError> save_setlist(const kiv_core::Setlist& setlist,
                                                         bool practice) const override;
  std::expected<void, kiv_core::StoreError> save_song(const kiv_shared::RelativePath& folder,
                                                      const kiv_core::Song& song) const override;
  // Every song's metadata.json and notes.md written together, with one wait for the disk.
  std::expected<void, kiv_core::StoreError> save_songs(
      std::span<const kiv_core::SongEntry* const> songs) const override;
  std::expected<void, kiv_core::StoreError> delete_setlist(
      const kiv_shared::SetlistId& setlist) const override;
  std::expected<std::optional<std::filesystem::path>, kiv_core::StoreError> put_song_folder_aside(
      const kiv_shared::RelativePath& folder) const override;
  std::expected<void, kiv_core::StoreError> delete_song_folder(
      const kiv_shared::RelativePath& folder) const override;
  std::expected<std::string, kiv_core::StoreError> read_song_notes(
      const kiv_shared::RelativePath& folder) const override;
  std::expected<void, kiv_core::StoreError> remove_media_file(
      const std::optional<kiv_shared::RelativePath>& folder,
      const kiv_shared::RelativePath& file) const override;
  std::filesystem::path song_file_path(const kiv_shared::RelativePath& folder,
                                       const kiv_shared::RelativePath& file) const override;

 private:
  ProjectPaths paths_;
  std::shared_ptr<SetlistFiles> setlist_files_;
};

// The folder's setlist documents as full paths, sorted: entries whose extension is exactly "json"
// and that are regular files (not folders, not links). A missing folder lists nothing; a folder
// that cannot be listed adds one problem and lists nothing.
std::vector<std::filesystem::path> list_folder_files(const std::filesystem::path& folder,
                                                     std::vector<kiv_core::Problem>& problems);

// The setlist files of setlists/ then practice/ that hold this setlist, in listing order. Files
// that cannot be read as setlists are passed over. Never fails.
std::vector<std::filesystem::path> find_setlist_files(const std::filesystem::path& root,
                                                      const kiv_shared::SetlistId& setlist);

// Every setlist read from one folder, in listing order; each file that cannot be read becomes a
// problem named by the file's name.
std::vector<kiv_core::Setlist> read_setlist_folder(const std::filesystem::path& folder,
                                                   std::vector<kiv_core::Problem>& problems);

}  // namespace kiv_project
