// MPEG audio files (MP3, and layers I and II) read through libmpg123 itself.
//
// libsndfile reads them through the same library but stops for good at the first stretch it cannot
// decode, calling that the end of the file. Read directly, libmpg123 finds its way back into the
// stream after damage; what the damage took is measured from where the frames lie in the file, and
// handed out as silence, so everything after it stays where it belongs in time and the track keeps
// its length. The encoder's delay and padding that a LAME header states are taken off here, as
// libmpg123's gapless mode would (which cannot see lost frames), so that a file starts and ends with
// the audio it was made from.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "audio/container.hpp"
#include "audio/file_stream.hpp"

namespace kiv_audio {

// Opens the MPEG stream of `stream` (read from its start) and walks its frames once to learn where
// each lies. `unsupported` is the answer when it holds no MPEG audio frame.
std::expected<OpenedContainer, DecodeError> open_mpeg(std::unique_ptr<FileStream> stream,
                                                      const DecodeError& unsupported);

}  // namespace kiv_audio
