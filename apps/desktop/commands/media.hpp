// The media of the stage screen and the PA around and behind the songs: the show's idle sound and
// idle video, a song's video with its fades and looping, the idle sound's level, and a song's
// subtitles (imported from a file, read back, saved from the editor as SRT, cleared).
//
// An import runs in one order: the Show Mode check, the file dialog (cancelled: null, nothing
// changed), the check of the chosen file, the copy into an assets folder under the file's own name,
// the new asset recorded through the project service (which checks Show Mode again), then the
// replaced file deleted once the document on disk no longer names it. The copy waits beside its
// place until the record is accepted, so a refused edit never replaces a file still in use; and
// only a stored "assets/<name>" is ever deleted, so a hand-edited path cannot take a song's
// documents with it. A new file is recorded in the library's work area before it goes in, so that
// one whose document never reached the disk (the run ended first) goes at the next opening. A copy
// the disk does not take is told in the musician's words, naming the file ("clip.mp4 could not be
// added as the idle video: the disk is full"), and leaves nothing behind.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/project.hpp"
#include "core/pending_writes.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "shared/ids.hpp"
#include "shared/subtitles.hpp"

namespace kiv_desktop {

class AppState;

// A dialog filter's pattern for one extension, in either letter case: "mp4" gives "*.[mM][pP]4".
std::string either_case(std::string_view extension);

// The one single-file open dialog of the media and subtitle commands: the title and one filter of
// that name over the extensions (matched in either case). None when nothing was chosen. A worker
// thread only: it waits for the musician.
std::optional<std::filesystem::path> pick_media_file(AppState& state, std::string_view title,
                                                     std::string_view filter_name,
                                                     std::span<const std::string_view> extensions);

// What the musician calls a song in a sentence: its name, "an untitled song" when it has none.
std::string song_called(const kiv_core::Song& song);

// The failure of putting `chosen` into the library as `as` ("the idle audio", "the video of Big
// Song") on a disk that did not take it: "clip.mp4 could not be added as the video of Big Song: the
// disk is full", kept while that lasts (NotSavedMedia). `error` is the system's text.
std::string not_added_as(AppState& state, const std::filesystem::path& chosen, std::string_view as,
                         std::string_view error);

// Lets the file at `old_path` (`old_file` on disk) go once `document` on disk no longer names it
// (ProjectService::let_go), when a change put `new_path` in its place: only when it is another
// file than the new one, and one the program wrote ("assets/<name>"). The log gives `warning`
// under `target` when it cannot be deleted.
void let_go_replaced(AppState& state, const kiv_core::LibraryDocument& document,
                     const kiv_shared::RelativePath& old_path, const kiv_shared::RelativePath& new_path,
                     const std::filesystem::path& old_file, const std::filesystem::path& new_file,
                     std::string_view target, std::string_view warning);

// The video's shape from its MP4 header; a header that cannot be read is logged ("the video's
// header could not be read") and gives a shape with nothing in it. Never fails.
kiv_core::VideoShape probe_video_file(const std::filesystem::path& path);

std::expected<void, std::string> idle_audio_import(AppState& state);
std::expected<void, std::string> idle_video_import(AppState& state);
std::expected<void, std::string> song_import_video(AppState& state, const kiv_shared::SongId& song);
std::expected<void, std::string> idle_audio_clear(AppState& state);
std::expected<void, std::string> idle_video_clear(AppState& state);
std::expected<void, std::string> song_clear_video(AppState& state, const kiv_shared::SongId& song);
// Each fade held to at most 10 s.
std::expected<void, std::string> song_set_video_fade(AppState& state, const kiv_shared::SongId& song,
                                                     std::uint32_t in_ms, std::uint32_t out_ms);
std::expected<void, std::string> song_set_video_loops(AppState& state, const kiv_shared::SongId& song,
                                                      bool loops);
std::expected<void, std::string> idle_set_level(AppState& state, std::uint8_t level);

std::expected<void, std::string> song_import_subtitles(AppState& state, const kiv_shared::SongId& song);
// The song's lines read again from its file; empty for no project, no such song, no subtitles or
// a file that cannot be read (logged). Fails only without a library.
std::expected<std::vector<kiv_shared::CueView>, std::string> song_subtitles(AppState& state,
                                                                            const kiv_shared::SongId& song);
std::expected<void, std::string> song_save_subtitles(AppState& state, const kiv_shared::SongId& song,
                                                     std::vector<kiv_shared::CueView> cues);
std::expected<void, std::string> song_clear_subtitles(AppState& state, const kiv_shared::SongId& song);

// The song's lines from the open project (the caller holds the project lock); empty when there are
// none to read, with the warning "a song's subtitles could not be read" for a file that fails.
std::vector<kiv_shared::CueView> read_song_subtitles(const kiv_core::Project& project,
                                                     const std::filesystem::path& library,
                                                     const kiv_shared::SongId& song);

// The media, idle level and subtitle commands.
void add_media_commands(CommandTable& table);

// {"startMs", "endMs", "text"}, or the array of the three.
Read<kiv_shared::CueView> read_cue(const json::Value& v);
void write_cues(json::Writer& w, const std::vector<kiv_shared::CueView>& cues);

}  // namespace kiv_desktop
