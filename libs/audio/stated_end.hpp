// Where a file's own structure says its audio ends, read apart from the decoding libraries, which
// read a file cut short up to where it stops and then say no more: a WAV or AIFF header still states
// the whole song (libsndfile gives only the frames the file holds), and an Ogg stream that was cut
// never reaches the page that ends it (vorbisfile gives the length up to its last whole page); and
// a WAV or AIFF header its writer never went back to finish states no audio at all (libsndfile then
// reads none), while the file holds all that was recorded.
#pragma once

#include <cstdint>
#include <optional>

#include "audio/file_stream.hpp"

namespace kiv_audio {

// A size field of a header, as it should read for the file's audio to be found.
struct SizeField {
  long long at = 0;  // where it lies in the file
  std::uint32_t value = 0;
  bool big_endian = false;  // AIFF's; WAV's are little-endian
};

// What the header of a WAV (RIFF, RF64) or AIFF file states of its audio.
struct PcmHeader {
  // The frames it states its audio holds, 0 included (what a writer that stopped before it went
  // back to finish its header leaves); none where it states none that can be believed: a length
  // written as "unknown" by a program that wrote the file as it went (2 GiB and more), or a
  // compressed WAV without the count it should carry.
  std::optional<std::uint64_t> frames;
  // Its audio is not compressed: `frames` counts the frames its bytes hold, which decoding gives
  // as they are (a compressed file's count may stop short of its last block).
  bool uncompressed = false;
  // Its audio chunk states less than one frame while whole frames follow it, and nothing that
  // looks like another chunk: the size that chunk's field should hold for the audio that follows
  // to be read (the decoding library takes the field at its word, and would read nothing).
  std::optional<SizeField> unstated_audio;
};

// The header of a WAV or AIFF file, read from the file's start; none for another kind of file or a
// header that cannot be read. The stream is left where it was.
std::optional<PcmHeader> read_pcm_header(FileStream& stream);

// Whether the Ogg stream in `stream` ends part-way: the last whole page does not end the stream, or
// a page cut short follows it. False when no whole page is found near the end to tell. The stream is
// left where it was.
bool ogg_cut_short(FileStream& stream);

}  // namespace kiv_audio
