// The media records that hang off a song or the show: imported audio, video and subtitle files and
// other attached files. Their paths are relative to the song's own folder (or, for the show's idle
// media, to the library); the project store turns them into file paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/file_change.hpp"
#include "shared/ids.hpp"
#include "shared/measures.hpp"
#include "shared/relative_path.hpp"
#include "shared/video_shape.hpp"

namespace kiv_core {

using kiv_shared::RelativePath;
using kiv_shared::Timestamp;

using kiv_shared::Frames;

// A stretch of a track, from `from` up to but not including `to`, at the track's own rate.
struct FrameRange {
  Frames from;
  Frames to;
  bool operator==(const FrameRange&) const = default;
};

// The size and modification time of a file as it was when it was read: a file that no longer has
// both is no longer what was read.
struct FileStamp {
  std::uint64_t bytes = 0;
  std::int64_t modified_ns = 0;  // nanoseconds since the Unix epoch
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path` as it is now; none for what is not one (gone, a folder,
// a FIFO). One look at the file system, no read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// What reading an audio file once through found.
struct AudioCheck {
  kiv_shared::SampleRate sample_rate = 0;
  Frames plays;                     // the frames that play, silence in place of damage included
  std::optional<Frames> states;     // the length the file states, when it states one
  std::vector<FrameRange> damaged;  // where silence plays in place of damaged audio, in order
  // The file was cut short: it plays less than it states, or, where it states no length that would
  // tell (an Ogg stream), it ends part-way through its audio.
  bool cut = false;
  // The file holds more audio than it states (`states`: 0 from a WAV or AIFF header its writer
  // never went back to finish), and all of it plays.
  bool holds_more = false;
  // The file as it was read; none for a check kept before files were stamped.
  std::optional<FileStamp> file;
  bool operator==(const AudioCheck&) const = default;
};

struct AudioAsset {
  kiv_shared::AssetId id;
  RelativePath path;
  // When it was attached; 0 for a file attached before this was recorded.
  Timestamp imported_at = 0;
  // None until the file has been read through (it is, after its copy, off the import's answer),
  // and for a file attached before files were checked until the library has read it.
  std::optional<AudioCheck> check;
  // Until then, the rate its header stated when it was attached. Never saved: the check says it.
  std::optional<kiv_shared::SampleRate> stated_rate;
  // What became of the file the last time its song played, when it changed under the song; until
  // the song plays again. Never saved: it is news of this run.
  std::optional<kiv_shared::FileChange> changed = std::nullopt;

  // A new id, imported now.
  static AudioAsset create(RelativePath path);

  bool operator==(const AudioAsset&) const = default;
};

using kiv_shared::FrameRate;
using kiv_shared::VideoShape;

struct VideoAsset {
  kiv_shared::AssetId id;
  RelativePath path;
  Timestamp imported_at = 0;
  VideoShape shape;

  static VideoAsset create(RelativePath path, VideoShape shape);

  bool operator==(const VideoAsset&) const = default;
};

// How a song's video fades in and out; 0 is a cut.
struct VideoFade {
  // The longest fade the editor stores.
  static constexpr std::uint32_t LONGEST_MS = 10000;

  std::uint32_t in_ms = 0;
  std::uint32_t out_ms = 0;

  bool operator==(const VideoFade&) const = default;
};

struct SubtitleAsset {
  kiv_shared::AssetId id;
  RelativePath path;
  Timestamp imported_at = 0;
  std::uint32_t cues = 0;  // timed lines the file had when it was attached

  static SubtitleAsset create(RelativePath path, std::uint32_t cues);

  bool operator==(const SubtitleAsset&) const = default;
};

enum class AssetKind : std::uint8_t { Image, Chart, Lyrics, Document, Video, Midi, Lighting };

// Another file attached to a song: read, kept and written back; nothing here adds or changes one.
struct Asset {
  kiv_shared::AssetId id;
  AssetKind kind = AssetKind::Document;
  RelativePath path;

  bool operator==(const Asset&) const = default;
};

// The audio file formats the program imports and plays.
enum class AudioFormat : std::uint8_t { Wav, Flac, Aiff, Ogg, Mp3 };

// The format told by the path's extension (ASCII case ignored): wav, flac, aiff or aif, ogg, mp3.
// Anything else, an empty extension or none is not a playable format.
std::optional<AudioFormat> audio_format_from_extension(std::string_view path);

}  // namespace kiv_core
