// MP4 boxes built by hand for the tests: one box, the headers a video track needs, and a whole
// small file whose header says what the test chose.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace teska_testing::mp4 {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put64(Bytes& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
inline Bytes zeros(std::size_t n) {
  return Bytes(n, 0);
}
inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes box(const char (&type)[5], const Bytes& payload) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(payload.size() + 8));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A track header of version 0 (84 bytes) or 1 (96 bytes) with the 16.16 width and height.
inline Bytes tkhd(std::uint8_t version, std::uint32_t width_fixed, std::uint32_t height_fixed) {
  Bytes p = zeros(version == 1 ? 96 : 84);
  p[0] = version;
  const std::size_t at = version == 1 ? 88 : 76;
  for (int i = 0; i < 4; ++i) {
    p[at + i] = static_cast<std::uint8_t>(width_fixed >> (24 - 8 * i));
    p[at + 4 + i] = static_cast<std::uint8_t>(height_fixed >> (24 - 8 * i));
  }
  return box("tkhd", p);
}
inline Bytes hdlr(const char (&handler)[5]) {
  Bytes p = zeros(8);
  p.insert(p.end(), handler, handler + 4);
  p.resize(24, 0);
  return box("hdlr", p);
}
inline Bytes mdhd(std::uint32_t timescale) {
  Bytes p = zeros(12);
  put32(p, timescale);
  put32(p, 0);
  return box("mdhd", p);
}
// The payload of an "stts" that says `count` entries and holds `entries`.
inline Bytes stts(std::uint32_t count,
                  std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
  Bytes p = zeros(4);
  put32(p, count);
  for (auto [samples, delta] : entries) {
    put32(p, samples);
    put32(p, delta);
  }
  return p;
}
inline Bytes stsd(const char (&entry)[5]) {
  Bytes p = zeros(4);
  put32(p, 1);
  auto e = box(entry, zeros(78));
  p.insert(p.end(), e.begin(), e.end());
  return box("stsd", p);
}
// A video track: its header, then the media with an optional "mdhd" and an optional sample table.
inline Bytes video_trak(const Bytes& header, const Bytes* media_header, const Bytes* sample_table) {
  Bytes mdia = hdlr("vide");
  if (media_header) mdia = join({*media_header, mdia});
  if (sample_table) mdia = join({mdia, box("minf", box("stbl", *sample_table))});
  return box("trak", join({header, box("mdia", mdia)}));
}

// A whole file: "ftyp", some media data, then "moov" with one video track of that size, `frames`
// frames of `delta` ticks at `timescale`, and sample format `codec`.
inline Bytes small_video(std::uint32_t width, std::uint32_t height, std::uint32_t timescale,
                         std::uint32_t frames, std::uint32_t delta, const char (&codec)[5]) {
  const Bytes header = tkhd(0, width << 16, height << 16);
  const Bytes media = mdhd(timescale);
  const Bytes table = join({box("stts", stts(1, {{frames, delta}})), stsd(codec)});
  Bytes brand = {'i', 's', 'o', 'm', 0, 0, 2, 0};
  return join({box("ftyp", brand), box("mdat", zeros(64)), box("moov", video_trak(header, &media, &table))});
}

}  // namespace teska_testing::mp4
