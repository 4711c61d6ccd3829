// FLAC files read through libFLAC's stream decoder itself.
//
// libsndfile stops for good at the first frame it cannot decode. Every FLAC frame carries the number
// of its first sample and a checksum, and libFLAC finds the next frame after one that was damaged:
// read directly, what the damage took is the stretch between the last good frame and the next, and
// is handed out as silence, so everything after it lands where the file places it and the track
// keeps its length. The damage is found as reading reaches it.
#pragma once

#include <expected>
#include <memory>

#include "audio/container.hpp"
#include "audio/file_stream.hpp"

namespace kiv_audio {

// Opens the FLAC stream of `stream` (read from its start) and reads its metadata. `unsupported` is
// the answer when it holds no FLAC stream.
std::expected<OpenedContainer, DecodeError> open_flac(std::unique_ptr<FileStream> stream,
                                                      const DecodeError& unsupported);

}  // namespace kiv_audio
