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
#include <utility>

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

// The song's audio for one role copied into the folder of a song that is not in the library yet
// (being imported), without waiting for the disk (`copy_new_file`): the caller flushes the copy
// before the song joins the library. Answers the copy's path relative to the song's folder and the
// file written, or Save naming that path.
std::expected<std::pair<kiv_shared::RelativePath, std::filesystem::path>, kiv_core::StoreError>
copy_new_song_audio(const ProjectPaths& paths, const kiv_shared::RelativePath& folder,
                    const kiv_core::Song& song, kiv_shared::TrackRole role, const std::filesystem::path& file);

// The same choice of name, but the copy waits beside its target (see `StagedCopy`) until
// `commit_asset` puts it in place: an import copies first, records the new file, and only once the
// record is accepted replaces what was there. A chosen file that already is the target is not
// copied (re-choosing a library's own file never empties it).
struct StagedAsset {
  kiv_shared::RelativePath path;  // relative to the destination: "assets/<name>"
  StagedCopy copy;
};
std::expected<StagedAsset, kiv_core::StoreError> stage_into_assets(const std::filesystem::path& destination,
                                                                   const std::filesystem::path& file,
                                                                   std::string_view fallback_stem,
                                                                   std::string_view default_extension,
                                                                   const std::set<std::string>& in_use = {});
std::expected<StagedAsset, kiv_core::StoreError> stage_song_audio(const ProjectPaths& paths,
                                                                  const kiv_shared::RelativePath& folder,
                                                                  const kiv_core::Song& song,
                                                                  kiv_shared::TrackRole role,
                                                                  const std::filesystem::path& file);
std::expected<StagedAsset, kiv_core::StoreError> stage_song_video(const ProjectPaths& paths,
                                                                  const kiv_shared::RelativePath& folder,
                                                                  const kiv_core::Song& song,
                                                                  const std::filesystem::path& file);
std::expected<StagedAsset, kiv_core::StoreError> stage_song_subtitles(const ProjectPaths& paths,
                                                                      const kiv_shared::RelativePath& folder,
                                                                      const kiv_core::Song& song,
                                                                      const std::filesystem::path& file);
// `bytes` staged as the song's assets/<name> (the rule of `write_song_file`).
std::expected<StagedAsset, kiv_core::StoreError> stage_song_file(const ProjectPaths& paths,
                                                                 const kiv_shared::RelativePath& folder,
                                                                 std::string_view name,
                                                                 std::string_view bytes);
// Puts a staged copy in place; Save naming its relative path when that fails.
std::expected<void, kiv_core::StoreError> commit_asset(StagedAsset& staged);

// Whether `path` names one file directly in an assets folder ("assets/<name>"), the only kind of
// media path the program writes. A stored path of any other form (from an imported set or a hand
// edit) may name a document of the song or the library, so nothing is served or removed by it.
bool is_assets_file(const kiv_shared::RelativePath& path);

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
