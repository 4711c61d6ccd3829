// A song of the library: its name and artist, the audio file that plays each track role, the video
// and subtitles the stage screen shows with it, its markers, pins and timeline cues, and a level
// trim for its backing.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/model/markers.hpp"
#include "core/model/media.hpp"
#include "shared/ids.hpp"
#include "shared/measures.hpp"
#include "shared/track.hpp"

namespace kiv_core {

using kiv_shared::TrackRole;

// One problem of a song; a song with problems is still kept, shown and saved.
struct SongError {
  struct NoName {
    bool operator==(const NoName&) const = default;
  };
  struct UnplayableFile {
    TrackRole role = TrackRole::Backing;
    std::string file;  // the path text
    bool operator==(const UnplayableFile&) const = default;
  };
  struct NoBackingTrack {
    bool operator==(const NoBackingTrack&) const = default;
  };
  // A track whose rate is not the song's (the first track's, in role order): the song cannot play.
  struct RateMismatch {
    std::string song;
    TrackRole role = TrackRole::Click;
    kiv_shared::SampleRate rate = 0;
    TrackRole first = TrackRole::Backing;
    kiv_shared::SampleRate first_rate = 0;
    bool operator==(const RateMismatch&) const = default;
  };
  // A track whose file was damaged where silence plays in its place.
  struct Damaged {
    std::string song;
    TrackRole role = TrackRole::Backing;
    std::string file;  // the file's own name
    kiv_shared::SampleRate rate = 0;
    std::vector<FrameRange> stretches;
    bool operator==(const Damaged&) const = default;
  };
  // A track whose file was cut short: it cannot be read past a point before the length it states,
  // or, where it states none that would tell, before it ends.
  struct ReadsShort {
    std::string song;
    TrackRole role = TrackRole::Backing;
    std::string file;
    kiv_shared::SampleRate rate = 0;
    Frames plays;
    std::optional<Frames> states;
    bool operator==(const ReadsShort&) const = default;
  };

  // A track whose file holds more audio than its header states, all of which plays (a recording
  // whose writer stopped before it went back to its header states 0).
  struct HoldsMore {
    std::string song;
    TrackRole role = TrackRole::Backing;
    std::string file;
    kiv_shared::SampleRate rate = 0;
    Frames plays;
    Frames states;
    bool operator==(const HoldsMore&) const = default;
  };

  // A track whose file changed under the song the last time it played, and what played instead.
  struct ChangedWhilePlaying {
    std::string song;
    TrackRole role = TrackRole::Backing;
    kiv_shared::FileChange change;
    bool operator==(const ChangedWhilePlaying&) const = default;
  };

  std::variant<NoName, UnplayableFile, NoBackingTrack, RateMismatch, Damaged, ReadsShort, HoldsMore,
               ChangedWhilePlaying>
      problem;

  // "a song needs a name", "Click points at click.m4a, which is not a format this version can
  // play", "a song must have a backing track", "The click of Song is 48000 Hz and its backing 44100
  // Hz: TESKA cannot play the song until they agree; choose a click file at 44100 Hz", "The backing
  // of Song (song.mp3) is damaged from 0:19 to 0:20; TESKA plays silence there", "The backing of
  // Song (song.mp3) cannot be read past 0:20 of its 0:40; TESKA plays the first 0:20" (without "of
  // its 0:40" for a file that states no length), "Song's backing changed while playing: song.wav was
  // rewritten and now lasts 0:07; TESKA plays it as it is now from 0:04 to 0:07, then the song
  // plays on without it to 0:10".
  std::string text() const;
  bool operator==(const SongError&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SongError& error);

struct Song {
  kiv_shared::SongId id;
  std::string name;
  std::string artist;
  std::string notes;  // one free-form note for the whole song
  // The file of each role, in role order; a missing role has no audio.
  std::map<TrackRole, AudioAsset> audio;
  std::vector<Asset> assets;
  std::optional<VideoAsset> video;
  VideoFade video_fade;
  // The video starts again from its beginning when it is shorter than the song.
  bool video_loops = false;
  std::optional<SubtitleAsset> subtitles;
  Markers markers;
  Pins pins;
  Timeline timeline;
  // The backing track's measured length and rate; none until measured.
  std::optional<Frames> duration;
  std::optional<kiv_shared::SampleRate> sample_rate;
  // Scales the backing alone (0..1), so the click keeps one reference level all night.
  float level = 1.0f;
  bool favorite = false;

  // A new id, the name, and nothing else: no audio, media, markers, pins or cues, level 1.0.
  static Song create(std::string name);

  // Attaches a new asset (new id, imported now, with what checking its file found) for the role,
  // replacing the one there. A new backing track forgets the measured duration and rate: whoever
  // attaches it measures again.
  void set_audio(TrackRole role, RelativePath path, std::optional<AudioCheck> check = std::nullopt);
  // Detaches the role's audio and answers it. Detaching the backing role forgets the measured
  // duration and rate, whether or not there was a backing track.
  std::optional<AudioAsset> remove_audio_role(TrackRole role);
  const AudioAsset* audio_for_role(TrackRole role) const;
  // The roles without audio, in role order.
  std::vector<TrackRole> missing_roles() const;
  // Every path the song's records name (each role's audio, its other assets, its video, its
  // subtitles), each once, in byte order of the texts.
  std::set<std::string> media_paths() const;
  // What keeps the song from playing as it should, in this order: each track whose file changed
  // under the song the last time it played (news that needs telling first), no name, no backing
  // track, each
  // role whose file is not a format this version plays, each role whose rate is not the first
  // track's (its check's rate, else the rate its header stated when it was attached, else,
  // for the backing, the song's measured one), then, role by role, where a file was damaged,
  // where one cannot be read past a point, and one that holds more than it states (as far as
  // checking the files when they were attached found).
  std::vector<SongError> problems() const;

  bool operator==(const Song&) const = default;
};

}  // namespace kiv_core
