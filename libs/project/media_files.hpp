// Putting media into the library and taking it out again: copying a chosen file into a song's (or
// the show's) assets folder, writing a generated file into a song's assets, removing one file.
// The core records the answered path in the song or show only after a successful answer, so a
// failed copy leaves the document pointing at its previous file.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/model/song.hpp"
#include "core/project_store.hpp"
#include "project/atomic_write.hpp"
#include "project/project_paths.hpp"
#include "shared/relative_path.hpp"
#include "shared/track.hpp"

namespace kiv_project {

// Copies `file` into destination/assets under the name `asset_name_for` chooses (never one of
// `in_use`), through a temporary file renamed into place, so a failed copy never damages a file in
// use. Answers the copy's path relative to `destination`, or Save naming that path.
std::expected<kiv_shared::RelativePath, kiv_core::StoreError> copy_into_assets(
    const std::filesystem::path& destination, const std::filesystem::path& file,
    std::string_view fallback_stem, std::string_view default_extension,
    const std::set<std::string>& in_use = {});

// A song's audio for one role (fallback name: the role's word, default extension "audio"), its
// video ("video", "mp4") and its subtitles ("subtitles", "srt"), copied into the song's folder.
// The file of every other record of `song` is kept: a copy whose name one of them uses gets a free
// name instead. Only the record being replaced may have its file overwritten.
std::expected<kiv_shared::RelativePath, kiv_core::StoreError> copy_song_audio(
    const ProjectPaths& paths, const kiv_shared::RelativePath& folder, const kiv_core::Song& song,
    kiv_shared::TrackRole role, const std::filesystem::path& file);
std::expected<kiv_shared::RelativePath, kiv_core::StoreError> copy_song_video(
    const ProjectPaths& paths, const kiv_shared::RelativePath& folder, const kiv_core::Song& song,
    const std::filesystem::path& file);
std::expected<kiv_shared::RelativePath, kiv_core::StoreError> copy_song_subtitles(
    const ProjectPaths& paths, const kiv_shared::RelativePath& folder, const kiv_core::Song& song,
    const std::filesystem::path& file);

// The name `copy_song_audio` gives `file` for the role: "assets/" + its own name (or the role's
// word), never the file of another record of `song`.
kiv_shared::RelativePath song_audio_name(const kiv_core::Song& song, kiv_shared::TrackRole role,
                                         const std::filesystem::path& file);

// A song's new audio for one role, copied beside its place in the song's assets folder but not yet
// in place: the file there (which the engine may be playing) is replaced only once the caller's
// edit of the song is accepted, by `put_in_place`. A copy never put in place is removed.
struct StagedAsset {
  kiv_shared::RelativePath path;  // relative to the song's folder
  std::filesystem::path target;   // where `path` lies
  StagedFile file;
};
std::expected<StagedAsset, kiv_core::StoreError> stage_song_audio(const ProjectPaths& paths,
                                                                  const kiv_shared::RelativePath& folder,
                                                                  const kiv_core::Song& song,
                                                                  kiv_shared::TrackRole role,
                                                                  const std::filesystem::path& file);
// Puts the staged copy in place as `path` (the name it was staged for, or another free one in the
// same folder). Answers Save naming `path`.
std::expected<void, kiv_core::StoreError> put_in_place(StagedAsset& staged, const ProjectPaths& paths,
                                                       const kiv_shared::RelativePath& folder,
                                                       const kiv_shared::RelativePath& path);

// Writes `bytes` atomically as the song's assets/<name>. `name` must be one plain file name;
// anything else is refused with "not a plain file name".
std::expected<kiv_shared::RelativePath, kiv_core::StoreError> write_song_file(
    const ProjectPaths& paths, const kiv_shared::RelativePath& folder, std::string_view name,
    std::string_view bytes);

// Removes a song's file, or a root-relative file (the show's idle media). A file already gone is
// no error; a link is removed as a link.
std::expected<void, kiv_core::StoreError> remove_song_file(const ProjectPaths& paths,
                                                           const kiv_shared::RelativePath& folder,
                                                           const kiv_shared::RelativePath& file);
std::expected<void, kiv_core::StoreError> remove_library_file(const ProjectPaths& paths,
                                                              const kiv_shared::RelativePath& path);
std::expected<void, kiv_core::StoreError> remove_file_if_present(const std::filesystem::path& path,
                                                                 std::string_view text);

}  // namespace kiv_project
