#include "audio/stated_end.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace kiv_audio {

namespace {

// `bytes` bytes of the file from `from` (fewer at its end), read without moving the stream.
std::vector<unsigned char> read_at(FileStream& stream, long long from, std::size_t bytes) {
  std::vector<unsigned char> out(bytes);
  const long long was = stream.tell();
  std::size_t got = 0;
  if (stream.seek(from, SEEK_SET) == from) got = stream.read(out.data(), out.size());
  out.resize(got);
  stream.seek(was, SEEK_SET);
  return out;
}

bool is(std::span<const unsigned char> b, std::size_t at, std::string_view word) {
  return b.size() >= at + word.size() &&
         std::equal(word.begin(), word.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char w, unsigned char c) { return static_cast<unsigned char>(w) == c; });
}

std::uint64_t little(std::span<const unsigned char> b, std::size_t at, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}
std::uint64_t big(std::span<const unsigned char> b, std::size_t at, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | b[at + i];
  return v;
}

// A program that writes a file as it goes and cannot go back to its header writes one of these for
// a length it does not know (ffmpeg writes 0xFFFFFFFF, others 0x7FFFFFFF or thereabouts). 0 is a
// length stated, if wrongly: the audio that follows is found by the file's size.
bool unknown_length(std::uint64_t bytes) {
  return bytes >= 0x7FFF0000u;
}

// How far the chunk walk goes: a header with more chunks than this before its audio is no header.
constexpr int kMostChunks = 4096;

// Whether the 8 bytes at `at` could head a chunk: an identifier of printable ASCII, and a size the
// file can hold. Audio seldom looks so.
bool chunk_head_at(FileStream& stream, long long at, long long size, bool big_endian) {
  const auto head = read_at(stream, at, 8);
  if (head.size() < 8) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (head[i] < 0x20 || head[i] > 0x7E) return false;
  const std::uint64_t bytes = big_endian ? big(head, 4, 4) : little(head, 4, 4);
  return static_cast<long long>(bytes) <= size - at - 8;
}

// The size an audio chunk that states less than one frame should state: the whole frames from
// where its audio starts (`lead` bytes into the chunk) to the end of the file, and the lead.
// None when no whole frame follows, or when what follows looks like another chunk.
std::optional<SizeField> unstated(FileStream& stream, long long field_at, long long audio_from,
                                  std::uint64_t block, std::uint64_t lead, bool big_endian) {
  const long long size = stream.size();
  if (block == 0 || size < audio_from || static_cast<std::uint64_t>(size - audio_from) < block)
    return std::nullopt;
  constexpr std::uint64_t kMostField = 0xFFFFFFFEu;
  if (lead >= kMostField || chunk_head_at(stream, audio_from, size, big_endian)) return std::nullopt;
  const std::uint64_t room = (kMostField - lead) / block * block;
  const std::uint64_t audio = std::min(static_cast<std::uint64_t>(size - audio_from) / block * block, room);
  return SizeField{field_at, static_cast<std::uint32_t>(audio + lead), big_endian};
}

std::optional<PcmHeader> read_wav_header(FileStream& stream, bool rf64) {
  const long long size = stream.size();
  std::optional<std::uint64_t> ds64_data, fact;
  std::uint64_t format = 0, block = 0;
  long long at = 12;
  for (int i = 0; i < kMostChunks && at + 8 <= size; ++i) {
    const auto head = read_at(stream, at, 8);
    if (head.size() < 8) return std::nullopt;
    const std::uint64_t bytes = little(head, 4, 4);
    if (is(head, 0, "ds64")) {
      const auto body = read_at(stream, at + 8, 16);
      if (body.size() == 16) ds64_data = little(body, 8, 8);
    } else if (is(head, 0, "fmt ")) {
      const auto body = read_at(stream, at + 8, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 40)));
      if (body.size() < 16) return std::nullopt;
      format = little(body, 0, 2);
      block = little(body, 12, 2);
      if (format == 0xFFFE && body.size() >= 26) format = little(body, 24, 2);  // the extensible format's
    } else if (is(head, 0, "fact")) {
      const auto body = read_at(stream, at + 8, 4);
      if (body.size() == 4) fact = little(body, 0, 4);
    } else if (is(head, 0, "data")) {
      PcmHeader header;
      std::uint64_t data = bytes;
      if (rf64 && bytes == 0xFFFFFFFFu) {
        if (!ds64_data) return header;
        data = *ds64_data;
      } else if (unknown_length(data)) {
        return header;
      }
      if (block == 0) return header;
      // PCM, float, A-law and µ-law hold whole frames of `block` bytes; compressed audio states its
      // frames in its fact chunk.
      if (format == 1 || format == 3 || format == 6 || format == 7) {
        header.frames = data / block;
        header.uncompressed = true;
        if (data < block && !rf64) header.unstated_audio = unstated(stream, at + 4, at + 8, block, 0, false);
      } else {
        header.frames = fact;
      }
      return header;
    }
    at += 8 + static_cast<long long>(bytes + (bytes & 1));
  }
  return std::nullopt;
}

// AIFF-C's names for audio that is not compressed.
bool uncompressed_aifc(std::span<const unsigned char> type) {
  for (const std::string_view name :
       {"NONE", "sowt", "twos", "raw ", "fl32", "FL32", "fl64", "FL64", "in24", "in32"})
    if (is(type, 0, name)) return true;
  return false;
}

std::optional<PcmHeader> read_aiff_header(FileStream& stream, bool aifc) {
  const long long size = stream.size();
  std::optional<std::uint64_t> frames;
  std::uint64_t block = 0;
  long long at = 12;
  for (int i = 0; i < kMostChunks && at + 8 <= size; ++i) {
    const auto head = read_at(stream, at, 8);
    if (head.size() < 8) return std::nullopt;
    const std::uint64_t bytes = big(head, 4, 4);
    if (is(head, 0, "COMM")) {
      const auto body = read_at(stream, at + 8, 22);
      if (body.size() < 8) return std::nullopt;
      frames = big(body, 2, 4);
      const std::uint64_t channels = big(body, 0, 2), bits = big(body, 6, 2);
      const bool plain = !aifc || (body.size() >= 22 && uncompressed_aifc(std::span(body).subspan(18)));
      block = plain ? channels * ((bits + 7) / 8) : 0;
    } else if (is(head, 0, "SSND")) {
      PcmHeader header;
      if (unknown_length(bytes)) return header;
      header.frames = frames;
      header.uncompressed = block > 0;
      // Its audio follows the offset and block size fields, and the offset the first holds.
      const auto fields = read_at(stream, at + 8, 8);
      if (fields.size() == 8 && bytes <= 8 + block) {
        const std::uint64_t lead = 8 + big(fields, 0, 4);
        header.unstated_audio =
            unstated(stream, at + 4, at + 8 + static_cast<long long>(lead), block, lead, true);
      }
      return header;
    }
    at += 8 + static_cast<long long>(bytes + (bytes & 1));
  }
  return std::nullopt;
}

// Ogg's page checksum: CRC-32 with the polynomial 0x04C11DB7, no reflection, over the page with its
// checksum field zeroed.
std::uint32_t ogg_crc(std::span<const unsigned char> page) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const unsigned char b = i >= 22 && i < 26 ? 0 : page[i];
    crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
  }
  return crc;
}

}  // namespace

std::optional<PcmHeader> read_pcm_header(FileStream& stream) {
  const auto head = read_at(stream, 0, 12);
  if (head.size() < 12) return std::nullopt;
  if ((is(head, 0, "RIFF") || is(head, 0, "RF64")) && is(head, 8, "WAVE"))
    return read_wav_header(stream, is(head, 0, "RF64"));
  if (is(head, 0, "FORM") && (is(head, 8, "AIFF") || is(head, 8, "AIFC")))
    return read_aiff_header(stream, is(head, 8, "AIFC"));
  return std::nullopt;
}

bool ogg_cut_short(FileStream& stream) {
  // A page takes at most 27 + 255 + 255 × 255 bytes: the last whole one and one cut short after it
  // lie within twice that of the end.
  constexpr long long kTail = 2 * 65536;
  const long long size = stream.size();
  if (size <= 0) return false;
  const long long from = std::max(0LL, size - kTail);
  const auto tail = read_at(stream, from, static_cast<std::size_t>(size - from));
  const std::span<const unsigned char> t(tail);
  bool cut_after = false;
  for (std::size_t i = t.size(); i-- > 0;) {
    if (!is(t, i, "OggS")) continue;
    // A page that runs past the end of the file, its header included.
    if (i + 27 > t.size()) {
      cut_after = true;
      continue;
    }
    if (t[i + 4] != 0 || t[i + 5] > 7) continue;
    const std::size_t segments = t[i + 26];
    std::size_t bytes = 27 + segments;
    if (i + bytes <= t.size())
      for (std::size_t s = 0; s < segments; ++s) bytes += t[i + 27 + s];
    if (i + bytes > t.size()) {
      cut_after = true;
      continue;
    }
    const auto page = t.subspan(i, bytes);
    if (ogg_crc(page) != little(page, 22, 4)) continue;  // "OggS" by chance, inside a page
    const bool ends_stream = (t[i + 5] & 0x04) != 0;
    return cut_after || !ends_stream;
  }
  return false;
}

}  // namespace kiv_audio
