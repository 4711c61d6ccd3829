/*
 * Turns an audio file into a decoder that hands out interleaved floats, and answers what such a
 * file states and holds. `open_audio_file` has the container opened, checks its rate and channels
 * and wraps the reader in an `AudioDecoder`; checking, probing and the reopening inside a seek go
 * through it. Samples leave through `decode_next_block`, which counts them on top of the frame of
 * the last seek. That position decides when a damaged stretch counts as reached, so code that
 * reads the reader directly would put both out of step. A seek has to drop the buffered samples
 * and restart the count before it decodes forward.
 */
#include "audio/decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "audio/container.hpp"
#include "shared/log.hpp"

namespace kiv_audio {

namespace {

constexpr std::string_view kTarget = "kiv_audio::decode";

// Header values size every buffer made for a file (block buffers, delay lines, the resampler's
// output); anything outside these is refused before a buffer is made.
constexpr std::uint16_t kMaxChannels = 64;
constexpr std::uint32_t kMinRate = 1000;
constexpr std::uint32_t kMaxRate = 768000;

// The reader is sent this far ahead of the frame asked for and the rest is decoded, so a codec that
// needs to warm up (MP3's bit reservoir) has done so by the frame asked for.
constexpr std::uint64_t kSeekPreroll = 11520;
// Skipping decodes into a scratch buffer of this many frames, so its memory stays the same however
// far the skip goes.
constexpr std::uint64_t kSkipBlockFrames = 4096;
constexpr std::size_t kCheckBlockFrames = 8192;

// The three bytes are U+FFFD written in UTF-8.
void append_replacement(std::string& out) {
  out += "\xEF\xBF\xBD";
}

// UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // `need` is how many continuation bytes the lead byte asks for, and `lo`..`hi` is the range
    // allowed for the first of them. The narrowed ranges rule out overlong forms (after E0 and
    // F0), UTF-16 surrogates (after ED) and code points above U+10FFFF (after F4).
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or F5 and above can't begin a character, so it is
      // replaced by itself and the scan moves on one byte.
      append_replacement(out);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const unsigned char first_lo = k == 0 ? lo : 0x80, first_hi = k == 0 ? hi : 0xBF;
      if (j >= n || static_cast<unsigned char>(in[j]) < first_lo ||
          static_cast<unsigned char>(in[j]) > first_hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, need + 1));
    } else {
      append_replacement(out);
    }
    // On a failure `j` stands on the byte that did not fit, which is then looked at afresh as a
    // possible start. E2 82 41 gives one U+FFFD for the first two bytes and then "A"; skipping the
    // full length would swallow the "A".
    i = j;
  }
  return out;
}

// A directory, pipe or device gets no look, so callers treat it like a file that could not be
// examined.
std::optional<FileLook> look_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileLook{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<FileLook> look_at(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return look_of(st);
}

}  // namespace

// `stat` follows symbolic links, so the look is of the file a link leads to, and can be compared
// with one taken through an open descriptor.
std::optional<FileLook> look_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return look_of(st);
}

std::string DecodeError::text() const {
  switch (kind) {
    case Kind::Open:
      return file + " could not be opened: " + error;
    case Kind::Unsupported:
      return file + " is not audio this version can play";
    case Kind::NoAudio:
      return file + " has no audio in it";
    case Kind::Decode:
      return file + " could not be decoded: " + error;
  }
  return file;
}

std::string path_display_name(const std::filesystem::path& path) {
  const std::string& whole = path.native();
  std::string_view s = whole;
  // Trailing separators and "." components do not name anything.
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
      // Only "/." gets here; the empty name then makes the function answer with the whole path.
      if (s.empty()) break;
      continue;
    }
    break;
  }
  // "/music/a.wav/./" has been cut to "/music/a.wav" by now, and gives "a.wav".
  const auto slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return utf8_lossy(whole);
  return utf8_lossy(last);
}

// `reader` must not be null, as its damage is asked for at once. The channel count is raised to at
// least 1 because `position` divides by it, and `pending_` holds exactly one frame. A `watch` of 0
// or above is owned by the decoder from here on.
AudioDecoder::AudioDecoder(std::filesystem::path path, const TrackFormat& format,
                           std::unique_ptr<ContainerReader> reader, int watch)
    : frames_(format.frames),
      sample_rate_(format.sample_rate),
      channels_(std::max<std::uint16_t>(format.channels, 1)),
      path_(std::move(path)),
      file_(path_display_name(path_)),
      pending_(channels_, 0.0f),
      reader_(std::move(reader)),
      damaged_(reader_->damaged()) {
  if (watch < 0) return;
  watch_ = std::make_unique<kiv_shared::Fd>(watch);
  opened_as_ = look_at(watch);
}

// Looks through the held descriptor and not the path, so it keeps telling of the same file when
// the path is renamed or replaced.
std::optional<FileLook> AudioDecoder::look() const {
  if (!watch_) return std::nullopt;
  return look_at(watch_->get());
}

AudioDecoder::~AudioDecoder() = default;

void AudioDecoder::restart_at(std::uint64_t frame) {
  seeked_to_ = frame;
  handed_out_ = 0;
  pass_damage_before(frame);
}

// Finds the first stretch that ends after `frame`, relying on `damaged_` being in order. With
// stretches 100..200 and 500..600, frame 150 keeps the first one to be told, while frame 200
// passes it, since `to` is exclusive.
void AudioDecoder::pass_damage_before(std::uint64_t frame) {
  next_damage_ = static_cast<std::size_t>(
      std::find_if(damaged_.begin(), damaged_.end(), [&](const FrameSpan& s) { return s.to > frame; }) -
      damaged_.begin());
}

void AudioDecoder::learn_damage() {
  // The stretches met by this block lie at or after where it began; one that began before is the
  // stretch the block started in, already told or passed.
  const std::uint64_t at = position();
  // The reader's list is taken whole, and a new stretch may have merged with an older one, so the
  // old index can't be kept and is searched for again. `position()` is still where the block
  // began, because `decode_next_block` adds the samples only after `next_block` returns.
  damaged_ = reader_->damaged();
  next_damage_ = static_cast<std::size_t>(
      std::find_if(damaged_.begin(), damaged_.end(), [&](const FrameSpan& s) { return s.from >= at; }) -
      damaged_.begin());
}

// The division rounds down: a frame handed out in part is still the current one.
std::uint64_t AudioDecoder::position() const {
  return seeked_to_ + handed_out_ / channels_;
}

DecodeError AudioDecoder::decode_error(std::string error) const {
  return DecodeError{DecodeError::Kind::Decode, file_, std::move(error)};
}

std::expected<AudioDecoder, DecodeError> open_audio_file(const std::filesystem::path& path) {
  const std::string file = path_display_name(path);
  // The file is looked at before the reader reads any of it, so that what is written to it while
  // it is opened counts as written after: the song's player then reads it again.
  kiv_shared::Fd watch(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const auto before = look_at(watch.get());
  auto opened = open_container(path, file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const TrackFormat& f = opened->format;
  const DecodeError unsupported{DecodeError::Kind::Unsupported, file, {}};
  // These checks must come before the decoder is made, since its constructor sizes a buffer by the
  // channel count.
  if (f.sample_rate < kMinRate || f.sample_rate > kMaxRate) return std::unexpected(unsupported);
  if (f.channels == 0 || f.channels > kMaxChannels) return std::unexpected(unsupported);
  // (Opened by its path twice: what the path named may have changed in between, when the watch is
  // of another file than the one read; the look of the path then tells.)
  const auto named = look_at(path);
  if (!before || !named || !named->same_file(*before)) watch.reset();
  AudioDecoder decoder(path, f, std::move(opened->reader), watch.release());
  // The look from before the reading is what the reader read, for all that is known.
  if (before && decoder.opened_as_) decoder.opened_as_ = before;
  return decoder;
}

std::expected<HeaderLook, DecodeError> look_at_audio_file(const std::filesystem::path& path) {
  const std::string file = path_display_name(path);
  auto look = look_at_container(path, file);
  if (!look) return std::unexpected(std::move(look.error()));
  const TrackFormat& f = look->format;
  const DecodeError unsupported{DecodeError::Kind::Unsupported, file, {}};
  if (f.sample_rate < kMinRate || f.sample_rate > kMaxRate) return std::unexpected(unsupported);
  if (f.channels == 0 || f.channels > kMaxChannels) return std::unexpected(unsupported);
  HeaderLook out;
  out.sample_rate = f.sample_rate;
  out.channels = f.channels;
  // An understated length takes the place of the frame count. A header stating 0 over 48000 frames
  // gives `states` 0, `plays` 48000 and `holds_more`, and is not cut; one stating 100000 over
  // 60000 is cut.
  out.states = look->understated ? look->understated : f.frames;
  out.plays = look->holds;
  out.holds_more = look->understated.has_value();
  out.cut = out.plays && out.states && *out.plays < *out.states;
  return out;
}

std::expected<void, DecodeError> probe_audio_file(const std::filesystem::path& path) {
  auto decoder = open_audio_file(path);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  return {};
}

std::optional<std::uint64_t> AudioDecoder::readable() const {
  return reader_->readable();
}

bool AudioDecoder::cut_short() const {
  return reader_->cut_short();
}

std::optional<std::uint64_t> AudioDecoder::understated() const {
  return reader_->understated();
}

std::optional<FrameSpan> AudioDecoder::take_damage_reached() {
  const std::uint64_t at = position();
  // A stretch starting at frame 1000 is told once the position is past 1000, not at it, as the
  // position is the next frame to hand out. One call tells at most one stretch, so a caller
  // repeats it until it gets none.
  if (next_damage_ >= damaged_.size() || damaged_[next_damage_].from >= at) return std::nullopt;
  return damaged_[next_damage_++];
}

std::expected<TrackCheck, DecodeError> check_audio_file(const std::filesystem::path& path) {
  auto decoder = open_audio_file(path);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  TrackCheck check;
  check.sample_rate = decoder->sample_rate();
  check.channels = decoder->channels();
  check.states = decoder->frames();
  if (const auto stated = decoder->understated()) {
    check.states = stated;
    check.holds_more = true;
  }
  // Captures by reference, so it has to be called after `plays` has its final value.
  auto cut = [&] { return decoder->cut_short() || (check.states && check.plays < *check.states); };
  if (const auto readable = decoder->readable()) {
    check.plays = *readable;
    check.damaged = decoder->damaged();
    check.cut = cut();
    return check;
  }
  const std::size_t ch = decoder->channels();
  std::vector<float> block(ch * kCheckBlockFrames);
  for (;;) {
    auto got = decode_next_block(*decoder, block);
    if (!got) {
      check.stopped = got.error().error;
      break;
    }
    check.plays += *got / ch;
    if (*got < block.size()) break;
  }
  check.damaged = decoder->damaged();
  // A file stopped by a decode error is not also called cut: `stopped` already says why it plays
  // short.
  check.cut = check.stopped.empty() && cut();
  return check;
}

std::expected<std::size_t, DecodeError> decode_next_block(AudioDecoder& d, std::span<float> out) {
  auto got = d.next_block(out);
  // Counted after the read and only on success; `learn_damage` depends on the count still being
  // that of the block's start while the read runs.
  if (got) d.handed_out_ += *got;
  return got;
}

std::expected<std::size_t, DecodeError> AudioDecoder::next_block(std::span<float> out) {
  AudioDecoder& d = *this;
  using Status = ContainerReader::Read::Status;
  const std::size_t n = out.size();
  const std::size_t ch = d.channels_;
  std::size_t written = 0;
  while (written < n) {
    if (d.read_index_ < d.pending_len_) {
      const std::size_t take = std::min(n - written, d.pending_len_ - d.read_index_);
      std::copy_n(d.pending_.begin() + static_cast<std::ptrdiff_t>(d.read_index_), take,
                  out.begin() + static_cast<std::ptrdiff_t>(written));
      d.read_index_ += take;
      written += take;
      if (written == n) return n;
    }
    // Checked after the pending samples are drained, so the rest of a split frame still goes out
    // once the reader has ended.
    if (d.ended_) return written;

    // Whole frames go straight into the caller's block; only a trailing part of a frame is decoded
    // into pending first.
    const std::size_t room = (n - written) / ch;
    ContainerReader::Read r;
    if (room > 0) {
      r = d.reader_->read(out.subspan(written, room * ch));
      written += r.frames * ch;
    } else {
      r = d.reader_->read(d.pending_);
      d.pending_len_ = r.frames * ch;
      d.read_index_ = 0;
    }
    // Done before the status is looked at, so that damage met by a read that also ended or failed
    // is kept.
    if (r.damage_found) learn_damage();
    switch (r.status) {
      case Status::More:
        if (r.frames == 0) d.ended_ = true;  // a reader that gives nothing has nothing more
        break;
      case Status::End:
        d.ended_ = true;
        break;
      // A container that can't be read further counts as the end: what was decoded is still handed
      // out, and the error goes to the log alone.
      case Status::ReaderError:
        kiv_shared::log::warn(kTarget, "stream ended early", {{"file", d.file_}, {"error", r.error}});
        d.ended_ = true;
        break;
      case Status::DecodeError:
        return std::unexpected(d.decode_error(std::move(r.error)));
    }
  }
  return written;
}

std::expected<void, DecodeError> skip_frames(AudioDecoder& decoder, std::uint64_t frames) {
  const std::size_t ch = decoder.channels();
  std::vector<float> scratch(ch * kSkipBlockFrames);
  while (frames > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min(frames, kSkipBlockFrames));
    auto got = decode_next_block(decoder, std::span<float>(scratch.data(), want * ch));
    if (!got) return std::unexpected(std::move(got.error()));
    // Running out of stream is not an error; a caller that needs to know how far it came asks the
    // decoder's position or `ended`.
    if (*got == 0) break;
    frames -= std::min<std::uint64_t>(frames, *got / ch);
  }
  return {};
}

std::expected<void, DecodeError> seek_decoder(AudioDecoder& d, std::uint64_t frame) {
  constexpr auto kMaxTimestamp = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The inner `min` stops the subtraction from wrapping: frame 5000 gives target 0, frame 50000
  // gives 38480. The upper bound keeps the target within the signed type in which the reader
  // reports where it landed.
  const std::uint64_t target = std::min(frame - std::min(frame, kSeekPreroll), kMaxTimestamp);
  auto reached = d.reader_->seek(target);
  if (!reached) return std::unexpected(d.decode_error(std::move(reached.error())));
  const std::uint64_t landed = *reached < 0 ? 0 : static_cast<std::uint64_t>(*reached);

  // What is buffered belongs to the old place and would otherwise be handed out first. This waits
  // until the seek has succeeded, so a failed one leaves these fields as they were.
  d.pending_len_ = 0;
  d.read_index_ = 0;
  d.ended_ = false;
  d.restart_at(landed);
  if (landed <= frame) {
    auto skipped = skip_frames(d, frame - landed);
    // The skip may have met damage of its own, which `learn_damage` queued. Stretches that ended
    // before the frame reached were never played and are dropped; one that still runs on there is
    // kept to be told.
    d.pass_damage_before(d.position());
    return skipped;
  }

  kiv_shared::log::warn(kTarget, "the reader landed past the frame asked for; opening the file again",
                        {{"file", d.file_}, {"frame", frame}, {"past", landed - frame}});
  auto fresh = open_audio_file(d.path_);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // Only the reader is taken from the fresh decoder. It starts at frame 0, hence `restart_at(0)`,
  // and everything before `frame` is decoded and dropped, so this way costs more the further into
  // the track the seek goes.
  d.reader_ = std::move(fresh->reader_);
  d.pending_len_ = 0;
  d.read_index_ = 0;
  d.ended_ = false;
  d.restart_at(0);
  auto skipped = skip_frames(d, frame);
  d.pass_damage_before(d.position());
  return skipped;
}

}  // namespace kiv_audio
