// The library view: `library_snapshot` answers the whole library in one value, from which the
// front end draws Backstage, the song details and the setlist pickers. It carries display values
// already worked out (file names instead of paths, durations in seconds, a video's advice, a song's
// problems, a placeholder title for a line whose song is gone); no file-system path reaches it,
// only file names, folder names and the project-relative paths inside problem texts.
//
// The view is built under one hold of the project lock, from one consistent state even while other
// threads edit the library, and written as JSON after the lock is released, from its own copies.
// It changes nothing, publishes nothing and is never refused in Show Mode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/markers.hpp"
#include "core/model/media.hpp"
#include "core/model/project.hpp"
#include "core/model/setlist.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "shared/ids.hpp"
#include "shared/json.hpp"
#include "shared/measures.hpp"
#include "shared/track.hpp"

namespace kiv_desktop {

class AppState;

struct AudioFileView {
  std::string file;  // the file's own name: the text after the last "/" of its path
  kiv_shared::Timestamp imported_at = 0;
};

struct VideoView {
  kiv_shared::AssetId asset;  // by which the web views ask for the file
  std::string file;
  kiv_shared::Timestamp imported_at = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> fps;  // none when no frame rate was read; 0 for a rate over 0 seconds
  std::optional<std::string> codec;
  std::vector<std::string> advice;
};

struct IdleAudioView {
  kiv_shared::AssetId asset;
  std::string file;
  kiv_shared::Timestamp imported_at = 0;
};

struct SubtitlesView {
  kiv_shared::AssetId asset;
  std::string file;
  kiv_shared::Timestamp imported_at = 0;
  std::uint32_t cues = 0;
};

struct TimelineCueView {
  kiv_shared::TimelineEventId id;
  kiv_shared::Frames position;
  std::optional<double> seconds;  // none while the song's sample rate is not known
  kiv_shared::DeviceId device;
  kiv_shared::SignalId signal;
};

// One setlist line; a line whose song is gone shows "Missing song", no artist, level 1.0.
struct EntryView {
  kiv_shared::SetlistEntryId id;
  kiv_shared::SongId song;
  std::string title;
  std::string artist;
  std::optional<kiv_core::ColorLabel> color;
  std::string notes;
  std::optional<double> duration_seconds;
  bool missing = false;
  float level = 1.0f;
  std::vector<kiv_core::Exercise> exercises;
};

struct SetlistView {
  kiv_shared::SetlistId id;
  std::string name;
  std::string notes;
  std::vector<EntryView> entries;
  std::optional<double> duration_seconds;
  bool is_favorites = false;
};

struct SongView {
  kiv_shared::SongId id;
  std::string name;
  std::string artist;
  std::string notes;
  std::string folder;  // relative to the songs folder
  std::map<kiv_shared::TrackRole, AudioFileView> audio;
  std::vector<kiv_shared::TrackRole> missing_roles;
  std::optional<double> duration_seconds;
  std::vector<std::string> problems;
  // Of them, what became of the song's files the last time it played (written only when there is
  // some): the stage tells it too.
  std::vector<std::string> changes;
  std::vector<kiv_core::Pin> pins;
  std::vector<kiv_core::Marker> markers;
  std::vector<TimelineCueView> cues;
  bool favorite = false;
  std::optional<VideoView> video;
  kiv_core::VideoFade video_fade;
  bool video_loops = false;
  std::optional<SubtitlesView> subtitles;
};

struct LibraryView {
  // The library's own setlists (never the practice ones): the stored order, then by id.
  std::vector<SetlistView> setlists;
  // Every song: by lower-cased name, then artist, then folder.
  std::vector<SongView> songs;
  std::optional<VideoView> idle_video;
  std::optional<IdleAudioView> idle_audio;
  std::uint8_t idle_audio_level = 100;
  // The problems met when the library was opened, then what each song's files do not play as they
  // should (a track at another rate than the song's, a damaged file, a file that cannot be read to
  // its end), at the file, in song order and each song's in the order the song tells them.
  std::vector<kiv_core::Problem> problems;
};

// ---- Any thread ------------------------------------------------------------------------------

// The view of a project; call it under the project lock.
LibraryView build_library_view(const kiv_core::Project& project);
VideoView video_view(const kiv_core::VideoAsset& video);
// The open library's view, built under one hold of the project lock; none without a library.
std::optional<LibraryView> library_snapshot(AppState& state);

// Compact JSON, keys in their fixed order, every key present (an absent value as null), but an
// exercise's "notes" only when it has some.
void write_library_view(json::Writer& writer, const LibraryView& view);
void write_video_view(json::Writer& writer, const VideoView& view);

// library_snapshot.
void add_library_view_commands(CommandTable& table);

}  // namespace kiv_desktop
