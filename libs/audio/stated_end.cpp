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
// a length it does not know (ffmpeg writes 0xFFFFFFFF, others 0x7FFFFFFF or thereabouts).
bool unknown_length(std::uint64_t bytes) {
  return bytes == 0 || bytes >= 0x7FFF0000u;
}

// How far the chunk walk goes: a header with more chunks than this before its audio is no header.
constexpr int kMostChunks = 4096;

std::optional<std::uint64_t> stated_wav_frames(FileStream& stream, bool rf64) {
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
      std::uint64_t data = bytes;
      if (rf64 && bytes == 0xFFFFFFFFu) {
        if (!ds64_data) return std::nullopt;
        data = *ds64_data;
      } else if (unknown_length(data)) {
        return std::nullopt;
      }
      if (block == 0) return std::nullopt;
      // PCM, float, A-law and µ-law hold whole frames of `block` bytes; compressed audio states its
      // frames in its fact chunk.
      if (format == 1 || format == 3 || format == 6 || format == 7) return data / block;
      return fact;
    }
    at += 8 + static_cast<long long>(bytes + (bytes & 1));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> stated_aiff_frames(FileStream& stream) {
  const long long size = stream.size();
  std::optional<std::uint64_t> frames;
  long long at = 12;
  for (int i = 0; i < kMostChunks && at + 8 <= size; ++i) {
    const auto head = read_at(stream, at, 8);
    if (head.size() < 8) return std::nullopt;
    const std::uint64_t bytes = big(head, 4, 4);
    if (is(head, 0, "COMM")) {
      const auto body = read_at(stream, at + 8, 6);
      if (body.size() < 6) return std::nullopt;
      frames = big(body, 2, 4);
    } else if (is(head, 0, "SSND")) {
      return unknown_length(bytes) ? std::nullopt : frames;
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

std::optional<std::uint64_t> stated_pcm_frames(FileStream& stream) {
  const auto head = read_at(stream, 0, 12);
  if (head.size() < 12) return std::nullopt;
  if ((is(head, 0, "RIFF") || is(head, 0, "RF64")) && is(head, 8, "WAVE"))
    return stated_wav_frames(stream, is(head, 0, "RF64"));
  if (is(head, 0, "FORM") && (is(head, 8, "AIFF") || is(head, 8, "AIFC"))) return stated_aiff_frames(stream);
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
