// The decoder platform: opens a file as a `ContainerReader` and turns the system's and the
// libraries' errors into `DecodeError`s. libsndfile probes and reads every format; Ogg Vorbis is
// read through libvorbisfile, whose seeks are sample-exact where libsndfile 1.2's can land hundreds
// of frames away from the frame asked for.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/decode.hpp"

namespace kiv_audio {

struct OpenedContainer {
  TrackFormat format;
  std::unique_ptr<ContainerReader> reader;
};

// Opens `path` with a 64 KiB read buffer and probes it by content among WAV, AIFF, FLAC, Ogg and
// MP3. `file` is the display name used in the errors.
std::expected<OpenedContainer, DecodeError> open_container(const std::filesystem::path& path,
                                                           const std::string& file);

}  // namespace kiv_audio
