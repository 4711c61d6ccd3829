#include "audio/flac.hpp"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/tags.hpp"

namespace kiv_audio {

namespace {

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};
using Decoder = std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter>;

// A seek that libFLAC cannot make (its target lies in or near what damage took) is made again this
// far before it, then twice as far, and so on back to the start; reading on from there passes the
// damage as reading through does, so a seek hands out what reading through hands out.
constexpr std::uint64_t kBackOffSeconds = 1;

// A frame of digital silence at the largest block a streamable FLAC file holds (16384 frames) takes
// about 16 bytes: no stream holds more frames to the byte.
constexpr std::uint64_t kMostFramesPerByte = 1024;

// A frame libFLAC found damaged (its checksum failed) is handed out as silence, under a header that
// may itself be the damage's; its place is what the good frames around it say.
bool all_zero(const FLAC__int32* const buffer[], unsigned channels, unsigned frames) {
  for (unsigned c = 0; c < channels; ++c)
    if (std::any_of(buffer[c], buffer[c] + frames, [](FLAC__int32 v) { return v != 0; })) return false;
  return true;
}

// A frame's header as the FLAC format writes it, found by its sync code and checksum.
struct FrameHead {
  std::size_t at = 0;         // where it starts in the bytes looked at
  std::uint64_t first = 0;    // the track's frame of its first sample
  std::uint64_t samples = 0;  // how many it holds
};

std::uint8_t crc8(std::span<const unsigned char> bytes) {
  std::uint8_t crc = 0;
  for (const unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// The frame's own checksum: CRC-16 with the polynomial 0x8005, no reflection.
std::uint16_t crc16_step(std::uint16_t crc, unsigned char b) {
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      auto r = static_cast<std::uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k) r = static_cast<std::uint16_t>((r & 0x8000) ? (r << 1) ^ 0x8005 : r << 1);
      t[i] = r;
    }
    return t;
  }();
  return static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ b) & 0xFF]);
}

// Where a tag begins (ID3v1 or v2, APE, Lyrics3): only then is what follows looked at as tags.
bool tag_starts(std::span<const unsigned char> b) {
  for (const std::string_view magic : {"TAG", "ID3", "APETAGEX", "LYRICSBEGIN"})
    if (b.size() >= magic.size() &&
        std::equal(magic.begin(), magic.end(), b.begin(),
                   [](char m, unsigned char c) { return static_cast<unsigned char>(m) == c; }))
      return true;
  return false;
}

// The header of a frame of this stream at `at`, when one is there: its fields agree with the
// stream's (channels, rate, sample size) and its checksum holds.
std::optional<FrameHead> frame_head_at(std::span<const unsigned char> b, std::size_t at,
                                       const FLAC__StreamMetadata_StreamInfo& info) {
  if (at + 6 > b.size() || b[at] != 0xFF || (b[at + 1] & 0xFE) != 0xF8) return std::nullopt;
  const bool variable = (b[at + 1] & 1) != 0;
  const unsigned size_code = b[at + 2] >> 4, rate_code = b[at + 2] & 0x0F;
  const unsigned channel_code = b[at + 3] >> 4, bits_code = (b[at + 3] >> 1) & 7;
  if (size_code == 0 || rate_code == 15 || channel_code > 10 || bits_code == 3 || (b[at + 3] & 1) != 0)
    return std::nullopt;
  const unsigned channels = channel_code < 8 ? channel_code + 1 : 2;
  if (channels != info.channels) return std::nullopt;
  static constexpr unsigned kBits[] = {0, 8, 12, 0, 16, 20, 24, 32};
  if (bits_code != 0 && kBits[bits_code] != info.bits_per_sample) return std::nullopt;
  static constexpr unsigned kRates[] = {0,     88200, 176400, 192000, 8000,  16000,
                                        22050, 24000, 32000,  44100,  48000, 96000};
  if (rate_code >= 1 && rate_code <= 11 && kRates[rate_code] != info.sample_rate) return std::nullopt;
  // The frame's or first sample's number, UTF-8 coded.
  std::size_t i = at + 4;
  const unsigned lead = b[i++];
  std::size_t more = 0;
  std::uint64_t number = 0;
  if ((lead & 0x80) == 0) {
    number = lead;
  } else {
    int ones = 0;
    while (ones < 8 && (lead & (0x80u >> ones)) != 0) ++ones;
    if (ones < 2 || ones > 7 || (ones == 7 && !variable)) return std::nullopt;
    more = static_cast<std::size_t>(ones - 1);
    number = ones == 7 ? 0 : lead & (0xFFu >> (ones + 1));
  }
  if (i + more > b.size()) return std::nullopt;
  for (std::size_t k = 0; k < more; ++k, ++i) {
    if ((b[i] & 0xC0) != 0x80) return std::nullopt;
    number = number << 6 | (b[i] & 0x3F);
  }
  std::uint64_t samples = 0;
  if (size_code == 1) {
    samples = 192;
  } else if (size_code <= 5) {
    samples = 576u << (size_code - 2);
  } else if (size_code == 6 || size_code == 7) {
    const std::size_t n = size_code == 6 ? 1 : 2;
    if (i + n > b.size()) return std::nullopt;
    samples = (n == 1 ? b[i] : (b[i] << 8 | b[i + 1])) + 1u;
    i += n;
  } else {
    samples = 256u << (size_code - 8);
  }
  if (rate_code >= 12) {
    const std::size_t n = rate_code == 12 ? 1 : 2;
    if (i + n > b.size()) return std::nullopt;
    const unsigned v = n == 1 ? b[i] : (b[i] << 8 | b[i + 1]);
    const unsigned rate = rate_code == 12 ? v * 1000 : rate_code == 13 ? v : v * 10;
    if (rate != info.sample_rate) return std::nullopt;
    i += n;
  }
  if (i >= b.size() || crc8(b.subspan(at, i - at)) != b[i]) return std::nullopt;
  if (samples > info.max_blocksize && info.max_blocksize >= 16) return std::nullopt;
  // A stream of one block size numbers its frames; the first sample is that many blocks in.
  const std::uint64_t first =
      variable
          ? number
          : number * (info.min_blocksize == info.max_blocksize ? std::uint64_t{info.max_blocksize} : samples);
  return FrameHead{at, first, samples};
}

// Where the audio in `tail` (the last bytes of a FLAC file) ends, by its frames: the end of the
// last whole frame, which the checksum at its end tells from one the file ends inside. A frame
// counts only when the one before it in `tail` leads to it (its first sample is where that one
// ends), so that bytes in a frame's audio that happen to look like a header count for nothing.
// None when no two frames are found so.
std::optional<std::uint64_t> last_frame_end(std::span<const unsigned char> tail,
                                            const FLAC__StreamMetadata_StreamInfo& info) {
  std::vector<FrameHead> heads;
  for (const unsigned char* p = tail.data(); p + 1 < tail.data() + tail.size(); ++p) {
    p = static_cast<const unsigned char*>(
        std::memchr(p, 0xFF, static_cast<std::size_t>(tail.data() + tail.size() - 1 - p)));
    if (!p) break;
    if ((p[1] & 0xFE) != 0xF8) continue;
    if (const auto head = frame_head_at(tail, static_cast<std::size_t>(p - tail.data()), info))
      heads.push_back(*head);
  }
  std::optional<FrameHead> last;
  for (std::size_t k = 1; k < heads.size(); ++k)
    for (std::size_t j = k; j-- > 0;)
      if (heads[j].first + heads[j].samples == heads[k].first && heads[j].at < heads[k].at) {
        last = heads[k];
        break;
      }
  if (!last) return std::nullopt;
  // The last frame is whole when its checksum, just before where the file ends, or where tags or
  // the start of another frame's header begin, holds.
  std::uint16_t crc = 0;
  for (std::size_t e = last->at; e < tail.size(); ++e) {
    // Here `crc` covers up to e - 2: a frame ending at e carries it in its last two bytes.
    if (e >= last->at + 8) {
      const bool ends_here = tail[e] == 0xFF && (e + 1 == tail.size() || (tail[e + 1] & 0xFE) == 0xF8);
      const bool tags_follow = tag_starts(tail.subspan(e)) && only_tags(tail.subspan(e));
      if ((ends_here || tags_follow) && crc == (tail[e - 2] << 8 | tail[e - 1]))
        return last->first + last->samples;
    }
    if (e >= last->at + 2) crc = crc16_step(crc, tail[e - 2]);
  }
  if (tail.size() >= last->at + 8 && crc == (tail[tail.size() - 2] << 8 | tail[tail.size() - 1]))
    return last->first + last->samples;
  return last->first;
}

class FlacReader final : public ContainerReader {
 public:
  FlacReader(std::unique_ptr<FileStream> stream, Decoder decoder)
      : stream_(std::move(stream)), decoder_(std::move(decoder)) {}
  ~FlacReader() override { decoder_.reset(); }  // before the stream it reads from
  FlacReader(const FlacReader&) = delete;
  FlacReader& operator=(const FlacReader&) = delete;

  // Reads the metadata; false when the stream is none this reader plays.
  bool start() {
    if (FLAC__stream_decoder_init_stream(decoder_.get(), &read_cb, &seek_cb, &tell_cb, &length_cb, &eof_cb,
                                         &write_cb, &metadata_cb, &error_cb,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return false;
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_.get()) || !info_) return false;
    if (info_->channels == 0 || info_->bits_per_sample < 4 || info_->bits_per_sample > 32 ||
        info_->sample_rate == 0)
      return false;
    if (info_->max_blocksize < 16) info_->max_blocksize = 65535;  // a stream that does not say
    suspect_ = false;  // what the metadata's reading met is no damage of the audio
    FLAC__uint64 at = 0;
    if (FLAC__stream_decoder_get_decode_position(decoder_.get(), &at)) audio_from_ = good_to_ = at;
    // A length the file's bytes could not hold is a damaged header's: the length is not known.
    const long long size = stream_->size();
    const std::uint64_t bytes = size > 0 && static_cast<std::uint64_t>(size) > audio_from_
                                    ? static_cast<std::uint64_t>(size) - audio_from_
                                    : 0;
    if (info_->total_samples > most_frames_in(bytes)) info_->total_samples = 0;
    frame_.assign(std::size_t{info_->max_blocksize} * info_->channels, 0.0f);
    scale_ = std::ldexp(1.0f, -static_cast<int>(info_->bits_per_sample - 1));
    return true;
  }

  TrackFormat format() const {
    TrackFormat f;
    if (info_->total_samples > 0) f.frames = info_->total_samples;
    f.sample_rate = info_->sample_rate;
    f.channels = static_cast<std::uint16_t>(info_->channels);
    return f;
  }

  Read read(std::span<float> out) override {
    const std::size_t ch = info_->channels;
    const std::size_t want = out.size() / ch;
    Read r;
    while (r.frames < want) {
      const std::uint64_t room = want - r.frames;
      float* dst = out.data() + r.frames * ch;
      if (held_ && position_ < frame_start_) {
        // What damage took before the frame held.
        const auto n = static_cast<std::size_t>(std::min(room, frame_start_ - position_));
        std::fill_n(dst, n * ch, 0.0f);
        position_ += n;
        r.frames += n;
        continue;
      }
      if (held_ && position_ < frame_start_ + frame_len_) {
        const auto n = static_cast<std::size_t>(std::min(room, frame_start_ + frame_len_ - position_));
        std::copy_n(frame_.begin() + static_cast<std::ptrdiff_t>((position_ - frame_start_) * ch), n * ch,
                    dst);
        position_ += n;
        r.frames += n;
        continue;
      }
      held_ = false;
      if (ended_) {
        // Damage ran on to the end, over bytes that held what is missing: the track keeps its
        // length. A stream that stops (a file cut short) ends where it stops.
        if (suspect_ && info_->total_samples > position_ && bytes_hold_the_rest()) {
          mark_damage(position_, info_->total_samples);
          hold(info_->total_samples, 0);
          suspect_ = false;
          continue;
        }
        // A stream that states no length and stops part-way through a frame was cut short (one that
        // states its length plays short of it).
        if (info_->total_samples == 0) cut_ = ends_part_way();
        r.status = Read::Status::End;
        break;
      }
      if (broken_ || !FLAC__stream_decoder_process_single(decoder_.get())) {
        // The end found part-way through a frame is the end.
        if (!broken_ &&
            FLAC__stream_decoder_get_state(decoder_.get()) == FLAC__STREAM_DECODER_END_OF_STREAM) {
          ended_ = true;
          continue;
        }
        // A frame the failing call still gave is handed out first.
        if (!std::exchange(broken_, true) && held_) continue;
        const bool unreadable = stream_->failed();
        r.status = unreadable ? Read::Status::ReaderError : Read::Status::DecodeError;
        r.error = unreadable ? "a read from the file failed" : "the FLAC stream could not be read further";
        break;
      }
      if (FLAC__stream_decoder_get_state(decoder_.get()) == FLAC__STREAM_DECODER_END_OF_STREAM) ended_ = true;
    }
    r.damage_found = std::exchange(damage_found_, false);
    return r;
  }

  std::expected<std::int64_t, std::string> seek(std::uint64_t frame) override {
    const std::uint64_t total = info_->total_samples;
    broken_ = false;
    held_ = false;
    suspect_ = false;
    ended_ = false;
    if (total > 0 && frame >= total) {
      position_ = total;
      ended_ = true;
      return static_cast<std::int64_t>(total);
    }
    const std::uint64_t back_off = kBackOffSeconds * info_->sample_rate;
    for (std::uint64_t step = 0;; step = step == 0 ? back_off : step * 2) {
      const std::uint64_t target = frame - std::min(frame, step);
      if (target == 0) break;
      if (seek_to(target)) return static_cast<std::int64_t>(target);
    }
    // The start is always reached by reading from the top.
    if (!FLAC__stream_decoder_reset(decoder_.get()) ||
        !FLAC__stream_decoder_process_until_end_of_metadata(decoder_.get()))
      return std::unexpected(std::string("the FLAC stream could not be read from its start"));
    held_ = false;
    suspect_ = false;
    ended_ = false;
    position_ = 0;
    good_to_ = audio_from_;
    return 0;
  }

  std::vector<FrameSpan> damaged() const override { return damaged_; }
  bool cut_short() const override { return cut_; }

  // Where the frames near the end of the file end: each names its first sample, and the last
  // whole one ends the audio that plays.
  std::optional<std::uint64_t> frames_at_end() override {
    if (info_->total_samples == 0) return std::nullopt;  // states no length: reading through tells
    const long long size = stream_->size();
    if (size <= 0 || static_cast<std::uint64_t>(size) <= audio_from_) return std::nullopt;
    const auto bytes = static_cast<std::uint64_t>(size);
    // A few of the stream's largest frames first; further back when tags after the audio, or
    // damage, leave too few frames there to tell by.
    std::uint64_t window = std::max<std::uint64_t>(kEndLooked, 4 * std::uint64_t{info_->max_framesize});
    std::vector<unsigned char> tail;
    for (;; window *= 4) {
      const std::uint64_t from = bytes - std::min(window, bytes - audio_from_);
      tail.resize(static_cast<std::size_t>(bytes - from));
      const long long was = stream_->tell();
      const bool read = stream_->seek(static_cast<long long>(from), SEEK_SET) >= 0 &&
                        stream_->read(tail.data(), tail.size()) == tail.size();
      stream_->seek(was, SEEK_SET);
      if (!read) return std::nullopt;
      if (const auto end = last_frame_end(tail, *info_))
        return std::min<std::uint64_t>(*end, info_->total_samples);
      if (from == audio_from_ || window >= kMostLooked) return std::nullopt;
    }
  }

 private:
  // How much of the end of the file `frames_at_end` looks at first, and at most.
  static constexpr std::uint64_t kEndLooked = 64 * 1024;
  static constexpr std::uint64_t kMostLooked = 4 * 1024 * 1024;

  // After the last good frame lie bytes that are no tag: a frame the file ends in the middle of.
  bool ends_part_way() {
    const std::uint64_t rest = after_good();
    if (rest == 0) return false;
    constexpr std::uint64_t kMostLooked = 1 << 20;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(std::min(rest, kMostLooked)));
    const long long was = stream_->tell();
    const bool read = stream_->seek(static_cast<long long>(good_to_), SEEK_SET) >= 0 &&
                      stream_->read(bytes.data(), bytes.size()) == bytes.size();
    stream_->seek(was, SEEK_SET);
    return read && !only_tags(bytes);
  }

  // libFLAC's seek, taken only when it delivered the frame that holds `target` from there.
  bool seek_to(std::uint64_t target) {
    const auto state = FLAC__stream_decoder_get_state(decoder_.get());
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_SEEK_ERROR)
      FLAC__stream_decoder_flush(decoder_.get());
    seeking_ = true;
    held_ = false;
    const bool ok = FLAC__stream_decoder_seek_absolute(decoder_.get(), target);
    seeking_ = false;
    suspect_ = false;
    ended_ = FLAC__stream_decoder_get_state(decoder_.get()) == FLAC__STREAM_DECODER_END_OF_STREAM;
    if (ok && held_ && frame_start_ <= target && target < frame_start_ + frame_len_) {
      position_ = target;
      return true;
    }
    held_ = false;
    if (FLAC__stream_decoder_get_state(decoder_.get()) == FLAC__STREAM_DECODER_SEEK_ERROR)
      FLAC__stream_decoder_flush(decoder_.get());
    ended_ = false;
    return false;
  }

  // The most frames `bytes` of a FLAC stream can hold (frames of digital silence at the largest
  // block size), and a frame more: damage is never taken to have lost more.
  std::uint64_t most_frames_in(std::uint64_t bytes) const {
    return info_->max_blocksize +
           std::min(bytes, std::numeric_limits<std::uint64_t>::max() / kMostFramesPerByte / 2) *
               kMostFramesPerByte;
  }

  // After the last good frame lie bytes enough for about half of what is missing of the track, at
  // the rate its audio takes bytes: what followed was damaged, not cut off.
  bool bytes_hold_the_rest() const {
    const long long size = stream_->size();
    const std::uint64_t total = info_->total_samples;
    if (size <= 0 || static_cast<std::uint64_t>(size) <= audio_from_ || total == 0) return false;
    const long double per_frame = static_cast<long double>(static_cast<std::uint64_t>(size) - audio_from_) /
                                  static_cast<long double>(total);
    return 2 * static_cast<long double>(after_good()) >=
           static_cast<long double>(total - position_) * per_frame;
  }

  std::uint64_t after_good() const {
    const long long size = stream_->size();
    return size > 0 && static_cast<std::uint64_t>(size) > good_to_
               ? static_cast<std::uint64_t>(size) - good_to_
               : 0;
  }

  void hold(std::uint64_t start, std::uint64_t frames) {
    held_ = true;
    frame_start_ = start;
    frame_len_ = frames;
  }

  void mark_damage(std::uint64_t from, std::uint64_t to) {
    if (merge_damage(damaged_, FrameSpan{from, to})) damage_found_ = true;
  }

  FLAC__StreamDecoderWriteStatus write(const FLAC__Frame* frame, const FLAC__int32* const buffer[]) {
    const FLAC__FrameHeader& h = frame->header;
    const unsigned ch = info_->channels;
    if (h.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER || h.channels != ch ||
        std::size_t{h.blocksize} * ch > frame_.size() || (suspect_ && all_zero(buffer, ch, h.blocksize)))
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    const std::uint64_t start = h.number.sample_number;
    const std::uint64_t total = info_->total_samples;
    // A frame out of the track, or wholly behind what was handed out, is the damage's.
    if (total > 0 && start + h.blocksize > total) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    if (!seeking_ && start + h.blocksize <= position_) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    FLAC__uint64 at = 0;
    if (!FLAC__stream_decoder_get_decode_position(decoder_.get(), &at)) at = good_to_;
    if (!seeking_ && start > position_ &&
        start - position_ > most_frames_in(at > good_to_ ? at - good_to_ : 0))
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    for (unsigned c = 0; c < ch; ++c)
      for (unsigned i = 0; i < h.blocksize; ++i)
        frame_[std::size_t{i} * ch + c] = static_cast<float>(buffer[c][i]) * scale_;
    if (!seeking_ && start > position_) mark_damage(position_, start);
    hold(start, h.blocksize);
    good_to_ = at;
    suspect_ = false;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                               void* self) {
    auto* r = static_cast<FlacReader*>(self);
    if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = r->stream_->read(buffer, *bytes);
    if (*bytes > 0) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    return r->stream_->failed() ? FLAC__STREAM_DECODER_READ_STATUS_ABORT
                                : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  static FLAC__StreamDecoderSeekStatus seek_cb(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self) {
    if (offset > static_cast<FLAC__uint64>(std::numeric_limits<long long>::max()))
      return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    return static_cast<FlacReader*>(self)->stream_->seek(static_cast<long long>(offset), SEEK_SET) < 0
               ? FLAC__STREAM_DECODER_SEEK_STATUS_ERROR
               : FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self) {
    const long long at = static_cast<FlacReader*>(self)->stream_->tell();
    if (at < 0) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(at);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  static FLAC__StreamDecoderLengthStatus length_cb(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                   void* self) {
    const long long size = static_cast<FlacReader*>(self)->stream_->size();
    if (size < 0) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *length = static_cast<FLAC__uint64>(size);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  static FLAC__bool eof_cb(const FLAC__StreamDecoder*, void* self) {
    return std::feof(static_cast<FlacReader*>(self)->stream_->file) != 0;
  }
  static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* self) {
    return static_cast<FlacReader*>(self)->write(frame, buffer);
  }
  static void metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* self) {
    auto* r = static_cast<FlacReader*>(self);
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO && !r->info_) r->info_ = metadata->data.stream_info;
  }
  static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self) {
    static_cast<FlacReader*>(self)->suspect_ = true;
  }

  std::unique_ptr<FileStream> stream_;
  Decoder decoder_;
  std::optional<FLAC__StreamMetadata_StreamInfo> info_;
  float scale_ = 1.0f;
  // The last frame decoded, interleaved, and where it starts in the track. Sized once for the
  // stream's largest frame.
  std::vector<float> frame_;
  std::uint64_t frame_start_ = 0;
  std::uint64_t frame_len_ = 0;
  bool held_ = false;
  std::uint64_t position_ = 0;  // the next frame handed out
  bool ended_ = false;
  bool broken_ = false;  // libFLAC failed: no more is read until a seek
  bool seeking_ = false;
  // Where in the file the first frame lies, and where the last good frame read ends.
  std::uint64_t audio_from_ = 0;
  std::uint64_t good_to_ = 0;

  // libFLAC told of damage since the last good frame.
  bool suspect_ = false;
  bool cut_ = false;
  std::vector<FrameSpan> damaged_;
  bool damage_found_ = false;
};

}  // namespace

std::expected<OpenedContainer, DecodeError> open_flac(std::unique_ptr<FileStream> stream,
                                                      const DecodeError& unsupported) {
  if (stream->seek(0, SEEK_SET) != 0) return std::unexpected(unsupported);
  Decoder decoder(FLAC__stream_decoder_new());
  if (!decoder) return std::unexpected(unsupported);
  FLAC__stream_decoder_set_md5_checking(decoder.get(), false);
  auto reader = std::make_unique<FlacReader>(std::move(stream), std::move(decoder));
  if (!reader->start()) return std::unexpected(unsupported);
  const TrackFormat format = reader->format();
  return OpenedContainer{format, std::move(reader)};
}

}  // namespace kiv_audio
