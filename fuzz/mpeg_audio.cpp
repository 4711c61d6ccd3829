// Fuzzes the reading of MPEG audio files with any bytes (and of FLAC and Ogg Vorbis files, which
// their content makes known whatever the name): the walk through their frames, the reckoning of what
// damage took, reading through, and seeks. Besides crashes and undefined behaviour it stops when
// reading hands out more than the file states, when the damaged stretches it names are out of order
// or out of the track, or when a seek hands out other than what remains of the track.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "audio/decode.hpp"
#include "scratch_folder.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Samples handed out from where the decoder stands to the end, at most `cap` frames.
std::size_t read_to_end(kiv_audio::AudioDecoder& d, std::size_t cap) {
  std::vector<float> block(d.channels() * std::size_t{1000});
  std::size_t frames = 0;
  for (int i = 0; i < 100000 && frames <= cap; ++i) {
    auto got = kiv_audio::decode_next_block(d, block);
    if (!got) break;
    frames += *got / d.channels();
    if (*got < block.size()) break;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Named as an MP3, so that bytes with no header of their own are still walked as MPEG audio.
  static const teska_fuzz::ScratchFolder root(teska_fuzz::temp_base());
  const auto file = root.path() / "input.mp3";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto d = kiv_audio::open_audio_file(file);
  if (!d) return 0;
  check(d->channels() >= 1 && d->sample_rate() > 0);
  const std::uint64_t states = d->frames().value_or(~std::uint64_t{0});
  // Nothing past what the file states; the damage within what plays, in order.
  const std::size_t total = read_to_end(*d, 50'000'000);
  check(total <= states);
  const auto plays = d->readable().value_or(total);
  std::uint64_t last = 0;
  for (const auto& span : d->damaged()) {
    check(span.from < span.to && span.from >= last && span.to <= plays);
    last = span.to;
  }
  // A seek hands out what remains from there, wherever it lands.
  for (const std::uint64_t at : {total / 2, total / 3 + 1, std::uint64_t{0}, std::uint64_t{total} + 5}) {
    if (!kiv_audio::seek_decoder(*d, at)) continue;
    check(read_to_end(*d, 50'000'000) == (at < total ? total - at : 0));
  }
  return 0;
}
