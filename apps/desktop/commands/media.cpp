/*
 * Carries out the commands that put videos, sounds and subtitles into the library, change their
 * settings and take them out again. An import asks for a file, stages a copy of it, then lets
 * `place_and_record` order two steps against each other: moving the copy into place and recording
 * it in the project. Only after both have succeeded does `let_go_replaced` hand the former file
 * over for removal, so a failed import never costs the old one. The project is read under its
 * lock, in short holds that return copies, except in `song_subtitles`, which reads the file while
 * holding it. Failures travel up as sentences, and `done_or` turns the outcome of the editing
 * commands into an answer.
 */
#include "desktop/commands/media.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "audio/decode.hpp"
#include "desktop/commands/setlist_files.hpp"
#include "desktop/commands/songs.hpp"
#include "desktop/media/answers.hpp"
#include "desktop/state.hpp"
#include "project/atomic_write.hpp"
#include "project/media_files.hpp"
#include "project/project_paths.hpp"
#include "project/utf8.hpp"
#include "shared/log.hpp"
#include "shared/mp4_probe.hpp"
#include "shared/relative_path.hpp"
#include "shared/unicode.hpp"

namespace kiv_desktop {

namespace {

namespace fs = std::filesystem;
namespace log = kiv_shared::log;
using kiv_core::LibraryDocument;
using kiv_core::ProjectError;
using kiv_project::StagedAsset;
using kiv_shared::RelativePath;
using kiv_shared::SongId;

// Told both when no library is open and when the id is unknown, because `song_entry` answers none
// in either case.
constexpr std::string_view kSongNotInLibrary = "that song is not in this library";
constexpr std::string_view kNoLinesToSave =
    "there are no lines to save \xE2\x80\x94 each needs some text and an end after its start";

// These arrays need static storage: the idle kinds below keep a span over them, not a copy.
constexpr std::string_view kVideoExtensions[] = {"mp4", "m4v"};
constexpr std::string_view kSubtitleExtensions[] = {"srt", "vtt"};

// Asks the engine's lockdown whether the change named by `label` is allowed now, and turns a
// refusal into its text. The imports call it first, so that no dialog opens for a change that
// would be refused anyway.
std::expected<void, std::string> check(AppState& state, std::string_view label) {
  if (auto allowed = state.engine->lockdown()->check(label); !allowed)
    return std::unexpected(allowed.error().text());
  return {};
}

}  // namespace

// "*.[mM][pP]4": the dialog matches names by pattern, and a file named CLIP.M4V is as much a video
// as clip.m4v.
std::string either_case(std::string_view extension) {
  std::string pattern = "*.";
  // A letter becomes a two-character class and anything else stays as it is: "m4v" gives
  // "*.[mM]4[vV]", since "4" has no other case. Only ASCII letters are folded, by hand, so the
  // result does not depend on the locale.
  for (char c : extension) {
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const char upper = static_cast<char>(lower >= 'a' && lower <= 'z' ? lower - 'a' + 'A' : lower);
    if (lower == upper) {
      pattern.push_back(lower);
    } else {
      pattern.append("[").append(1, lower).append(1, upper).append("]");
    }
  }
  return pattern;
}

namespace {

// Compares device and inode rather than names, so two spellings that reach one file, through a
// link or on a file system that ignores case, count as the same. Both must exist: if either cannot
// be examined the answer is false.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Puts a staged copy in place around the edit that records it, and answers what the edit
// replaced. A copy under a new name goes in first, so that nobody ever sees the record before its
// file (and is taken away again when the edit is refused); a copy that replaces a file of the same
// name goes in only once the edit is accepted, so that a refused edit leaves that file whole. A
// new file is recorded before it is put in place (in the song's folder `song_folder`, or the
// show's when none), so that the next opening removes it when no document on disk came to name
// it. A copy the disk does not take is told by `not_written` (given the system's text).
template <class Asset, class Edit, class Undo, class NotWritten>
std::expected<std::optional<Asset>, std::string> place_and_record(
    AppState& state, const kiv_project::ProjectPaths& paths, const std::optional<RelativePath>& song_folder,
    StagedAsset& staged, Edit&& edit, Undo&& undo, NotWritten&& not_written) {
  // The note comes before anything touches the target, in both orders below. If it cannot be made,
  // the import stops with neither file nor record changed.
  if (auto recorded = state.import_record.will_make_file(paths, song_folder, staged.path); !recorded)
    return std::unexpected(not_written(recorded.error()));
  std::error_code ec;
  // `symlink_status` does not follow links, so a link that leads nowhere still counts as a taken
  // name, and its copy goes in after the edit. The error code only keeps the check from throwing.
  const bool fresh = !staged.copy.same_file() && !fs::exists(fs::symlink_status(staged.copy.target(), ec));
  if (fresh) {
    if (auto placed = kiv_project::commit_asset(staged); !placed)
      return std::unexpected(not_written(placed.error().text()));
  }
  // The outer value tells whether the edit was accepted; the inner one holds the asset it
  // replaced, empty when there was none. `undo` needs exactly that inner value to restore the
  // record, including the case of no asset.
  std::expected<std::optional<Asset>, ProjectError> previous = edit();
  if (!previous) {
    // Only a copy placed above is removed; without `fresh` the target still holds the earlier
    // file. The removal's own outcome is dropped, so that the caller hears why the edit was
    // refused.
    if (fresh) (void)kiv_project::remove_file(staged.copy.target());
    return std::unexpected(previous.error().text());
  }
  // Example: with "clip.mp4" already there, the edit runs first and the bytes are swapped here. If
  // the swap fails, the record is put back and the old bytes are still the ones it names.
  if (!fresh) {
    if (auto placed = kiv_project::commit_asset(staged); !placed) {
      // The record must not name bytes that never arrived: it goes back to what it was.
      undo(*previous);
      return std::unexpected(not_written(placed.error().text()));
    }
  }
  return std::move(*previous);
}

}  // namespace

// Call it only once the new file is in place and recorded. The file is not deleted here but handed
// to the project together with `document`, the one that used to name it, and with the warning to
// log if it cannot be deleted.
void let_go_replaced(AppState& state, const LibraryDocument& document, const RelativePath& old_path,
                     const RelativePath& new_path, const fs::path& old_file, const fs::path& new_file,
                     std::string_view target, std::string_view warning) {
  // The new copy took the old one's name, so the old bytes are already gone and the path now names
  // the new file. Letting it go would remove what was just imported.
  if (old_path == new_path) return;
  // A stored path comes from a document on disk and may point anywhere. Only files under the
  // assets folder may be given up, so one elsewhere is logged and kept.
  if (!kiv_project::is_assets_file(old_path)) {
    log::warn(kVideoTarget, "a stored media path outside the assets folder was left alone",
              {{"file", old_path.as_str()}});
    return;
  }
  // Different paths can still lead to one file, for example "Clip.mp4" and "clip.mp4" on a file
  // system that ignores case. Deleting the old name would then delete the new file.
  if (same_file(old_file, new_file)) return;
  state.project->let_go(document,
                        kiv_core::ReplacedFile{old_path, std::string(target), std::string(warning)});
}

// A name of nothing but spaces counts as untitled, so that messages never read "the video of
// could not". Any other name is given back as it stands, with its outer spaces.
std::string song_called(const kiv_core::Song& song) {
  return kiv_shared::trim_whitespace(song.name).empty() ? std::string("an untitled song") : song.name;
}

// Builds the sentence for a chosen file that could not be stored, such as "clip.mp4 could not be
// added as the idle video", and passes on the system's text and the file's size. Only the file
// name is shown, made valid UTF-8 first because a name on disk may hold any bytes.
std::string not_added_as(AppState& state, const fs::path& chosen, std::string_view as,
                         std::string_view error) {
  std::error_code ec;
  const auto size = fs::file_size(chosen, ec);
  // On failure `file_size` returns the largest value its type holds, which would read as an
  // enormous file, so 0 is passed instead.
  return state.not_saved.told(
      kiv_project::utf8_lossy(chosen.filename().string()) + " could not be added as " + std::string(as),
      error, ec ? 0 : size);
}

namespace {

// The song's folder and record, copied under the project lock.
std::optional<kiv_core::SongEntry> song_entry(AppState& state, const SongId& song) {
  // The entry is returned by value because the lock ends with this function: a pointer into the
  // project could dangle while the caller stages files. The copy can be out of date by the time of
  // the edit, which goes by the song's id and can still be refused.
  auto access = state.project->lock();
  const auto* open = access.get();
  if (!open) return std::nullopt;
  const auto* entry = open->project.find_song(song);
  if (!entry) return std::nullopt;
  return *entry;
}

// Clamps rather than casts: 4294967296 lines would wrap to 0 in 32 bits, but are counted as
// 4294967295.
std::uint32_t count_of(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// What tells the idle sound from the idle video.
struct IdleKind {
  std::string_view as;  // what a chosen file becomes, in a sentence
  // Names the change when the lockdown is asked.
  std::string_view label;
  std::string_view title;
  std::string_view filter;
  std::span<const std::string_view> extensions;
  // Logged if the former file cannot be deleted after a new one took its place; `cleared_warning`
  // is its counterpart for when the medium was taken out.
  std::string_view replaced_warning;
  std::string_view cleared_warning;
  std::string_view success;
};

constexpr IdleKind kIdleAudio{"the idle audio",
                              "change the idle audio",
                              "Choose the sound to play with the idle video",
                              "Audio",
                              kAudioExtensions,
                              "the replaced idle audio could not be deleted",
                              "the idle audio could not be deleted",
                              "the idle audio was set"};
constexpr IdleKind kIdleVideo{"the idle video",
                              "change the idle video",
                              "Choose the idle loop's video",
                              "MP4 video",
                              kVideoExtensions,
                              "the replaced idle video could not be deleted",
                              "the idle video could not be deleted",
                              "the idle video was set"};

// The path of the other idle medium, which the new copy must never take.
std::set<std::string> other_idle_path(AppState& state, bool audio) {
  // `audio` says which medium is being imported, so the path collected is that of the other one:
  // importing a sound reserves the video's path. The medium's own current path is left out on
  // purpose, so its name may be used again. Without an open library the set is empty.
  std::set<std::string> in_use;
  auto access = state.project->lock();
  if (const auto* open = access.get()) {
    const auto& show = open->project.show;
    if (audio && show.idle_video) in_use.insert(show.idle_video->path.as_str());
    if (!audio && show.idle_audio) in_use.insert(show.idle_audio->path.as_str());
  }
  return in_use;
}

template <class Asset, class Set>
std::expected<void, std::string> import_idle(AppState& state, const IdleKind& kind, bool audio, Set&& set) {
  // The order matters: permission, then the choice, then checks of the chosen file, and only then
  // staging. Each early return before staging leaves the library untouched.
  if (auto allowed = check(state, kind.label); !allowed) return allowed;
  const auto chosen = pick_media_file(state, kind.title, kind.filter, kind.extensions);
  // No choice is not an error: the command succeeds with nothing changed.
  if (!chosen) return {};
  // A sound that cannot be read is refused here, before it is copied. A video is treated more
  // leniently: if its header cannot be read it is still imported, with an empty shape.
  if (audio) {
    if (auto playable = kiv_audio::probe_audio_file(*chosen); !playable)
      return std::unexpected(playable.error().text());
  }
  auto root = require_library(state);
  if (!root) return std::unexpected(root.error());
  const kiv_project::ProjectPaths paths(*root);
  const auto not_written = [&](std::string_view error) {
    return not_added_as(state, *chosen, kind.as, error);
  };
  // Both idle media go into the same assets folder, so the other one's path is passed as taken.
  // Otherwise importing a sound could land on the file the idle video is played from.
  auto staged = kiv_project::stage_into_assets(*root, *chosen, "idle", "mp4", other_idle_path(state, audio));
  if (!staged) return std::unexpected(not_written(staged.error().text()));

  // The shape is read from the chosen file, since the staged copy is not in its final place until
  // `place_and_record` commits it. `if constexpr` drops the branch of the other type, so each
  // instantiation only compiles its own `create`.
  Asset asset = [&] {
    if constexpr (std::is_same_v<Asset, kiv_core::VideoAsset>) {
      return kiv_core::VideoAsset::create(staged->path, probe_video_file(*chosen));
    } else {
      return kiv_core::AudioAsset::create(staged->path);
    }
  }();
  // No song folder is passed, so the new file is noted under the show's. `set` gets a copy of
  // `asset`, whose path is still needed below. The result of the setter that restores the old
  // record is dropped, because the failed write is what gets reported.
  auto previous = place_and_record<Asset>(
      state, paths, std::nullopt, *staged, [&] { return set(std::optional<Asset>(asset)); },
      [&](const std::optional<Asset>& back) { (void)set(back); }, not_written);
  if (!previous) return std::unexpected(previous.error());
  if (*previous) {
    const auto& old = (*previous)->path;
    let_go_replaced(state, LibraryDocument::show(), old, asset.path, paths.resolve(old),
                    paths.resolve(asset.path), kVideoTarget, kind.replaced_warning);
  }
  log::info(kVideoTarget, kind.success, {{"file", asset.path.as_str()}});
  return {};
}

// Sets the medium to none first and gives up its file second. In the other order a refused edit
// would leave the show naming a file already on its way out.
template <class Asset, class Set>
std::expected<void, std::string> clear_idle(AppState& state, const IdleKind& kind, Set&& set) {
  std::expected<std::optional<Asset>, ProjectError> previous = set(std::optional<Asset>{});
  if (!previous) return std::unexpected(previous.error().text());
  // Nothing was set before, or no library is open: there is no file to let go, and the command
  // still succeeds.
  if (!*previous || !state.library()) return {};
  const auto& old = (*previous)->path;
  // The same rule as in `let_go_replaced`; the comparisons made there have no place here, since no
  // new file takes over.
  if (!kiv_project::is_assets_file(old)) {
    log::warn(kVideoTarget, "a stored media path outside the assets folder was left alone",
              {{"file", old.as_str()}});
    return {};
  }
  state.project->let_go(LibraryDocument::show(), kiv_core::ReplacedFile{old, std::string(kVideoTarget),
                                                                        std::string(kind.cleared_warning)});
  return {};
}

}  // namespace

std::optional<fs::path> pick_media_file(AppState& state, std::string_view title, std::string_view filter_name,
                                        std::span<const std::string_view> extensions) {
  // An empty answer means that dialogs cannot be shown yet or that the user cancelled. The callers
  // treat both as a quiet end, so only the first is logged.
  auto dialogs = state.dialogs();
  if (!dialogs) {
    log::warn(kVideoTarget, "no file dialog can be shown yet", {{"title", title}});
    return std::nullopt;
  }
  shell::FileFilter filter{std::string(filter_name), {}};
  // Each extension becomes a pattern for both cases, so "mp4" also offers CLIP.MP4.
  for (auto extension : extensions) filter.patterns.push_back(either_case(extension));
  shell::OpenFileDialog dialog{std::string(title), {std::move(filter)}, false, false, std::nullopt};
  auto chosen = dialogs->open(dialog);
  // The dialog is asked for a single file, yet it answers with a list; an empty list means nothing
  // was chosen.
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

// Never fails: a header that cannot be read is logged and gives a default shape, so the import
// goes on with the video's details unknown.
kiv_core::VideoShape probe_video_file(const fs::path& path) {
  auto shape = kiv_shared::probe_mp4_video(path);
  if (shape) return *shape;
  log::warn(kVideoTarget, "the video's header could not be read", {{"error", shape.error().text()}});
  return kiv_core::VideoShape{};
}

std::expected<void, std::string> idle_audio_import(AppState& state) {
  return import_idle<kiv_core::AudioAsset>(
      state, kIdleAudio, true,
      [&](std::optional<kiv_core::AudioAsset> a) { return state.project->set_idle_audio(std::move(a)); });
}

std::expected<void, std::string> idle_video_import(AppState& state) {
  return import_idle<kiv_core::VideoAsset>(
      state, kIdleVideo, false,
      [&](std::optional<kiv_core::VideoAsset> v) { return state.project->set_idle_video(std::move(v)); });
}

std::expected<void, std::string> idle_audio_clear(AppState& state) {
  return clear_idle<kiv_core::AudioAsset>(state, kIdleAudio, [&](std::optional<kiv_core::AudioAsset> a) {
    return state.project->set_idle_audio(std::move(a));
  });
}

std::expected<void, std::string> idle_video_clear(AppState& state) {
  return clear_idle<kiv_core::VideoAsset>(state, kIdleVideo, [&](std::optional<kiv_core::VideoAsset> v) {
    return state.project->set_idle_video(std::move(v));
  });
}

std::expected<void, std::string> song_import_video(AppState& state, const SongId& song) {
  if (auto allowed = check(state, "change a song's video"); !allowed) return allowed;
  const auto chosen = pick_media_file(state, "Choose the video for this song", "MP4 video", kVideoExtensions);
  if (!chosen) return {};
  // Looked up after the dialog closes, not before: the song may have been renamed or removed while
  // the user was choosing, and staging needs its present folder.
  const auto entry = song_entry(state, song);
  if (!entry) return std::unexpected(std::string(kSongNotInLibrary));
  auto root = require_library(state);
  if (!root) return std::unexpected(root.error());
  const kiv_project::ProjectPaths paths(*root);
  const auto not_written = [&](std::string_view error) {
    return not_added_as(state, *chosen, "the video of " + song_called(entry->song), error);
  };
  auto staged = kiv_project::stage_song_video(paths, entry->folder, entry->song, *chosen);
  if (!staged) return std::unexpected(not_written(staged.error().text()));

  auto asset = kiv_core::VideoAsset::create(staged->path, probe_video_file(*chosen));
  // Serves both the edit and its undo: given the new asset it records the video, given the former
  // value it restores it, or takes the video off when there was none.
  const auto set = [&](std::optional<kiv_core::VideoAsset> v) {
    return state.project->set_song_video(song, std::move(v));
  };
  auto previous = place_and_record<kiv_core::VideoAsset>(
      state, paths, entry->folder, *staged, [&] { return set(asset); },
      [&](const std::optional<kiv_core::VideoAsset>& back) { (void)set(back); }, not_written);
  if (!previous) return std::unexpected(previous.error());
  // Both paths are relative to the song's folder, so they are resolved through `song_file` before
  // the files themselves are compared.
  if (*previous) {
    const auto& old = (*previous)->path;
    let_go_replaced(state, LibraryDocument::song(song), old, asset.path, paths.song_file(entry->folder, old),
                    paths.song_file(entry->folder, asset.path), kVideoTarget,
                    "the replaced video could not be deleted");
  }
  log::info(kVideoTarget, "a video was put behind a song",
            {{"song", song.to_string()}, {"file", asset.path.as_str()}});
  return {};
}

std::expected<void, std::string> song_clear_video(AppState& state, const SongId& song) {
  // Goes through the same setter as the import, with no asset. The value it replaced is not looked
  // at here, only whether the edit was accepted.
  if (auto done = state.project->set_song_video(song, std::nullopt); !done)
    return std::unexpected(done.error().text());
  return {};
}

std::expected<void, std::string> song_set_video_fade(AppState& state, const SongId& song, std::uint32_t in_ms,
                                                     std::uint32_t out_ms) {
  // A fade that is too long is shortened, not refused, and each of the two is limited by itself:
  // an overlong fade-in leaves the fade-out as asked.
  const auto longest = kiv_core::VideoFade::LONGEST_MS;
  if (auto done =
          state.project->set_song_video_fade(song, std::min(in_ms, longest), std::min(out_ms, longest));
      !done)
    return std::unexpected(done.error().text());
  return {};
}

std::expected<void, std::string> song_set_video_loops(AppState& state, const SongId& song, bool loops) {
  if (auto done = state.project->set_song_video_loops(song, loops); !done)
    return std::unexpected(done.error().text());
  return {};
}

std::expected<void, std::string> idle_set_level(AppState& state, std::uint8_t level) {
  // The argument's type only limits the level to 0 to 255; no narrower range is applied here.
  if (auto done = state.project->set_idle_sound_level(level); !done)
    return std::unexpected(done.error().text());
  return {};
}

// ---- Subtitles --------------------------------------------------------------------------------

// Puts staged subtitles over the song's own and lets the file they replace go.
template <class NotWritten>
std::expected<void, std::string> place_subtitles(AppState& state, const SongId& song,
                                                 const kiv_project::ProjectPaths& paths,
                                                 const kiv_core::SongEntry& entry,
                                                 kiv_project::StagedAsset& staged, std::uint32_t cues,
                                                 std::string_view done_message, NotWritten&& not_written) {
  // The shared end of importing and saving: the caller has already staged the file and counted its
  // lines. The count is stored with the asset, so it must come from the same lines that were
  // staged.
  auto asset = kiv_core::SubtitleAsset::create(staged.path, cues);
  const auto set = [&](std::optional<kiv_core::SubtitleAsset> s) {
    return state.project->set_song_subtitles(song, std::move(s));
  };
  auto previous = place_and_record<kiv_core::SubtitleAsset>(
      state, paths, entry.folder, staged, [&] { return set(asset); },
      [&](const std::optional<kiv_core::SubtitleAsset>& back) { (void)set(back); }, not_written);
  if (!previous) return std::unexpected(previous.error());
  if (*previous) {
    const auto& old = (*previous)->path;
    let_go_replaced(state, LibraryDocument::song(song), old, asset.path, paths.song_file(entry.folder, old),
                    paths.song_file(entry.folder, asset.path), kVideoTarget,
                    "the replaced subtitles could not be deleted");
  }
  log::info(kVideoTarget, done_message,
            {{"song", song.to_string()}, {"file", asset.path.as_str()}, {"cues", asset.cues}});
  return {};
}

std::expected<void, std::string> song_import_subtitles(AppState& state, const SongId& song) {
  constexpr std::string_view label = "change a song's subtitles";
  if (auto allowed = check(state, label); !allowed) return allowed;
  const auto chosen =
      pick_media_file(state, "Choose the subtitles for this song", "Subtitles", kSubtitleExtensions);
  if (!chosen) return {};
  // Parsed before anything is staged, so a file that is not readable as subtitles is refused with
  // the song unchanged. The parsed lines only supply the count; what gets staged is made from the
  // chosen file.
  auto lines = kiv_shared::import_subtitles(*chosen);
  if (!lines) return std::unexpected(lines.error().text());
  const auto entry = song_entry(state, song);
  if (!entry) return std::unexpected(std::string(kSongNotInLibrary));
  auto root = require_library(state);
  if (!root) return std::unexpected(root.error());
  const kiv_project::ProjectPaths paths(*root);
  const auto not_written = [&](std::string_view error) {
    return not_added_as(state, *chosen, "the subtitles of " + song_called(entry->song), error);
  };
  auto staged = kiv_project::stage_song_subtitles(paths, entry->folder, entry->song, *chosen);
  if (!staged) return std::unexpected(not_written(staged.error().text()));

  return place_subtitles(state, song, paths, *entry, *staged, count_of(lines->size()),
                         "subtitles were put over a song", not_written);
}

// Reads the lines from the song's file each time. An unknown song, a song without subtitles, a
// path outside the assets folder and an unreadable file all give an empty list; the last two are
// logged as well.
std::vector<kiv_shared::CueView> read_song_subtitles(const kiv_core::Project& project,
                                                     const fs::path& library, const SongId& song) {
  const auto* entry = project.find_song(song);
  if (!entry || !entry->song.subtitles) return {};
  const auto& path = entry->song.subtitles->path;
  if (!kiv_project::is_assets_file(path)) {
    log::warn(kVideoTarget, "a stored media path outside the assets folder was left alone",
              {{"file", path.as_str()}});
    return {};
  }
  auto lines =
      kiv_shared::import_subtitles(kiv_project::ProjectPaths(library).song_file(entry->folder, path));
  if (!lines) {
    log::warn(kVideoTarget, "a song's subtitles could not be read", {{"error", lines.error().text()}});
    return {};
  }
  return std::move(*lines);
}

std::expected<std::vector<kiv_shared::CueView>, std::string> song_subtitles(AppState& state,
                                                                            const SongId& song) {
  auto root = require_library(state);
  if (!root) return std::unexpected(root.error());
  // The lock is held until the lines are read, because `open` points into the project it guards. A
  // slow disk therefore keeps other users of the project waiting.
  auto access = state.project->lock();
  const auto* open = access.get();
  // The library was closed between the check above and the lock: answered as no lines, not as an
  // error.
  if (!open) return std::vector<kiv_shared::CueView>{};
  return read_song_subtitles(open->project, *root, song);
}

std::expected<void, std::string> song_save_subtitles(AppState& state, const SongId& song,
                                                     std::vector<kiv_shared::CueView> cues) {
  if (auto allowed = check(state, "change a song's subtitles"); !allowed) return allowed;
  const auto entry = song_entry(state, song);
  if (!entry) return std::unexpected(std::string(kSongNotInLibrary));
  auto root = require_library(state);
  if (!root) return std::unexpected(root.error());
  const kiv_project::ProjectPaths paths(*root);

  // Lines not worth saving are dropped, and if none remain the save is refused, so an emptied
  // editor does not overwrite the file with nothing. Removing subtitles is left to
  // `song_clear_subtitles`.
  const auto kept = kiv_shared::lines_worth_saving(std::move(cues));
  if (kept.empty()) return std::unexpected(std::string(kNoLinesToSave));
  // The current file keeps its name when it is an SRT file; anything else gives way to one named
  // after the song's folder.
  std::string name = std::string(kiv_shared::path_file_name(entry->folder.as_str())) + ".srt";
  // Example for a song in the folder "Blue Sky": a current "take.SRT" keeps that name, since the
  // extension is compared in lower case, while "take.vtt" gives way to "Blue Sky.srt", because
  // what is written is SRT text. In the second case the old file is let go after the new one is in
  // place.
  if (const auto& current = entry->song.subtitles) {
    const auto segment = kiv_shared::path_file_name(current->path.as_str());
    if (kiv_shared::path_extension_lower(segment) == std::optional<std::string>("srt"))
      name = std::string(segment);
  }
  const std::string srt = kiv_shared::format_srt(kept);
  const auto not_written = [&](std::string_view error) {
    // There is no chosen file to measure here, so the size told is that of the text that was to be
    // written.
    return state.not_saved.told("the subtitles of " + song_called(entry->song) + " could not be saved", error,
                                srt.size());
  };
  auto staged = kiv_project::stage_song_file(paths, entry->folder, name, srt);
  if (!staged) return std::unexpected(not_written(staged.error().text()));

  return place_subtitles(state, song, paths, *entry, *staged, count_of(kept.size()), "subtitles were written",
                         not_written);
}

std::expected<void, std::string> song_clear_subtitles(AppState& state, const SongId& song) {
  if (auto done = state.project->set_song_subtitles(song, std::nullopt); !done)
    return std::unexpected(done.error().text());
  return {};
}

// ---- The commands -----------------------------------------------------------------------------

Read<kiv_shared::CueView> read_cue(const json::Value& v) {
  // Checks only the shape of the record. Whether a line ends after it starts is not examined here,
  // so such a line does not fail the whole request at this point.
  kiv_shared::CueView cue;
  auto done = json::read_record(v, "CueView",
                                {json::field("startMs", cue.start_ms), json::field("endMs", cue.end_ms),
                                 json::field("text", cue.text)});
  if (!done) return std::unexpected(done.error());
  return cue;
}

// Uses the same keys as `read_cue`, so the lines answered by `song_subtitles` can be edited and
// sent back to `song_save_subtitles`. Change the two together.
void write_cues(json::Writer& w, const std::vector<kiv_shared::CueView>& cues) {
  w.begin_array();
  for (const auto& c : cues) {
    w.begin_object();
    w.key("startMs").unsigned_integer(c.start_ms);
    w.key("endMs").unsigned_integer(c.end_ms);
    w.key("text").string(c.text);
    w.end_object();
  }
  w.end_array();
}

namespace {

// A command that only changes something has nothing to tell on success, so it answers null.
Answer done_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(done.error());
  return answer_null();
}

// Holds the request as it was sent; the limit on the length is applied later, in
// `song_set_video_fade`.
struct Fade {
  std::uint32_t in_ms = 0;
  std::uint32_t out_ms = 0;
};

Read<Fade> read_fade(const json::Value& v) {
  Fade fade;
  auto done = json::read_record(v, "VideoFadeRequest",
                                {json::field("inMs", fade.in_ms), json::field("outMs", fade.out_ms)});
  if (!done) return std::unexpected(done.error());
  return fade;
}

Read<std::vector<kiv_shared::CueView>> read_cues(const json::Value& v) {
  return json::read_list<kiv_shared::CueView>(v, read_cue);
}

// A command whose only argument is the song.
// The run of a command on one song, read from the argument "id".
template <class Body>
auto on_song(Body body) {
  // The body is captured by value because the returned function outlives this call. A missing or
  // malformed id is answered before the body runs.
  return [body](const CommandContext& c) -> Answer {
    auto song = c.args.required("id", read_id<kiv_shared::SongTag>);
    if (!song) return std::unexpected(song.error());
    return done_or(body(*c.state, *song));
  };
}

// The run of a command without arguments.
template <class Body>
auto on_state(Body body) {
  return [body](const CommandContext& c) -> Answer { return done_or(body(*c.state)); };
}

}  // namespace

// The commands that open a file dialog are `Async`, since they wait for the user; the others are
// `Sync`. The argument names listed in an entry must match those its function asks for, so change
// both together.
void add_media_commands(CommandTable& table) {
  table.push_back({"idle_audio_import", CommandMode::Async, true, {}, on_state(idle_audio_import)});
  table.push_back({"idle_audio_clear", CommandMode::Sync, true, {}, on_state(idle_audio_clear)});
  table.push_back({"idle_set_level", CommandMode::Sync, true, {"level"}, [](const CommandContext& c) -> Answer {
         auto level = c.args.required("level", read_whole<std::uint8_t>);
         if (!level) return std::unexpected(level.error());
         return done_or(idle_set_level(*c.state, *level));
       }});
  table.push_back({"idle_video_import", CommandMode::Async, true, {}, on_state(idle_video_import)});
  table.push_back({"idle_video_clear", CommandMode::Sync, true, {}, on_state(idle_video_clear)});
  table.push_back({"song_import_video", CommandMode::Async, true, {"id"}, on_song(song_import_video)});
  table.push_back({"song_clear_video", CommandMode::Sync, true, {"id"}, on_song(song_clear_video)});
  table.push_back({"song_set_video_fade", CommandMode::Sync, true, {"id", "fade"}, [](const CommandContext& c) -> Answer {
         auto song = c.args.required("id", read_id<kiv_shared::SongTag>);
         if (!song) return std::unexpected(song.error());
         // Arguments are read one at a time and the first bad one is answered, so nothing is
         // changed unless all of them could be read.
         auto fade = c.args.required("fade", read_fade);
         if (!fade) return std::unexpected(fade.error());
         return done_or(song_set_video_fade(*c.state, *song, fade->in_ms, fade->out_ms));
       }});
  table.push_back({"song_set_video_loops",
                   CommandMode::Sync,
                   true,
                   {"id", "loops"},
                   [](const CommandContext& c) -> Answer {
                     auto song = c.args.required("id", read_id<kiv_shared::SongTag>);
                     if (!song) return std::unexpected(song.error());
                     auto loops = c.args.required("loops", read_flag);
                     if (!loops) return std::unexpected(loops.error());
                     return done_or(song_set_video_loops(*c.state, *song, *loops));
                   }});
  table.push_back({"song_import_subtitles", CommandMode::Async, true, {"id"}, on_song(song_import_subtitles)});
  table.push_back({"song_clear_subtitles", CommandMode::Sync, true, {"id"}, on_song(song_clear_subtitles)});
  table.push_back({"song_subtitles", CommandMode::Sync, true, {"id"}, [](const CommandContext& c) -> Answer {
                     auto song = c.args.required("id", read_id<kiv_shared::SongTag>);
                     if (!song) return std::unexpected(song.error());
                     auto lines = song_subtitles(*c.state, *song);
                     if (!lines) return std::unexpected(lines.error());
                     // The one command here that answers with data, so it writes its lines out
                     // instead of going through `done_or`.
                     return answer_json(*lines, write_cues);
                   }});
  table.push_back({"song_save_subtitles", CommandMode::Sync, true, {"id", "cues"}, [](const CommandContext& c) -> Answer {
         auto song = c.args.required("id", read_id<kiv_shared::SongTag>);
         if (!song) return std::unexpected(song.error());
         auto cues = c.args.required("cues", read_cues);
         if (!cues) return std::unexpected(cues.error());
         return done_or(song_save_subtitles(*c.state, *song, std::move(*cues)));
       }});
}

}  // namespace kiv_desktop
