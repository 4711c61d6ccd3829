// The decoder platform: opens a file as a `ContainerReader` and turns the system's and the
// libraries' errors into `DecodeError`s. libsndfile probes every format by content and reads WAV and
// AIFF; Ogg Vorbis is read through libvorbisfile, whose seeks are sample-exact where libsndfile
// 1.2's can land hundreds of frames away from the frame asked for; FLAC and MPEG audio through
// libFLAC and libmpg123 themselves, which find their way past damage (audio/flac.hpp,
// audio/mpeg.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/decode.hpp"

namespace kiv_audio {

struct OpenedContainer {
  TrackFormat format;
  std::unique_ptr<ContainerReader> reader;
};

// Opens `path` with a 64 KiB read buffer and probes it by content among WAV, AIFF, FLAC, Ogg and
// MP3; a file none of them claims is still MPEG audio when its name says so and libmpg123 finds its
// frames, as libsndfile takes it when it opens a path. `file` is the display name used in the
// errors.
std::expected<OpenedContainer, DecodeError> open_container(const std::filesystem::path& path,
                                                           const std::string& file);

// What a file's header and size tell of its audio track, without decoding it or walking through
// an MP3's frames: cheap enough for an import to answer from.
struct ContainerLook {
  TrackFormat format;  // an MP3's length as its encoder's header states it, else guessed from its size
  // How far its audio reaches, where the header and the bytes at the end of the file tell it (a
  // WAV's or AIFF's by its size, a FLAC's by its last whole frame); none where only reading it
  // through tells (an MP3, an Ogg stream).
  std::optional<std::uint64_t> holds;
  // The length its header states, when the file holds more (see `ContainerReader::understated`).
  std::optional<std::uint64_t> understated;
};

// Looks at `path` as `open_container` opens it, with no reader to keep.
std::expected<ContainerLook, DecodeError> look_at_container(const std::filesystem::path& path,
                                                            const std::string& file);

// Adds a stretch that plays as silence to `spans` (in order), one with it when they meet: reading a
// stretch again after a seek back finds the same. False when `spans` held it already.
bool merge_damage(std::vector<FrameSpan>& spans, const FrameSpan& span);

}  // namespace kiv_audio
