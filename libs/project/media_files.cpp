/*
 * Brings a chosen file or a block of bytes into an assets folder and takes single files out again.
 * The name is settled first, by asset_name_for for a chosen file or by song_assets_place for a
 * name the caller gives; then the folder is made, and the content goes in as an atomic write, a
 * new copy or a staged copy. The song functions add their fallback names and the set of paths that
 * others_in_use gathers from the song. A staged copy needs a later commit_asset to reach its
 * target. The song is only read here, so recording the answered path is left to the caller.
 */
#include "project/media_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "project/atomic_write.hpp"
#include "project/song_folders.hpp"
#include "project/store_errors.hpp"

namespace kiv_project {

namespace fs = std::filesystem;
using kiv_core::StoreError;
using kiv_shared::os_error_text;
using kiv_shared::RelativePath;

namespace {


}  // namespace

// The name is fixed before anything touches the disk, so every failure below can name the relative
// path the copy would have had. That same path is the answer, ready to be stored in a record.
std::expected<RelativePath, StoreError> copy_into_assets(const fs::path& destination, const fs::path& file,
                                                         std::string_view fallback_stem,
                                                         std::string_view default_extension,
                                                         const std::set<std::string>& in_use) {
  auto name = asset_name_for(file, fallback_stem, default_extension, in_use);
  const auto target = name.join_to(destination);
  std::error_code ec;
  // A folder that already exists is no error here. With `ec` passed, a failure comes back as a
  // value instead of a thrown exception, which keeps the answer in the StoreError form.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(save_error(name.as_str(), os_error_text(ec.value())));
  if (auto copied = copy_file_atomically(file, target); !copied)
    return std::unexpected(save_error(name.as_str(), copied.error()));
  return name;
}

namespace {

// What the song's files are, but for the one record being replaced.
enum class Replacing : std::uint8_t { Audio, Video, Subtitles };

// Collects the paths a new copy must not take. `role` matters only for Audio: replacing the
// Backing audio leaves out that one path, while the audio of other roles, the assets, the video
// and the subtitles stay in. If another record shares the replaced record's path, that record
// still puts it in the set, so the shared file is not overwritten.
std::set<std::string> others_in_use(const kiv_core::Song& song, Replacing replacing,
                                    kiv_shared::TrackRole role = kiv_shared::TrackRole::Backing) {
  std::set<std::string> in_use;
  // When a video or subtitles are being replaced, the first half of the test is already true, so
  // the audio of every role is kept.
  for (const auto& [r, asset] : song.audio)
    if (replacing != Replacing::Audio || r != role) in_use.insert(asset.path.as_str());
  // No Replacing value stands for these, so their paths are always in the set.
  for (const auto& asset : song.assets) in_use.insert(asset.path.as_str());
  if (song.video && replacing != Replacing::Video) in_use.insert(song.video->path.as_str());
  if (song.subtitles && replacing != Replacing::Subtitles) in_use.insert(song.subtitles->path.as_str());
  return in_use;
}

}  // namespace

// The role is used twice: its key is the fallback name, and it tells others_in_use which audio
// record may lose its file. Both must be the same role, or the copy could land on another role's
// audio.
std::expected<RelativePath, StoreError> copy_song_audio(const ProjectPaths& paths, const RelativePath& folder,
                                                        const kiv_core::Song& song,
                                                        kiv_shared::TrackRole role, const fs::path& file) {
  return copy_into_assets(paths.song_folder(folder), file, kiv_shared::track_role_key(role), "audio",
                          others_in_use(song, Replacing::Audio, role));
}

std::expected<RelativePath, StoreError> copy_song_video(const ProjectPaths& paths, const RelativePath& folder,
                                                        const kiv_core::Song& song, const fs::path& file) {
  return copy_into_assets(paths.song_folder(folder), file, "video", "mp4",
                          others_in_use(song, Replacing::Video));
}

std::expected<RelativePath, StoreError> copy_song_subtitles(const ProjectPaths& paths,
                                                            const RelativePath& folder,
                                                            const kiv_core::Song& song,
                                                            const fs::path& file) {
  return copy_into_assets(paths.song_folder(folder), file, "subtitles", "srt",
                          others_in_use(song, Replacing::Subtitles));
}

// Chooses the name just as copy_song_audio does but writes with copy_new_file. The full target
// path is answered beside the relative one because the caller still has to flush that very file.
std::expected<std::pair<RelativePath, fs::path>, StoreError> copy_new_song_audio(
    const ProjectPaths& paths, const RelativePath& folder, const kiv_core::Song& song,
    kiv_shared::TrackRole role, const fs::path& file) {
  auto name = asset_name_for(file, kiv_shared::track_role_key(role), "audio", others_in_use(song, Replacing::Audio, role));
  const auto target = name.join_to(paths.song_folder(folder));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(save_error(name.as_str(), os_error_text(ec.value())));
  if (auto copied = copy_new_file(file, target); !copied)
    return std::unexpected(save_error(name.as_str(), copied.error()));
  // `target` was built from `name` earlier, so moving `name` out here leaves it intact.
  return std::pair{std::move(name), target};
}

// Follows the steps of copy_into_assets up to the copy itself. The folder has to exist before
// staging, since the staged copy waits beside its target.
std::expected<StagedAsset, StoreError> stage_into_assets(const fs::path& destination, const fs::path& file,
                                                         std::string_view fallback_stem,
                                                         std::string_view default_extension,
                                                         const std::set<std::string>& in_use) {
  auto name = asset_name_for(file, fallback_stem, default_extension, in_use);
  const auto target = name.join_to(destination);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(save_error(name.as_str(), os_error_text(ec.value())));
  auto staged = StagedCopy::stage(file, target);
  if (!staged) return std::unexpected(save_error(name.as_str(), staged.error()));
  // The path and the copy travel together, so commit_asset can still name the file if putting it
  // in place fails.
  return StagedAsset{std::move(name), std::move(*staged)};
}

std::expected<StagedAsset, StoreError> stage_song_video(const ProjectPaths& paths, const RelativePath& folder,
                                                        const kiv_core::Song& song, const fs::path& file) {
  return stage_into_assets(paths.song_folder(folder), file, "video", "mp4",
                           others_in_use(song, Replacing::Video));
}

std::expected<StagedAsset, StoreError> stage_song_audio(const ProjectPaths& paths, const RelativePath& folder,
                                                        const kiv_core::Song& song,
                                                        kiv_shared::TrackRole role, const fs::path& file) {
  return stage_into_assets(paths.song_folder(folder), file, kiv_shared::track_role_key(role), "audio",
                           others_in_use(song, Replacing::Audio, role));
}

std::expected<StagedAsset, StoreError> stage_song_subtitles(const ProjectPaths& paths,
                                                            const RelativePath& folder,
                                                            const kiv_core::Song& song,
                                                            const fs::path& file) {
  return stage_into_assets(paths.song_folder(folder), file, "subtitles", "srt",
                           others_in_use(song, Replacing::Subtitles));
}

namespace {

// Where a file named `name` goes in the song's assets folder, the folder made: the name must be
// one plain segment, so the validated path ends in exactly the name given.
std::expected<std::pair<RelativePath, fs::path>, StoreError> song_assets_place(const ProjectPaths& paths,
                                                                               const RelativePath& folder,
                                                                               std::string_view name) {
  // Checks the name by parsing the whole path and comparing its last segment with what was asked.
  // For "a/b.srt" the last segment is "b.srt", which differs from the name, so it is refused
  // before any folder is made. The parse result is tested first because the comparison reads
  // through it.
  const std::string wanted = "assets/" + std::string(name);
  auto path = RelativePath::parse(wanted);
  if (!path || kiv_shared::path_file_name(path->as_str()) != name)
    return std::unexpected(save_error(std::string(name), "not a plain file name"));
  auto target = paths.song_file(folder, *path);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(save_error(wanted, os_error_text(ec.value())));
  return std::pair{std::move(*path), std::move(target)};
}

}  // namespace

// Unlike stage_into_assets, this takes the name as given and looks for no free one, so a commit
// replaces a file already there under that name.
std::expected<StagedAsset, StoreError> stage_song_file(const ProjectPaths& paths, const RelativePath& folder,
                                                       std::string_view name, std::string_view bytes) {
  auto place = song_assets_place(paths, folder, name);
  if (!place) return std::unexpected(place.error());
  // These names refer into `place`, so the moves below empty it. The error text therefore has to
  // be built from `path` before `path` is moved.
  auto& [path, target] = *place;
  auto staged = StagedCopy::stage_bytes(bytes, target);
  if (!staged) return std::unexpected(save_error(path.as_str(), staged.error()));
  return StagedAsset{std::move(path), std::move(*staged)};
}

// Takes the staged asset by reference and leaves its path in place, so the caller can still record
// `staged.path` after the commit.
std::expected<void, StoreError> commit_asset(StagedAsset& staged) {
  if (auto done = staged.copy.commit(); !done)
    return std::unexpected(save_error(staged.path.as_str(), done.error()));
  return {};
}

bool is_assets_file(const RelativePath& path) {
  const auto& text = path.as_str();
  // The prefix "assets/" is 7 characters long, so the size test refuses the bare prefix and the
  // search starts at the name. "assets/a.png" passes; "assets/a/b.png" has a second slash at index
  // 8 and does not.
  return text.starts_with("assets/") && text.size() > 7 && text.find('/', 7) == std::string::npos;
}

// Writes straight to the target with no commit step, and an existing file of that name is
// replaced.
std::expected<RelativePath, StoreError> write_song_file(const ProjectPaths& paths, const RelativePath& folder,
                                                        std::string_view name, std::string_view bytes) {
  auto place = song_assets_place(paths, folder, name);
  if (!place) return std::unexpected(place.error());
  auto& [path, target] = *place;
  if (auto written = write_file_atomically(target, bytes); !written)
    return std::unexpected(save_error(path.as_str(), written.error().message()));
  // The move is spelled out because a structured binding is not moved implicitly on return;
  // without it the path would be copied.
  return std::move(path);
}

// remove_file answers an error number, 0 for success. ENOENT counts as success too, so removing
// the same file twice gives the same answer. `text` serves only to name the file in the error.
std::expected<void, StoreError> remove_file_if_present(const fs::path& path, std::string_view text) {
  const int e = remove_file(path);
  if (e == 0 || e == ENOENT) return {};
  return std::unexpected(save_error(std::string(text), os_error_text(e)));
}

std::expected<void, StoreError> remove_song_file(const ProjectPaths& paths, const RelativePath& folder,
                                                 const RelativePath& file) {
  return remove_file_if_present(paths.song_file(folder, file), file.as_str());
}

// Resolves the path through `paths` without a song folder, where remove_song_file places it inside
// one.
std::expected<void, StoreError> remove_library_file(const ProjectPaths& paths, const RelativePath& path) {
  return remove_file_if_present(paths.resolve(path), path.as_str());
}

}  // namespace kiv_project
