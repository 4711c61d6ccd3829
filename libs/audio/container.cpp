#include "audio/container.hpp"

#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "audio/flac.hpp"
#include "audio/mpeg.hpp"
#include "audio/stated_end.hpp"

namespace kiv_audio {

namespace {

std::string system_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// The containers of the five formats we play. libsndfile knows more (and, when probing by content
// fails, would take names such as ".au" or ".vox" as headerless audio, so any file so named would
// "open"); those are refused.
bool is_played_container(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_MPEG:
      return true;
    default:
      return false;
  }
}

// The file as libsndfile reads it: the file's own bytes, but for a size field of its header that
// states no audio where audio follows, read as stating that audio.
struct SndfileSource {
  std::unique_ptr<FileStream> stream;
  std::optional<SizeField> patch;

  std::size_t read(void* into, std::size_t bytes) {
    const long long at = stream->tell();
    const std::size_t got = stream->read(into, bytes);
    if (!patch || at < 0) return got;
    for (int i = 0; i < 4; ++i) {
      const long long in = patch->at + i - at;
      const int shift = patch->big_endian ? 8 * (3 - i) : 8 * i;
      if (in >= 0 && static_cast<std::uint64_t>(in) < got)
        static_cast<unsigned char*>(into)[in] = static_cast<unsigned char>(patch->value >> shift);
    }
    return got;
  }
};

// libsndfile reaches the file through its virtual I/O.
sf_count_t sf_length(void* self) {
  return static_cast<sf_count_t>(static_cast<SndfileSource*>(self)->stream->size());
}
sf_count_t sf_seek_to(sf_count_t offset, int whence, void* self) {
  return static_cast<sf_count_t>(static_cast<SndfileSource*>(self)->stream->seek(offset, whence));
}
sf_count_t sf_read_from(void* ptr, sf_count_t count, void* self) {
  if (count <= 0) return 0;
  return static_cast<sf_count_t>(
      static_cast<SndfileSource*>(self)->read(ptr, static_cast<std::size_t>(count)));
}
sf_count_t sf_write_none(const void*, sf_count_t, void*) {
  return 0;
}
sf_count_t sf_tell(void* self) {
  return static_cast<sf_count_t>(static_cast<SndfileSource*>(self)->stream->tell());
}

class SndfileReader final : public ContainerReader {
 public:
  SndfileReader(std::unique_ptr<SndfileSource> source, SNDFILE* sf, std::optional<std::uint64_t> frames,
                int channels, bool holds_what_it_states, std::optional<std::uint64_t> understated)
      : source_(std::move(source)),
        sf_(sf),
        frames_(frames),
        channels_(channels),
        holds_what_it_states_(holds_what_it_states),
        understated_(understated) {}
  ~SndfileReader() override { sf_close(sf_); }
  SndfileReader(const SndfileReader&) = delete;
  SndfileReader& operator=(const SndfileReader&) = delete;

  Read read(std::span<float> out) override {
    const auto want = static_cast<sf_count_t>(out.size() / static_cast<std::size_t>(channels_));
    if (want == 0) return {};
    const sf_count_t got = sf_readf_float(sf_, out.data(), want);
    Read r;
    r.frames = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (got < want) {
      // A short read is the end of the stream, also when the file itself could not be read further;
      // but when libsndfile says why it stopped early (a FLAC stream that lost sync, a damaged MPEG
      // frame), the track failed part-way through.
      if (sf_error(sf_) != SF_ERR_NO_ERROR) {
        r.status = source_->stream->failed() ? Read::Status::ReaderError : Read::Status::DecodeError;
        r.error = sf_strerror(sf_);
      } else {
        r.status = Read::Status::End;
      }
    }
    return r;
  }

  std::expected<std::int64_t, std::string> seek(std::uint64_t frame) override {
    // libsndfile refuses a seek past the end; the end itself is where such a seek lands.
    std::uint64_t target = frame;
    if (frames_ && target > *frames_) target = *frames_;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<sf_count_t>::max());
    if (target > kMax) target = kMax;
    const sf_count_t landed = sf_seek(sf_, static_cast<sf_count_t>(target), SEEK_SET);
    if (landed < 0) return std::unexpected(std::string(sf_strerror(sf_)));
    return static_cast<std::int64_t>(landed);
  }

  std::optional<std::uint64_t> readable() const override {
    return holds_what_it_states_ ? frames_ : std::nullopt;
  }
  std::optional<std::uint64_t> understated() const override { return understated_; }

 private:
  std::unique_ptr<SndfileSource> source_;  // outlives sf_: libsndfile reads through it until closed
  SNDFILE* sf_;
  std::optional<std::uint64_t> frames_;
  int channels_;
  bool holds_what_it_states_;
  std::optional<std::uint64_t> understated_;
};

bool named_as_mpeg(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".mp3" || ext == ".mp2" || ext == ".mp1";
}

std::string vorbis_error_text(long code) {
  switch (code) {
    case OV_EREAD:
      return "a read from the file failed";
    case OV_EFAULT:
      return "the Vorbis decoder failed";
    case OV_EIMPL:
      return "the stream uses a Vorbis feature that is not supported";
    case OV_EINVAL:
      return "the request was not valid for this stream";
    case OV_ENOTVORBIS:
      return "the stream is not Vorbis";
    case OV_EBADHEADER:
      return "a Vorbis header is damaged";
    case OV_EVERSION:
      return "the Vorbis version is not supported";
    case OV_EBADPACKET:
      return "a Vorbis packet is damaged";
    case OV_EBADLINK:
      return "the Ogg stream is damaged";
    case OV_ENOSEEK:
      return "the stream cannot seek";
    default:
      return "Vorbis error " + std::to_string(code);
  }
}

// Where a hole in the pages lost audio, vorbisfile goes on with the next page but counts on from the
// samples before the hole until a page's end states where the stream stands. The samples after a
// hole are held back until then, and placed where that says: the stretch the hole took plays as
// silence, and what follows it where it belongs.
class VorbisReader final : public ContainerReader {
 public:
  VorbisReader(std::unique_ptr<FileStream> stream, std::unique_ptr<OggVorbis_File> vf,
               std::optional<std::uint64_t> frames, int channels, std::uint32_t rate, std::uint64_t head,
               bool cut)
      : stream_(std::move(stream)),
        vf_(std::move(vf)),
        frames_(frames),
        channels_(channels),
        hold_limit_(std::uint64_t{kHoldSeconds} * rate),
        head_(head),
        cut_(cut),
        placed_(head == 0) {
    staged_.reserve(static_cast<std::size_t>(kChunkFrames) * static_cast<std::size_t>(channels_));
  }
  ~VorbisReader() override { ov_clear(vf_.get()); }
  VorbisReader(const VorbisReader&) = delete;
  VorbisReader& operator=(const VorbisReader&) = delete;

  Read read(std::span<float> out) override {
    const auto ch = static_cast<std::size_t>(channels_);
    const std::size_t want = out.size() / ch;
    Read r;
    while (r.frames < want) {
      // Nothing past the length the stream states: pages past their stated end are the damage's.
      if (frames_ && position_ >= *frames_) {
        r.status = Read::Status::End;
        break;
      }
      const std::uint64_t room =
          std::min<std::uint64_t>(want - r.frames, frames_ ? *frames_ - position_ : want);
      float* dst = out.data() + r.frames * ch;
      if (placed_ && position_ < staged_start_ + staged_read_) {  // what a hole took
        const auto n = static_cast<std::size_t>(std::min(room, staged_start_ + staged_read_ - position_));
        std::fill_n(dst, n * ch, 0.0f);
        position_ += n;
        r.frames += n;
        continue;
      }
      if (placed_ && staged_read_ < staged_frames()) {
        const std::uint64_t next = staged_start_ + staged_read_;
        // Samples already handed out (a page that overlaps what came before) are passed over.
        const std::uint64_t skip = std::min<std::uint64_t>(position_ - next, staged_frames() - staged_read_);
        staged_read_ += static_cast<std::size_t>(skip);
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(room, staged_frames() - staged_read_));
        std::copy_n(staged_.begin() + static_cast<std::ptrdiff_t>(staged_read_ * ch), n * ch, dst);
        staged_read_ += n;
        position_ += n;
        r.frames += n;
        continue;
      }
      if (placed_) {
        staged_.clear();
        staged_read_ = 0;
      }
      if (ended_) {
        r.status = Read::Status::End;
        break;
      }
      float** pcm = nullptr;
      int link = 0;
      const long got = ov_read_float(vf_.get(), &pcm, kChunkFrames, &link);
      if (got == OV_HOLE) {
        if (placed_) {
          // vorbisfile counts on from here until a page's end says otherwise.
          placed_ = false;
          staged_start_ = position_;
          zero_next_ = true;
          zeroed_ = 0;
        }
        continue;
      }
      if (got == 0) {
        ended_ = true;
        // No page after the hole said where it stands: what was held ends the track.
        if (!placed_) {
          const std::uint64_t held = staged_frames();
          place(frames_ && *frames_ >= position_ + held ? *frames_ - held : position_);
        }
        continue;
      }
      if (got < 0) {
        r.status = got == OV_EREAD ? Read::Status::ReaderError : Read::Status::DecodeError;
        r.error = vorbis_error_text(got);
        break;
      }
      const vorbis_info* info = ov_info(vf_.get(), link);
      if (!info || info->channels != channels_) {
        r.status = Read::Status::DecodeError;
        r.error = "the stream changes its channel count part-way through";
        break;
      }
      const ogg_int64_t tell = ov_pcm_tell(vf_.get());
      const std::uint64_t start = tell > got ? static_cast<std::uint64_t>(tell - got) : 0;
      if (placed_) {
        staged_start_ = start;
        if (start > position_) add_damage(FrameSpan{position_, start});
      } else if (start != staged_start_ + staged_frames()) {
        // A page's end has said where the stream stands: the held samples lie just before.
        place(start >= staged_frames() ? start - staged_frames() : 0);
      }
      append(pcm, static_cast<std::size_t>(got));
      if (!placed_ && staged_frames() > hold_limit_) place(position_);
    }
    r.damage_found = std::exchange(damage_found_, false);
    return r;
  }

  // Sent to the page before the frame (vorbisfile's own exact seek decodes on through a hole as if
  // nothing were lost); reading on from there passes a hole as reading through does.
  std::expected<std::int64_t, std::string> seek(std::uint64_t frame) override {
    staged_.clear();
    staged_read_ = 0;
    placed_ = true;
    quiet_ = false;
    zero_next_ = false;
    ended_ = false;
    if (frames_ && frame >= *frames_) {
      position_ = *frames_;
      ended_ = true;
      return static_cast<std::int64_t>(position_);
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<ogg_int64_t>::max());
    if (head_ > 0) {
      // vorbisfile seeks without the head and counts on from the page it found until a page's end;
      // what follows is held until then, as at the start.
      const int rc = ov_pcm_seek_page(
          vf_.get(), static_cast<ogg_int64_t>(std::min(frame - std::min(frame, head_), kMax)));
      const ogg_int64_t landed = ov_pcm_tell(vf_.get());
      if (rc != 0 || landed < 0) return std::unexpected(vorbis_error_text(rc != 0 ? rc : OV_EBADLINK));
      position_ = static_cast<std::uint64_t>(landed);
      staged_start_ = position_;
      placed_ = false;
      quiet_ = true;
      return landed;
    }
    int rc = 0;
    for (std::uint64_t step = 0;; step = step == 0 ? hold_limit_ / kHoldSeconds : step * 2) {
      const std::uint64_t target = std::min(frame - std::min(frame, step), kMax);
      rc = ov_pcm_seek_page(vf_.get(), static_cast<ogg_int64_t>(target));
      const ogg_int64_t landed = ov_pcm_tell(vf_.get());
      if (rc == 0 && landed >= 0 && static_cast<std::uint64_t>(landed) <= target) {
        position_ = static_cast<std::uint64_t>(landed);
        staged_start_ = position_;
        return landed;
      }
      if (target == 0) break;
    }
    return std::unexpected(vorbis_error_text(rc != 0 ? rc : OV_EBADLINK));
  }

  std::vector<FrameSpan> damaged() const override { return damaged_; }
  // The length vorbisfile gives is where the last whole page ends: a stream cut short states no
  // more than it holds.
  bool cut_short() const override { return cut_; }

 private:
  // Samples a page holds at most, decoded at a time: the first packet after a hole is always whole.
  static constexpr int kChunkFrames = 8192;
  // A hole followed by this much audio and no page end is taken to have lost nothing.
  static constexpr std::uint32_t kHoldSeconds = 4;

  std::uint64_t staged_frames() const { return staged_.size() / static_cast<std::size_t>(channels_); }

  void append(float** pcm, std::size_t frames) {
    const auto ch = static_cast<std::size_t>(channels_);
    const std::size_t at = staged_.size();
    staged_.resize(at + frames * ch);
    // The first packet after a hole overlaps with the one before the hole: noise.
    const bool silent = std::exchange(zero_next_, false);
    if (silent) zeroed_ = frames;
    for (std::size_t c = 0; c < ch; ++c)
      for (std::size_t i = 0; i < frames; ++i) staged_[at + i * ch + c] = silent ? 0.0f : pcm[c][i];
  }

  // The held samples start at `start`: what lies between the last handed out and them, and the
  // noise right after the hole, play as silence.
  void place(std::uint64_t start) {
    if (start + zeroed_ > position_ && !std::exchange(quiet_, false))
      add_damage(FrameSpan{position_, start + zeroed_});
    staged_start_ = start;  // what of them was handed out already, reading passes over
    staged_read_ = 0;
    placed_ = true;
    zeroed_ = 0;
  }

  void add_damage(const FrameSpan& span) {
    if (merge_damage(damaged_, span)) damage_found_ = true;
  }

  std::unique_ptr<FileStream> stream_;  // outlives vf_: libvorbisfile reads through it until cleared
  std::unique_ptr<OggVorbis_File> vf_;
  std::optional<std::uint64_t> frames_;
  int channels_;
  std::uint64_t hold_limit_;
  // Samples decoded and not handed out yet, interleaved; `staged_start_` is the track's frame of the
  // first when `placed_`, else they are held after a hole. Sized once for a packet; grows only
  // while samples are held.
  // The audio the stream lacks at its head: its first pages were lost, and vorbisfile counts from
  // the first it found until a page's end says where the stream stands.
  std::uint64_t head_ = 0;
  bool cut_ = false;
  std::vector<float> staged_;
  std::size_t staged_read_ = 0;
  std::uint64_t staged_start_ = 0;
  bool placed_ = true;
  bool quiet_ = false;  // held since a seek: what lies before them was not read, not lost
  bool zero_next_ = false;
  std::uint64_t zeroed_ = 0;  // the held samples that start them as silence
  std::uint64_t position_ = 0;
  bool ended_ = false;
  std::vector<FrameSpan> damaged_;
  bool damage_found_ = false;
};

std::size_t vorbis_read(void* ptr, std::size_t size, std::size_t count, void* self) {
  return std::fread(ptr, size, count, static_cast<FileStream*>(self)->file);
}
int vorbis_seek(void* self, ogg_int64_t offset, int whence) {
  return static_cast<FileStream*>(self)->seek(offset, whence) < 0 ? -1 : 0;
}
long vorbis_tell(void* self) {
  return static_cast<long>(static_cast<FileStream*>(self)->tell());
}

// The stream starts as an Ogg stream does, and a Vorbis header lies within its first pages, where
// libsndfile's probe would find it.
bool opens_as_ogg_vorbis(FileStream& stream) {
  constexpr std::string_view kOgg = "OggS", kVorbis = "\x01vorbis";
  std::string head(kReadBufferBytes, '\0');
  head.resize(stream.read(head.data(), head.size()));
  return head.starts_with(kOgg) && head.find(kVorbis) != std::string::npos;
}

// Opens the Ogg Vorbis stream of `stream` and takes the stream; vorbisfile's error when it cannot.
std::expected<OpenedContainer, long> open_vorbis(std::unique_ptr<FileStream>& stream) {
  const bool cut = ogg_cut_short(*stream);
  if (::fseeko(stream->file, 0, SEEK_SET) != 0) return std::unexpected(OV_EREAD);
  auto vf = std::make_unique<OggVorbis_File>();
  const ov_callbacks callbacks{&vorbis_read, &vorbis_seek, nullptr, &vorbis_tell};
  if (const int rc = ov_open_callbacks(stream.get(), vf.get(), nullptr, 0, callbacks); rc != 0)
    return std::unexpected(rc);
  const vorbis_info* info = ov_info(vf.get(), -1);
  if (!info || info->channels <= 0 || info->rate <= 0 ||
      info->channels > std::numeric_limits<std::uint16_t>::max() ||
      info->rate > std::numeric_limits<std::uint32_t>::max()) {
    ov_clear(vf.get());
    return std::unexpected(OV_EBADHEADER);
  }
  TrackFormat format;
  // A stream whose first audio pages were lost starts later than it should; vorbisfile leaves that
  // head out of its length but places what follows by where the pages say.
  std::uint64_t head = 0;
  if (ov_seekable(vf.get()) && ov_streams(vf.get()) == 1 && vf->pcmlengths && vf->pcmlengths[0] > 0)
    head = static_cast<std::uint64_t>(vf->pcmlengths[0]);
  // A stream that states no audio at all has lost what states its length.
  if (const ogg_int64_t total = ov_pcm_total(vf.get(), -1); total > 0)
    format.frames = head + static_cast<std::uint64_t>(total);
  format.sample_rate = static_cast<std::uint32_t>(info->rate);
  format.channels = static_cast<std::uint16_t>(info->channels);
  const int channels = info->channels;
  auto reader = std::make_unique<VorbisReader>(std::move(stream), std::move(vf), format.frames, channels,
                                               format.sample_rate, head, cut);
  return OpenedContainer{format, std::move(reader)};
}

}  // namespace

bool merge_damage(std::vector<FrameSpan>& spans, const FrameSpan& span) {
  const auto at =
      std::find_if(spans.begin(), spans.end(), [&](const FrameSpan& s) { return s.to >= span.from; });
  if (at != spans.end() && at->from <= span.to) {
    const FrameSpan merged{std::min(at->from, span.from), std::max(at->to, span.to)};
    if (merged == *at) return false;
    *at = merged;
    return true;
  }
  spans.insert(at, span);
  return true;
}

namespace {

// Opens `path` as `open_container` does; an MPEG stream's frames are walked only when `walk_mpeg`
// says so (without, it answers its format as its first frame and its encoder's header state it,
// and no reader).
std::expected<OpenedContainer, DecodeError> open_file(const std::filesystem::path& path,
                                                      const std::string& file, bool walk_mpeg) {
  auto stream = std::make_unique<FileStream>();
  stream->file = std::fopen(path.c_str(), "rb");
  if (!stream->file)
    return std::unexpected(DecodeError{DecodeError::Kind::Open, file, system_error_text(errno)});
  stream->buffer = std::make_unique<char[]>(kReadBufferBytes);
  std::setvbuf(stream->file, stream->buffer.get(), _IOFBF, kReadBufferBytes);

  const DecodeError unsupported{DecodeError::Kind::Unsupported, file, {}};
  // An Ogg stream with a Vorbis header near its start goes to vorbisfile alone: libsndfile's probe
  // keeps what it made of a Vorbis header it then refuses (a leak with every damaged header). Other
  // Ogg streams (Opus, FLAC in Ogg) are left to the probe.
  if (opens_as_ogg_vorbis(*stream)) {
    auto vorbis = open_vorbis(stream);
    if (!vorbis) return std::unexpected(unsupported);
    return std::move(*vorbis);
  }
  if (stream->seek(0, SEEK_SET) != 0) return std::unexpected(unsupported);

  // A WAV or AIFF header that states no audio where audio follows is read as stating what follows:
  // libsndfile would read none of it.
  const std::optional<PcmHeader> header = read_pcm_header(*stream);
  auto source = std::make_unique<SndfileSource>(SndfileSource{std::move(stream), std::nullopt});
  if (header) source->patch = header->unstated_audio;

  SF_VIRTUAL_IO io{&sf_length, &sf_seek_to, &sf_read_from, &sf_write_none, &sf_tell};
  SF_INFO info{};
  SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, source.get());
  if (!sf) {
    // By content it is none of ours; by its name it may still be MPEG audio, which has no header
    // of its own to be known by (junk before its first frame hides it), and is then taken as
    // libsndfile takes it when it opens a path.
    if (named_as_mpeg(path)) return open_mpeg(std::move(source->stream), unsupported);
    return std::unexpected(unsupported);
  }
  if (!is_played_container(info.format) || info.channels <= 0 || info.samplerate <= 0) {
    sf_close(sf);
    return std::unexpected(unsupported);
  }
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG &&
      (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
    // Vorbis that vorbisfile did not find.
    sf_close(sf);
    return std::unexpected(unsupported);
  }
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
    sf_close(sf);
    return open_flac(std::move(source->stream), unsupported);
  }

  TrackFormat format;
  // libsndfile says SF_COUNT_MAX when it cannot tell the length.
  if (info.frames >= 0 && info.frames != SF_COUNT_MAX)
    format.frames = static_cast<std::uint64_t>(info.frames);
  format.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  format.channels = info.channels > std::numeric_limits<std::uint16_t>::max()
                        ? std::uint16_t{0}
                        : static_cast<std::uint16_t>(info.channels);
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
    sf_close(sf);
    // libsndfile reads the length an encoder's header states (the frames it counts, without its
    // delay and padding), else guesses it from the file's size.
    if (!walk_mpeg) return OpenedContainer{format, nullptr};
    return open_mpeg(std::move(source->stream), unsupported);
  }

  // PCM and ADPCM in WAV and AIFF: libsndfile gives only the frames the file holds, and reads them
  // all. A file cut short still states the whole song in its header: that is the length it states.
  // One that states less holds more, all of which plays (its header was never finished).
  const bool holds_what_it_states = (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG;
  const std::optional<std::uint64_t> held = format.frames;
  std::optional<std::uint64_t> understated;
  if (holds_what_it_states && held && header && header->frames) {
    if (*header->frames > *held) format.frames = header->frames;
    if (*header->frames < *held && (*header->frames == 0 || header->uncompressed))
      understated = header->frames;
  }
  auto reader = std::make_unique<SndfileReader>(std::move(source), sf, held, info.channels,
                                                holds_what_it_states, understated);
  return OpenedContainer{format, std::move(reader)};
}

}  // namespace

std::expected<OpenedContainer, DecodeError> open_container(const std::filesystem::path& path,
                                                           const std::string& file) {
  return open_file(path, file, true);
}

std::expected<ContainerLook, DecodeError> look_at_container(const std::filesystem::path& path,
                                                            const std::string& file) {
  auto opened = open_file(path, file, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ContainerLook look;
  look.format = opened->format;
  if (opened->reader) {
    look.holds = opened->reader->frames_at_end();
    look.understated = opened->reader->understated();
  }
  return look;
}

}  // namespace kiv_audio
