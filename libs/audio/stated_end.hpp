// Where a file's own structure says its audio ends, read apart from the decoding libraries, which
// read a file cut short up to where it stops and then say no more: a WAV or AIFF header still states
// the whole song (libsndfile gives only the frames the file holds), and an Ogg stream that was cut
// never reaches the page that ends it (vorbisfile gives the length up to its last whole page).
#pragma once

#include <cstdint>
#include <optional>

#include "audio/file_stream.hpp"

namespace kiv_audio {

// The frames the header of a WAV (RIFF, RF64) or AIFF file states its audio holds, read from the
// file's start; none when it states none that can be believed: a length written as "unknown" by a
// program that wrote the file as it went (0, or 2 GiB and more), or a compressed WAV without the
// count it should carry. The stream is left where it was.
std::optional<std::uint64_t> stated_pcm_frames(FileStream& stream);

// Whether the Ogg stream in `stream` ends part-way: the last whole page does not end the stream, or
// a page cut short follows it. False when no whole page is found near the end to tell. The stream is
// left where it was.
bool ogg_cut_short(FileStream& stream);

}  // namespace kiv_audio
