#include "audio/container.hpp"

#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "audio/flac.hpp"
#include "audio/mpeg.hpp"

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

// libsndfile reaches the file through its virtual I/O.
sf_count_t sf_length(void* self) {
  return static_cast<sf_count_t>(static_cast<FileStream*>(self)->size());
}
sf_count_t sf_seek_to(sf_count_t offset, int whence, void* self) {
  return static_cast<sf_count_t>(static_cast<FileStream*>(self)->seek(offset, whence));
}
sf_count_t sf_read_from(void* ptr, sf_count_t count, void* self) {
  if (count <= 0) return 0;
  return static_cast<sf_count_t>(static_cast<FileStream*>(self)->read(ptr, static_cast<std::size_t>(count)));
}
sf_count_t sf_write_none(const void*, sf_count_t, void*) {
  return 0;
}
sf_count_t sf_tell(void* self) {
  return static_cast<sf_count_t>(static_cast<FileStream*>(self)->tell());
}

class SndfileReader final : public ContainerReader {
 public:
  SndfileReader(std::unique_ptr<FileStream> stream, SNDFILE* sf, std::optional<std::uint64_t> frames,
                int channels, bool holds_what_it_states)
      : stream_(std::move(stream)),
        sf_(sf),
        frames_(frames),
        channels_(channels),
        holds_what_it_states_(holds_what_it_states) {}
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
        r.status = stream_->failed() ? Read::Status::ReaderError : Read::Status::DecodeError;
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

 private:
  std::unique_ptr<FileStream> stream_;  // outlives sf_: libsndfile reads through it until closed
  SNDFILE* sf_;
  std::optional<std::uint64_t> frames_;
  int channels_;
  bool holds_what_it_states_;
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

class VorbisReader final : public ContainerReader {
 public:
  VorbisReader(std::unique_ptr<FileStream> stream, std::unique_ptr<OggVorbis_File> vf,
               std::optional<std::uint64_t> frames, int channels)
      : stream_(std::move(stream)), vf_(std::move(vf)), frames_(frames), channels_(channels) {}
  ~VorbisReader() override { ov_clear(vf_.get()); }
  VorbisReader(const VorbisReader&) = delete;
  VorbisReader& operator=(const VorbisReader&) = delete;

  Read read(std::span<float> out) override {
    const auto ch = static_cast<std::size_t>(channels_);
    const std::size_t want = out.size() / ch;
    Read r;
    while (r.frames < want) {
      float** pcm = nullptr;
      int link = 0;
      const long got = ov_read_float(
          vf_.get(), &pcm, static_cast<int>(std::min<std::size_t>(want - r.frames, 1 << 16)), &link);
      if (got == OV_HOLE) continue;  // a gap in the pages; the stream goes on after it
      if (got == 0) {
        r.status = Read::Status::End;
        break;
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
      float* dst = out.data() + r.frames * ch;
      for (std::size_t c = 0; c < ch; ++c) {
        const float* src = pcm[c];
        for (long i = 0; i < got; ++i) dst[static_cast<std::size_t>(i) * ch + c] = src[i];
      }
      r.frames += static_cast<std::size_t>(got);
    }
    return r;
  }

  std::expected<std::int64_t, std::string> seek(std::uint64_t frame) override {
    std::uint64_t target = frame;
    if (frames_ && target > *frames_) target = *frames_;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<ogg_int64_t>::max());
    if (target > kMax) target = kMax;
    if (const int rc = ov_pcm_seek(vf_.get(), static_cast<ogg_int64_t>(target)); rc != 0)
      return std::unexpected(vorbis_error_text(rc));
    return static_cast<std::int64_t>(ov_pcm_tell(vf_.get()));
  }

 private:
  std::unique_ptr<FileStream> stream_;  // outlives vf_: libvorbisfile reads through it until cleared
  std::unique_ptr<OggVorbis_File> vf_;
  std::optional<std::uint64_t> frames_;
  int channels_;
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

std::expected<OpenedContainer, DecodeError> open_vorbis(std::unique_ptr<FileStream> stream,
                                                        const DecodeError& unsupported) {
  if (::fseeko(stream->file, 0, SEEK_SET) != 0) return std::unexpected(unsupported);
  auto vf = std::make_unique<OggVorbis_File>();
  const ov_callbacks callbacks{&vorbis_read, &vorbis_seek, nullptr, &vorbis_tell};
  if (ov_open_callbacks(stream.get(), vf.get(), nullptr, 0, callbacks) != 0)
    return std::unexpected(unsupported);
  const vorbis_info* info = ov_info(vf.get(), -1);
  if (!info || info->channels <= 0 || info->rate <= 0 ||
      info->channels > std::numeric_limits<std::uint16_t>::max() ||
      info->rate > std::numeric_limits<std::uint32_t>::max()) {
    ov_clear(vf.get());
    return std::unexpected(unsupported);
  }
  TrackFormat format;
  if (const ogg_int64_t total = ov_pcm_total(vf.get(), -1); total >= 0)
    format.frames = static_cast<std::uint64_t>(total);
  format.sample_rate = static_cast<std::uint32_t>(info->rate);
  format.channels = static_cast<std::uint16_t>(info->channels);
  const int channels = info->channels;
  auto reader = std::make_unique<VorbisReader>(std::move(stream), std::move(vf), format.frames, channels);
  return OpenedContainer{format, std::move(reader)};
}

}  // namespace

std::expected<OpenedContainer, DecodeError> open_container(const std::filesystem::path& path,
                                                           const std::string& file) {
  auto stream = std::make_unique<FileStream>();
  stream->file = std::fopen(path.c_str(), "rb");
  if (!stream->file)
    return std::unexpected(DecodeError{DecodeError::Kind::Open, file, system_error_text(errno)});
  stream->buffer = std::make_unique<char[]>(kReadBufferBytes);
  std::setvbuf(stream->file, stream->buffer.get(), _IOFBF, kReadBufferBytes);

  SF_VIRTUAL_IO io{&sf_length, &sf_seek_to, &sf_read_from, &sf_write_none, &sf_tell};
  SF_INFO info{};
  SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, stream.get());
  const DecodeError unsupported{DecodeError::Kind::Unsupported, file, {}};
  if (!sf) {
    // By content it is none of ours; by its name it may still be MPEG audio, which has no header
    // of its own to be known by (junk before its first frame hides it), and is then taken as
    // libsndfile takes it when it opens a path.
    if (named_as_mpeg(path)) return open_mpeg(std::move(stream), unsupported);
    return std::unexpected(unsupported);
  }
  if (!is_played_container(info.format) || info.channels <= 0 || info.samplerate <= 0) {
    sf_close(sf);
    return std::unexpected(unsupported);
  }
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG &&
      (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
    sf_close(sf);
    return open_vorbis(std::move(stream), unsupported);
  }
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
    sf_close(sf);
    return open_flac(std::move(stream), unsupported);
  }
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
    sf_close(sf);
    return open_mpeg(std::move(stream), unsupported);
  }

  TrackFormat format;
  // libsndfile says SF_COUNT_MAX when it cannot tell the length.
  if (info.frames >= 0 && info.frames != SF_COUNT_MAX)
    format.frames = static_cast<std::uint64_t>(info.frames);
  format.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  format.channels = info.channels > std::numeric_limits<std::uint16_t>::max()
                        ? std::uint16_t{0}
                        : static_cast<std::uint16_t>(info.channels);
  // PCM and ADPCM in WAV and AIFF: libsndfile states only the frames the file holds.
  const bool holds_what_it_states = (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG;
  auto reader = std::make_unique<SndfileReader>(std::move(stream), sf, format.frames, info.channels,
                                                holds_what_it_states);
  return OpenedContainer{format, std::move(reader)};
}

}  // namespace kiv_audio
