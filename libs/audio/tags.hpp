// The tags that audio files carry beside their audio (ID3v2, ID3v1, APE, Lyrics3), known by their
// own headers. A file made by joining tagged files carries them between its frames, and many files
// carry one after their last: bytes that hold no audio, so none was lost where they lie.
#pragma once

#include <cstddef>
#include <span>

namespace kiv_audio {

// Whether `bytes` are one tag or several back to back, and nothing else (none: false).
bool only_tags(std::span<const unsigned char> bytes);

}  // namespace kiv_audio
