#include "audio/mpeg.hpp"

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include "audio/tags.hpp"

namespace kiv_audio {

namespace {

// libmpg123's synthesis puts this many samples before the first sample of the stream; the delay a
// LAME header states does not count them.
constexpr std::uint64_t kDecoderDelay = 529;

// Around what damage took, frames decode to noise: frames whose header came through but not their
// side information (told by it not holding together), frames whose side information came through
// but not their audio (told by nothing: damage runs for a stretch of bytes, so the frames within
// `kNear` bytes of what was lost are taken for damaged), frames whose bit reservoir reaches back
// into what was lost, and the frame after the last (its first granule overlaps with theirs). All
// play as silence, and stretches this close together as one.
constexpr long long kNear = 2048;
constexpr std::uint64_t kSilentBefore = 1;
constexpr std::uint64_t kSilentAfter = 1;
constexpr std::uint64_t kOneStretchWithin = 8;

// The first frame must lie within this many bytes of where the stream starts (after its ID3v2 tag):
// further on, what looks like a frame in a file that is not MPEG audio is chance. Past the first
// frame, libmpg123 looks as far as it takes to find the stream again.
constexpr long kFirstFrameWithin = 65536;

// The file as libmpg123 reads it, with what lies between two frames and holds no audio left out
// (tags, which files made by joining tagged files carry, and junk where the frames' count, or the
// frames around it, show that nothing was lost there), so that the decoder runs on from one frame
// into the next as if they had never been apart. libmpg123 passes over such bytes itself, but starts its synthesis afresh after
// them (and after junk, without its bit reservoir): the first milliseconds after a tag would come
// out near silent. Every offset here is one of the file as read so.
class StreamView {
 public:
  explicit StreamView(std::unique_ptr<FileStream> file) : file_(std::move(file)) {}

  // Leaves out the file's bytes in each of `ranges` (offsets in the file itself, in order, apart).
  void leave_out(std::vector<std::pair<long long, long long>> ranges) {
    left_out_ = std::move(ranges);
    at_ = 0;
  }

  std::size_t read(void* into, std::size_t bytes) {
    auto* to = static_cast<unsigned char*>(into);
    std::size_t got = 0;
    while (got < bytes) {
      auto [in_file, next_left_out] = place_of(at_);
      const auto run = static_cast<std::size_t>(std::min<long long>(
          static_cast<long long>(bytes - got),
          next_left_out ? *next_left_out - in_file : std::numeric_limits<long long>::max()));
      if (file_->tell() != in_file && file_->seek(in_file, SEEK_SET) != in_file) break;
      const std::size_t n = file_->read(to + got, run);
      got += n;
      at_ += static_cast<long long>(n);
      if (n < run) break;
    }
    return got;
  }
  // The new position, or -1.
  long long seek(long long offset, int whence) {
    const long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? at_ : size();
    if (base < 0 || base + offset < 0) return -1;
    at_ = base + offset;
    return at_;
  }
  long long tell() const { return at_; }
  long long size() const {
    const long long in_file = file_->size();
    if (in_file < 0) return in_file;
    long long size = in_file;
    for (const auto& [from, to] : left_out_) size -= std::min(to, std::max(in_file, from)) - from;
    return size;
  }
  bool failed() const { return file_->failed(); }

 private:
  // Where `at` lies in the file, and where the next stretch left out begins after it.
  std::pair<long long, std::optional<long long>> place_of(long long at) const {
    long long in_file = at;
    for (const auto& [from, to] : left_out_) {
      if (in_file < from) return {in_file, from};
      in_file += to - from;
    }
    return {in_file, std::nullopt};
  }

  std::unique_ptr<FileStream> file_;
  std::vector<std::pair<long long, long long>> left_out_;
  long long at_ = 0;
};

mpg123_ssize_t read_stream(void* self, void* into, size_t bytes) {
  auto* stream = static_cast<StreamView*>(self);
  const std::size_t got = stream->read(into, bytes);
  if (got == 0 && stream->failed()) return -1;
  return static_cast<mpg123_ssize_t>(got);
}

off_t seek_stream(void* self, off_t offset, int whence) {
  return static_cast<off_t>(static_cast<StreamView*>(self)->seek(offset, whence));
}

struct HandleDeleter {
  void operator()(mpg123_handle* h) const { mpg123_delete(h); }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

// Frames that follow one another in the file with nothing lost between them: libmpg123's number of
// the first, and the first's place among the frames the stream was made of.
struct Run {
  std::int64_t num = 0;
  std::uint64_t real = 0;
  std::uint64_t count = 0;
  std::uint64_t unsure = 0;  // its first frames, whose bit reservoir reaches back into lost bytes
};

// A stretch of the decoded stream that is the track's: from `from` up to `to`, in samples of the
// decoded stream, starting at the track's frame `track_from`. A file made by one encode has one; a
// file that joins encodes has one for each, the padding, header and delay between them left out.
struct Stretch {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t track_from = 0;
};

// The stream as the walk through its frames found it.
struct Layout {
  std::vector<Run> runs;                // in file order
  std::vector<long long> positions;     // where each frame of the runs lies in the file, in order
  std::vector<std::size_t> run_starts;  // where in `positions` each run begins
  std::vector<FrameSpan> silent;        // in samples of the decoded stream, in order
  std::uint64_t spf = 1152;             // samples per frame
  std::vector<Stretch> stretches;       // in order, never none
  std::uint64_t stated = 0;             // the track's length in frames, as the file states it
  std::uint64_t readable = 0;           // the frames its frames hold, silence for what was lost included
  bool cut = false;                     // the file ends part-way through a frame, and states no length
};

// Spreads `total` whole frames over the gaps in proportion to their weights.
std::vector<std::uint64_t> share_out(const std::vector<long double>& weights, std::uint64_t total) {
  std::vector<std::uint64_t> shares(weights.size(), 0);
  long double all = 0;
  for (long double w : weights) all += w;
  if (weights.empty()) return shares;
  std::vector<std::pair<long double, std::size_t>> remainders;
  std::uint64_t given = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const long double exact =
        all > 0 ? static_cast<long double>(total) * weights[i] / all
                : static_cast<long double>(total) / static_cast<long double>(weights.size());
    shares[i] = static_cast<std::uint64_t>(exact);
    given += shares[i];
    remainders.emplace_back(exact - static_cast<long double>(shares[i]), i);
  }
  std::sort(remainders.begin(), remainders.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; given < total; i = (i + 1) % remainders.size(), ++given)
    ++shares[remainders[i].second];
  return shares;
}

class MpegReader final : public ContainerReader {
 public:
  MpegReader(std::unique_ptr<StreamView> stream, Handle handle, Layout layout, std::uint16_t channels,
             std::vector<FrameSpan> damaged)
      : stream_(std::move(stream)),
        handle_(std::move(handle)),
        layout_(std::move(layout)),
        channels_(channels),
        damaged_(std::move(damaged)),
        frame_(layout_.spf * channels_, 0.0f),
        position_(layout_.stretches.front().from) {}
  ~MpegReader() override { handle_.reset(); }  // before the stream it reads from
  MpegReader(const MpegReader&) = delete;
  MpegReader& operator=(const MpegReader&) = delete;

  Read read(std::span<float> out) override {
    const std::size_t ch = channels_;
    const std::size_t want = out.size() / ch;
    Read r;
    while (r.frames < want) {
      const Stretch& stretch = layout_.stretches[stretch_];
      if (position_ >= stretch.to) {
        if (stretch_ + 1 == layout_.stretches.size()) {
          r.status = Read::Status::End;
          break;
        }
        // Where two encodes were joined, the track goes on with the next one's audio.
        ++stretch_;
        position_ = std::max(position_, layout_.stretches[stretch_].from);
        continue;
      }
      std::uint64_t room = std::min<std::uint64_t>(want - r.frames, stretch.to - position_);
      // Where damage was, silence, whatever the decoder makes of it.
      const auto silent = std::find_if(layout_.silent.begin(), layout_.silent.end(),
                                       [&](const FrameSpan& s) { return s.to > position_; });
      if (silent != layout_.silent.end()) {
        if (silent->from <= position_) {
          const auto n = static_cast<std::size_t>(std::min(room, silent->to - position_));
          std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(r.frames * ch), n * ch, 0.0f);
          position_ += n;
          r.frames += n;
          continue;
        }
        room = std::min(room, silent->from - position_);
      }
      if (decoded_ > 0 && position_ >= frame_start_ && position_ < frame_start_ + decoded_) {
        const auto n = static_cast<std::size_t>(std::min(room, frame_start_ + decoded_ - position_));
        const auto from = static_cast<std::size_t>(position_ - frame_start_) * ch;
        std::copy_n(frame_.begin() + static_cast<std::ptrdiff_t>(from), n * ch,
                    out.begin() + static_cast<std::ptrdiff_t>(r.frames * ch));
        position_ += n;
        r.frames += n;
        continue;
      }
      if (!next_start_ && !stream_ended_) {
        if (auto fetched = fetch(); !fetched) {
          r.status = stream_->failed() ? Read::Status::ReaderError : Read::Status::DecodeError;
          r.error = std::move(fetched.error());
          break;
        }
      }
      if (!next_start_) {
        r.status = Read::Status::End;
        break;
      }
      if (*next_start_ > position_) {
        // Frames lost to damage lie in a silent stretch; this is only for a stream that is not
        // what its walk found.
        const auto n = static_cast<std::size_t>(std::min(room, *next_start_ - position_));
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(r.frames * ch), n * ch, 0.0f);
        position_ += n;
        r.frames += n;
        continue;
      }
      // Frames before the position are decoded too: the decoder's state runs on from them.
      if (auto decoded = decode(); !decoded) {
        r.status = stream_->failed() ? Read::Status::ReaderError : Read::Status::DecodeError;
        r.error = std::move(decoded.error());
        break;
      }
    }
    return r;
  }

  std::expected<std::int64_t, std::string> seek(std::uint64_t frame) override {
    decoded_ = 0;
    next_start_.reset();
    stream_ended_ = false;
    const auto& stretches = layout_.stretches;
    const auto in = std::find_if(stretches.begin(), stretches.end(), [&](const Stretch& p) {
      return frame >= p.track_from && frame - p.track_from < p.to - p.from;
    });
    if (in == stretches.end()) {
      stretch_ = stretches.size() - 1;
      position_ = stretches.back().to;
      return static_cast<std::int64_t>(layout_.readable);
    }
    stretch_ = static_cast<std::size_t>(in - stretches.begin());
    position_ = in->from + (frame - in->track_from);
    const auto landed = static_cast<std::int64_t>(frame);
    // The frame that holds the position, or the first after the damage it lies in.
    const std::uint64_t real = position_ / layout_.spf;
    const auto run = std::find_if(layout_.runs.begin(), layout_.runs.end(),
                                  [&](const Run& r) { return r.real + r.count > real; });
    if (run == layout_.runs.end()) {
      stream_ended_ = true;
      return landed;
    }
    const std::int64_t num = run->num + static_cast<std::int64_t>(run->real <= real ? real - run->real : 0);
    // libmpg123 goes by its own count of frames, which past damage may differ from the count it
    // made before: it may land a few frames away. Landing later would leave a hole, so it is sent
    // further back until it lands at or before the frame (at worst, to the start).
    for (std::int64_t back : {0, 16, 128, 1024, -1}) {
      const std::int64_t to = back < 0 ? layout_.runs.front().num : std::max<std::int64_t>(num - back, 0);
      if (auto sent = seek_frame(to); !sent) return std::unexpected(std::move(sent.error()));
      if (!next_start_ || *next_start_ <= position_) break;
    }
    return landed;
  }

  std::vector<FrameSpan> damaged() const override { return damaged_; }
  std::optional<std::uint64_t> readable() const override { return layout_.readable; }
  bool cut_short() const override { return layout_.cut; }

 private:
  // Sends libmpg123 to its frame `to` and learns where that starts. Sent to the stream's first
  // frame, libmpg123 holds it read already, as when it opened the stream: moving on would pass over
  // it, and the next frames would decode without what it leaves them (the song's first frames near
  // silent, then wrong).
  std::expected<void, std::string> seek_frame(std::int64_t to) {
    if (mpg123_seek_frame(handle_.get(), static_cast<off_t>(to), SEEK_SET) < 0)
      return std::unexpected(std::string(mpg123_strerror(handle_.get())));
    next_start_.reset();
    stream_ended_ = false;
    if (to == layout_.runs.front().num) {
      next_start_ = start_of_frame_at(layout_.positions.front());
      return {};
    }
    return fetch();
  }

  // Moves to the next frame of the track's own, and learns where in the track it starts; frames
  // that damage made (another rate, another layer) are passed over.
  std::expected<void, std::string> fetch() {
    for (;;) {
      const int rc = mpg123_framebyframe_next(handle_.get());
      if (rc == MPG123_DONE) {
        stream_ended_ = true;
        return {};
      }
      if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT)
        return std::unexpected(std::string(mpg123_strerror(handle_.get())));
      const auto start = start_of_frame_at(static_cast<long long>(mpg123_framepos(handle_.get())));
      if (!start) continue;
      next_start_ = *start;
      return {};
    }
  }

  // Frames are known by where they lie: past damage, libmpg123 may count the frames it finds
  // differently each time it passes, never place them elsewhere.
  std::optional<std::uint64_t> start_of_frame_at(long long pos) const {
    const auto& at = layout_.positions;
    const auto found = std::lower_bound(at.begin(), at.end(), pos);
    if (found == at.end() || *found != pos) return std::nullopt;
    const auto k = static_cast<std::size_t>(found - at.begin());
    const auto run = std::upper_bound(layout_.run_starts.begin(), layout_.run_starts.end(), k) - 1;
    const Run& r = layout_.runs[static_cast<std::size_t>(run - layout_.run_starts.begin())];
    return (r.real + (k - *run)) * layout_.spf;
  }

  std::expected<void, std::string> decode() {
    off_t num = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    if (mpg123_framebyframe_decode(handle_.get(), &num, &audio, &bytes) != MPG123_OK)
      return std::unexpected(std::string(mpg123_strerror(handle_.get())));
    // A frame always spans its samples, also when the decoder made fewer of them.
    const std::size_t samples = std::min(frame_.size(), audio ? bytes / sizeof(float) : 0);
    if (samples > 0) std::memcpy(frame_.data(), audio, samples * sizeof(float));
    std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(samples), frame_.end(), 0.0f);
    frame_start_ = *next_start_;
    decoded_ = layout_.spf;
    next_start_.reset();
    return {};
  }

  std::unique_ptr<StreamView> stream_;
  Handle handle_;
  Layout layout_;
  std::uint16_t channels_;
  std::vector<FrameSpan> damaged_;
  std::vector<float> frame_;  // the last decoded frame, interleaved
  std::uint64_t frame_start_ = 0;
  std::uint64_t decoded_ = 0;                // frames of it in frame_, 0 when it holds none
  std::optional<std::uint64_t> next_start_;  // where the frame libmpg123 stands at starts, not decoded yet
  bool stream_ended_ = false;
  // In samples of the decoded stream, the next to hand out, in the stretch `stretch_`.
  std::uint64_t position_;
  std::size_t stretch_ = 0;
};

// Where a Layer III frame's audio data lies, as its side information says: it begins `begin` bytes
// before the frame's own main-data area (in the bit reservoir of the frames before) and runs for
// `bytes`; the area holds `area` bytes.
struct MainData {
  std::uint32_t begin = 0;
  std::uint32_t bytes = 0;
  std::uint32_t area = 0;
};

class Bits {
 public:
  explicit Bits(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::uint32_t take(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++at_) {
      const std::size_t byte = at_ / 8;
      const unsigned bit = byte < bytes_.size() ? (bytes_[byte] >> (7 - at_ % 8)) & 1u : 0u;
      v = v << 1 | bit;
    }
    return v;
  }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t at_ = 0;
};

// The side information of a Layer III frame, when it holds together: damage that leaves a frame's
// header whole still garbles what follows, which then asks for more than the frame can hold.
std::optional<MainData> layer3_main_data(unsigned long header, std::span<const unsigned char> body) {
  const bool mpeg1 = ((header >> 19) & 3u) == 3u;
  const bool mono = ((header >> 6) & 3u) == 3u;
  const std::size_t crc = ((header >> 16) & 1u) == 0u ? 2 : 0;
  const unsigned channels = mono ? 1 : 2, granules = mpeg1 ? 2 : 1;
  const std::size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  if (body.size() < crc + side) return std::nullopt;
  Bits bits(body.subspan(crc, side));
  MainData d;
  d.begin = bits.take(mpeg1 ? 9 : 8);
  bits.take(mpeg1 ? (mono ? 5 : 3) : (mono ? 1 : 2));  // private bits
  if (mpeg1) bits.take(4 * channels);                  // scale factor selection
  std::uint32_t part23 = 0;
  for (unsigned g = 0; g < granules; ++g) {
    for (unsigned c = 0; c < channels; ++c) {
      part23 += bits.take(12);
      if (bits.take(9) > 288) return std::nullopt;  // more values than a granule has
      bits.take(8);                                 // global gain
      bits.take(mpeg1 ? 4 : 9);                     // scale factor compression
      if (bits.take(1)) {
        if (bits.take(2) == 0) return std::nullopt;  // a switched window of the normal kind
        bits.take(1 + 2 * 5 + 3 * 3);
      } else {
        bits.take(3 * 5 + 4 + 3);
      }
      bits.take(mpeg1 ? 3 : 2);
    }
  }
  d.bytes = (part23 + 7) / 8;
  d.area = static_cast<std::uint32_t>(body.size() - crc - side);
  if (d.bytes > d.begin + d.area) return std::nullopt;  // runs past the frame's own end
  return d;
}

// What the Xing or Info frame in front of an encode's frames states of them: how many there are, the
// bytes they take (that frame's own included), and, in a LAME extension, the encoder's delay and
// padding. A file made by joining encodes carries one in front of each.
struct EncodeHeader {
  std::optional<std::uint64_t> frames;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> delay;
  std::optional<std::uint64_t> padding;
};

std::uint32_t be32(std::span<const unsigned char> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         std::uint32_t{b[at + 3]};
}

// Such a header, when the Layer III frame whose body is `body` is one: its side information is all
// zero (it holds no audio) and "Xing" or "Info" follows it.
std::optional<EncodeHeader> encode_header(unsigned long header, std::span<const unsigned char> body) {
  const bool mpeg1 = ((header >> 19) & 3u) == 3u;
  const bool mono = ((header >> 6) & 3u) == 3u;
  const std::size_t crc = ((header >> 16) & 1u) == 0u ? 2 : 0;
  const std::size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  std::size_t at = crc + side;
  if (body.size() < at + 8) return std::nullopt;
  if (std::any_of(body.begin() + static_cast<std::ptrdiff_t>(crc),
                  body.begin() + static_cast<std::ptrdiff_t>(at), [](unsigned char b) { return b != 0; }))
    return std::nullopt;
  const auto word = body.subspan(at, 4);
  if (!std::equal(word.begin(), word.end(), "Xing") && !std::equal(word.begin(), word.end(), "Info"))
    return std::nullopt;
  const std::uint32_t flags = be32(body, at + 4);
  at += 8;
  EncodeHeader h;
  auto field = [&](std::uint32_t flag, std::size_t bytes) -> std::optional<std::uint64_t> {
    if (!(flags & flag)) return std::nullopt;
    if (body.size() < at + bytes) {
      at = body.size();
      return std::nullopt;
    }
    const std::uint64_t v = bytes == 4 ? be32(body, at) : 0;
    at += bytes;
    return v;
  };
  h.frames = field(1u, 4);
  h.bytes = field(2u, 4);
  field(4u, 100);  // the seek table
  field(8u, 4);    // the quality
  // The LAME extension: the encoder's name, then 12 bits of delay and 12 of padding 21 bytes on.
  if (body.size() >= at + 24 &&
      std::all_of(body.begin() + static_cast<std::ptrdiff_t>(at),
                  body.begin() + static_cast<std::ptrdiff_t>(at + 4),
                  [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) {
    const auto b = body.subspan(at + 21, 3);
    h.delay = std::uint64_t{b[0]} << 4 | b[1] >> 4;
    h.padding = std::uint64_t{b[1] & 0x0Fu} << 8 | b[2];
  }
  return h;
}

struct FrameSeen {
  std::int64_t num = 0;
  unsigned long header = 0;
  long long pos = 0;
  long long size = 0;
  long rate = 0;
  int layer = 0;
  int mode_channels = 0;
  bool garbled = false;                // Layer III whose side information does not hold together
  std::optional<MainData> main;        // Layer III whose side information holds together
  std::optional<EncodeHeader> encode;  // the header of a joined encode's frames, holding no audio
};

FrameSeen frame_seen(mpg123_handle* h) {
  mpg123_frameinfo2 info{};
  mpg123_info2(h, &info);
  FrameSeen f;
  f.num = static_cast<std::int64_t>(mpg123_tellframe(h));
  f.pos = static_cast<long long>(mpg123_framepos(h));
  f.size = info.framesize;
  f.rate = info.rate;
  f.layer = info.layer;
  f.mode_channels = info.mode == MPG123_M_MONO ? 1 : 2;
  unsigned char* body = nullptr;
  size_t bytes = 0;
  if (mpg123_framedata(h, &f.header, &body, &bytes) == MPG123_OK && body && info.layer == 3) {
    f.main = layer3_main_data(f.header, std::span<const unsigned char>(body, bytes));
    f.garbled = !f.main;
    f.encode = encode_header(f.header, std::span<const unsigned char>(body, bytes));
  }
  return f;
}

// `bytes` bytes of the file from `from`, read without moving the place libmpg123 reads on from.
std::optional<std::vector<unsigned char>> bytes_at(StreamView& stream, long long from, std::size_t bytes) {
  std::vector<unsigned char> out(bytes);
  const long long was = stream.tell();
  const bool read = stream.seek(from, SEEK_SET) == from && stream.read(out.data(), out.size()) == out.size();
  if (stream.seek(was, SEEK_SET) != was || !read) return std::nullopt;
  return out;
}

// Whether what lies between two frames, from `from` up to `to`, is tags only: bytes that held no
// audio, so that nothing was lost there. Tags hold pictures, but none this large.
bool tags_between(StreamView& stream, long long from, long long to) {
  constexpr long long kLargestTag = 64LL << 20;
  if (to <= from || to - from > kLargestTag) return false;
  const auto bytes = bytes_at(stream, from, static_cast<std::size_t>(to - from));
  return bytes && only_tags(*bytes);
}

// The stream as walking through its frames found it.
struct Walk {
  std::vector<Run> runs;
  std::vector<long long> gap_bytes;    // before each run but the first
  std::vector<std::uint32_t> sizes;    // every frame of the track's own, in file order
  std::vector<long long> positions;    // and where each lies
  std::vector<unsigned long> headers;  // and its header
  // And, in Layer III, where its audio data lies.
  std::vector<std::optional<MainData>> mains;
  std::vector<std::size_t> run_starts;  // where in those each run begins
  long long end = 0;                    // where the track's last frame ends in the file
  // The frames (by their index in `sizes`) that head a joined encode's frames, and what they state.
  std::vector<std::pair<std::size_t, EncodeHeader>> encodes;
};

// Walks every frame from the current one on: where each lies, which are the track's own, and the
// bytes between them that no frame of the track accounts for. The frames at `damaged` (in order)
// are known to be damaged, though what they say of their audio data holds together.
Walk walk_frames(mpg123_handle* h, const FrameSeen& first, const std::vector<long long>& damaged) {
  Walk w;
  long long expected_at = first.pos;
  bool broken = false;
  // The bit reservoir, counted in bytes of main data since the stream began: where the last frame's
  // audio data ended, where this frame's area begins, and where data that can be trusted begins
  // (after the last bytes lost).
  long long data_end = 0, area_at = 0, trusted_from = 0;
  auto take = [&](const FrameSeen& f) {
    if (f.rate != first.rate || f.layer != first.layer || f.mode_channels != first.mode_channels ||
        f.size <= 0 || f.garbled || std::binary_search(damaged.begin(), damaged.end(), f.pos)) {
      broken = true;
      return;
    }
    const bool next = !broken && !w.runs.empty() &&
                      f.num == w.runs.back().num + static_cast<std::int64_t>(w.runs.back().count);
    const bool follows = next && f.pos == expected_at;
    // Bytes are gone before this frame: it was found where the damage may still run on into it, so
    // neither its own main data nor any before it is to be trusted.
    const bool after_gap = !follows && !w.runs.empty();
    bool unsure = after_gap;
    if (f.main) {
      const long long begins = area_at - f.main->begin;
      unsure = unsure || begins < trusted_from || begins < data_end;
      data_end = std::max(data_end,
                          std::min(begins + static_cast<long long>(f.main->bytes), area_at + f.main->area));
      area_at += f.main->area;
    }
    if (after_gap) {
      trusted_from = area_at;
      data_end = std::max(data_end, area_at);
    }
    if (follows) {
      ++w.runs.back().count;
    } else {
      if (!w.runs.empty()) w.gap_bytes.push_back(std::max(0LL, f.pos - expected_at));
      w.runs.push_back(Run{f.num, 0, 1, 0});
      w.run_starts.push_back(w.sizes.size());
    }
    // Only a run's first frames can reach back into what its gap lost.
    Run& run = w.runs.back();
    if (unsure && run.unsure + 1 == run.count) ++run.unsure;
    broken = false;
    expected_at = f.pos + f.size;
    if (f.encode) w.encodes.emplace_back(w.sizes.size(), *f.encode);
    w.sizes.push_back(static_cast<std::uint32_t>(f.size));
    w.positions.push_back(f.pos);
    w.headers.push_back(f.header);
    w.mains.push_back(f.main);
  };
  take(first);
  for (;;) {
    const int rc = mpg123_framebyframe_next(h);
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) break;  // the end, or nothing readable past here
    take(frame_seen(h));
  }
  w.end = expected_at;
  return w;
}

// The average size of up to `reach` frames on either side of `at` in `sizes`.
long double average_around(const std::vector<std::uint32_t>& sizes, std::size_t at, std::size_t reach) {
  const std::size_t from = at > reach ? at - reach : 0, to = std::min(sizes.size(), at + reach);
  if (to <= from) return 1;
  long double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += sizes[i];
  return sum / static_cast<long double>(to - from);
}

// The byte count a Xing or Info header (the one in front of the first frame) states for the
// stream, and where that header lies; none when there is none.
struct StatedBytes {
  long long at = 0;
  std::uint64_t bytes = 0;
};
std::optional<StatedBytes> stated_bytes(StreamView& stream, long long first_frame) {
  constexpr long long kLookBack = 2048;
  const long long from = std::max(0LL, first_frame - kLookBack);
  if (first_frame - from < 16) return std::nullopt;
  const auto read = bytes_at(stream, from, static_cast<std::size_t>(first_frame - from));
  if (!read) return std::nullopt;
  const std::span<const unsigned char> bytes(*read);
  for (std::size_t i = bytes.size() - 16; i-- > 0;) {
    const auto word = bytes.subspan(i, 4);
    if (!std::equal(word.begin(), word.end(), "Xing") && !std::equal(word.begin(), word.end(), "Info"))
      continue;
    const std::uint32_t flags = be32(bytes, i + 4);
    if (!(flags & 2u)) return std::nullopt;
    return StatedBytes{from + static_cast<long long>(i), be32(bytes, i + 8 + ((flags & 1u) ? 4 : 0))};
  }
  return std::nullopt;
}

// An MPEG audio frame header as the standard lays it out, read apart from libmpg123 to find frames
// where it does not look: after lost sync it takes the first header it meets for a frame, though a
// frame's sync word turns up by chance in any bytes, and a false frame can run over the true one.
struct Header {
  int version = 0;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  int layer = 0;
  int bitrate_index = 0;  // 0: free format, whose frames state no size
  int rate_index = 0;
  bool padded = false;
  bool mono = false;

  // Frames of one stream share these; their bitrate and padding may differ.
  bool same_stream(const Header& o) const {
    return version == o.version && layer == o.layer && rate_index == o.rate_index && mono == o.mono;
  }
  long rate() const {
    static constexpr long kRates[3] = {44100, 48000, 32000};
    return kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  }
  // Bytes of a frame at the bitrate `index`, without its padding, as an exact fraction would have
  // them; frames carry a padding slot now and then to keep to it.
  double exact_bytes(int index) const {
    static constexpr int kKbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 Layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 Layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 Layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2, 2.5 Layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2, 2.5 II, III
    };
    const int table = version == 3 ? layer - 1 : layer == 1 ? 3 : 4;
    const int per_kbps = layer == 1 ? 48 : layer == 3 && version != 3 ? 72 : 144;
    return static_cast<double>(per_kbps) * kKbps[table][index] * 1000.0 / static_cast<double>(rate());
  }
  long slot() const { return layer == 1 ? 4 : 1; }
  long bytes(int index, bool with_padding) const {
    const long slots = static_cast<long>(exact_bytes(index) / static_cast<double>(slot()));
    return (slots + (with_padding ? 1 : 0)) * slot();
  }
  long bytes() const { return bytes(bitrate_index, padded); }
};

std::optional<Header> header_of(unsigned long word) {
  if ((word >> 21 & 0x7FFu) != 0x7FFu) return std::nullopt;
  Header h;
  h.version = static_cast<int>(word >> 19 & 3u);
  h.layer = 4 - static_cast<int>(word >> 17 & 3u);
  h.bitrate_index = static_cast<int>(word >> 12 & 15u);
  h.rate_index = static_cast<int>(word >> 10 & 3u);
  h.padded = (word >> 9 & 1u) != 0;
  h.mono = (word >> 6 & 3u) == 3u;
  if (h.version == 1 || h.layer == 4 || h.bitrate_index == 15 || h.rate_index == 3 || (word & 3u) == 2u)
    return std::nullopt;
  return h;
}

// The bytes a Layer III frame's audio data leaves after it in the frames so far: where the next
// frame's data begins, counted back from the end of this frame (its main_data_begin). An encoder
// that packs the data tight puts it exactly there; one whose reservoir is full puts stuffing in
// between, and the next frame reaches back less far.
long long reservoir_left(const MainData& m) {
  return static_cast<long long>(m.begin) + m.area - m.bytes;
}

// What the frames of a stream show of how it was made.
struct Habits {
  Header kind;
  std::optional<int> bitrate_index;  // every frame's, when they share one
  bool padded = false;               // frames carry padding slots
  bool stuffs = false;               // stuffing lies between one frame's audio data and the next's
  long smallest = 0, largest = 0;    // frame sizes
};

Habits habits_of(const Walk& w) {
  Habits h;
  h.kind = header_of(w.headers.front()).value_or(Header{});
  bool first = true, mixed = false;
  std::size_t stuffed = 0, pairs = 0;
  for (std::size_t k = 0; k < w.headers.size(); ++k) {
    const bool heads_encode =
        std::any_of(w.encodes.begin(), w.encodes.end(), [&](const auto& e) { return e.first == k; });
    const auto header = header_of(w.headers[k]);
    if (!header || heads_encode) continue;
    if (first) h.bitrate_index = header->bitrate_index, first = false;
    mixed = mixed || h.bitrate_index != header->bitrate_index;
    h.padded = h.padded || header->padded;
    h.smallest = h.smallest == 0 ? header->bytes() : std::min(h.smallest, header->bytes());
    h.largest = std::max(h.largest, header->bytes());
    if (k > 0 && w.mains[k] && w.mains[k - 1] &&
        w.positions[k - 1] + static_cast<long long>(w.sizes[k - 1]) == w.positions[k]) {
      ++pairs;
      if (static_cast<long long>(w.mains[k]->begin) < reservoir_left(*w.mains[k - 1])) ++stuffed;
    }
  }
  if (mixed || h.bitrate_index == 0) h.bitrate_index.reset();
  h.stuffs = stuffed >= std::max<std::size_t>(2, pairs / 100);
  return h;
}

// Whether a frame's audio data begins where the frame before it left it, as in the stream's own
// frames: exactly there, or further on in a stream that stuffs.
bool reservoir_follows(const MainData& before, const MainData& after, const Habits& h) {
  const long long off = static_cast<long long>(after.begin) - reservoir_left(before);
  return off == 0 || (off < 0 && h.stuffs);
}

// Bytes between two frames of the track that no frame accounts for, from `from` up to `to`, where
// the frames go on, found as a chain of headers each where the one before ends. Before them, after
// the walk's frame `last`, may lie frames in place whose headers came through but not what follows
// (damage that reached into them); where the frames go on from inside `last`, `to` lies before
// `from`. What libmpg123 took in them for frames is none of the track's.
struct Between {
  std::size_t last = 0;
  bool last_damaged = false;  // its reservoir does not hold together with the frame's before it
  bool last_cut = false;      // the frames go on from inside it: bytes of it were lost
  std::size_t in_place = 0;   // frames in place before `from`
  long long from = 0, to = 0;
  std::size_t taken = 0;   // frames of the walk that lie in them
  std::size_t missed = 0;  // frames from `to` on that the walk passed over
  // Where the audio data of the frames from `to` on lies, those that follow one another, up to four.
  std::vector<std::optional<MainData>> after;
};

// The frames of the stream's kind chained from `at` in `bytes`, each starting where the one before
// ends, the last ending where `bytes` do; none when there is no such chain.
std::vector<std::size_t> chain_to_end(std::span<const unsigned char> bytes, std::size_t at,
                                      const Header& kind) {
  constexpr int kMostFrames = 8;
  std::vector<std::size_t> chain;
  for (std::size_t p = at; chain.size() < kMostFrames && p + 4 <= bytes.size();) {
    const auto h = header_of(be32(bytes, p));
    if (!h || !h->same_stream(kind) || h->bitrate_index == 0) return {};
    chain.push_back(p);
    p += static_cast<std::size_t>(h->bytes());
    if (p == bytes.size()) return chain;
  }
  return {};
}

// Every stretch of bytes between the track's frames in the walk. A frame of the walk alone between
// two such stretches close together is looked at as bytes too: it may be a sync word by chance.
std::vector<Between> between_frames(StreamView& stream, const Walk& w, const Habits& habits) {
  constexpr long long kLookedThrough = 1LL << 20;  // further apart, frames are not looked for between
  constexpr long long kAloneWithin = 16384;
  std::vector<Between> out;
  const auto kind = header_of(w.headers.front());
  for (std::size_t r = 0; r + 1 < w.runs.size();) {
    Between b;
    b.last = w.run_starts[r + 1] - 1;
    b.last_damaged = b.last > w.run_starts[r] && w.mains[b.last] && w.mains[b.last - 1] &&
                     !reservoir_follows(*w.mains[b.last - 1], *w.mains[b.last], habits);
    b.from = w.positions[b.last] + static_cast<long long>(w.sizes[b.last]);
    std::size_t t = r + 1;
    while (t + 1 < w.runs.size() && w.runs[t].count == 1 &&
           w.positions[w.run_starts[t + 1]] - b.from <= kAloneWithin)
      ++t;
    const std::size_t next = w.run_starts[t];
    b.to = w.positions[next];
    // From inside the frame before on: frames that go on from inside it show that it was cut short.
    const long long looked_from = w.positions[b.last] + 4;
    std::vector<std::size_t> chain;
    std::optional<std::vector<unsigned char>> bytes;
    if (kind && b.to - looked_from <= kLookedThrough)
      bytes = bytes_at(stream, looked_from, static_cast<std::size_t>(b.to - looked_from));
    if (bytes) {
      const std::span<const unsigned char> in(*bytes);
      for (std::size_t p = 0; p + 4 <= in.size() && chain.empty(); ++p)
        if (in[p] == 0xFF && (in[p + 1] & 0xE0) == 0xE0) chain = chain_to_end(in, p, *kind);
      const std::size_t goes_on = chain.empty() ? in.size() : chain.front();
      b.to = looked_from + static_cast<long long>(goes_on);
      b.last_cut = b.to < b.from;
      for (std::size_t p : chain) {
        const auto h = header_of(be32(in, p));
        const auto body = in.subspan(p + 4, static_cast<std::size_t>(h->bytes()) - 4);
        b.after.push_back(h->layer == 3 ? layer3_main_data(be32(in, p), body) : std::nullopt);
      }
      // Frames in place, each where the one before ends.
      for (auto p = static_cast<std::size_t>(b.from - looked_from); p + 4 <= goes_on && !b.last_cut;) {
        const auto h = header_of(be32(in, p));
        if (!h || !h->same_stream(*kind) || h->bitrate_index == 0 ||
            p + static_cast<std::size_t>(h->bytes()) > goes_on)
          break;
        ++b.in_place;
        p += static_cast<std::size_t>(h->bytes());
        b.from = looked_from + static_cast<long long>(p);
      }
    }
    for (std::size_t k = w.run_starts[r + 1]; k < next; ++k) {
      const bool chained = std::any_of(chain.begin(), chain.end(), [&](std::size_t p) {
        return looked_from + static_cast<long long>(p) == w.positions[k];
      });
      if (!chained) ++b.taken;
    }
    b.missed = chain.size() - (next - w.run_starts[r + 1] - b.taken);
    for (std::size_t k = next; k < w.run_starts[t] + w.runs[t].count && b.after.size() < 4; ++k)
      b.after.push_back(w.mains[k]);
    out.push_back(std::move(b));
    r = t;
  }
  return out;
}

// Whether `bytes` bytes could be whole frames of the stream lost in place: in a stream of one
// bitrate, as many bytes as that many frames take, to the padding slot; in one whose frames differ,
// a sum of the sizes its bitrates give, which at some rates all share a factor (at 48 kHz, 24 bytes).
// None when the sizes cannot tell.
std::optional<bool> whole_frames(long long bytes, const Habits& h) {
  if (h.kind.layer == 0 || bytes <= 0) return std::nullopt;
  if (h.bitrate_index) {
    const double each = h.kind.exact_bytes(*h.bitrate_index);
    const auto frames = std::llround(static_cast<double>(bytes) / each);
    const double off = std::fabs(static_cast<double>(bytes) - static_cast<double>(frames) * each);
    return frames >= 1 && off <= (h.padded ? static_cast<double>(h.kind.slot()) : 0.0) + 1e-6;
  }
  long factor = 0;
  for (int index = 1; index < 15; ++index)
    for (bool padding : {false, true})
      if (!padding || h.padded) factor = std::gcd(factor, h.kind.bytes(index, padding));
  if (factor <= h.kind.slot()) return std::nullopt;
  return bytes % factor == 0;
}

// Whether the reservoir of the frames on either side of `b` holds together as the stream's does:
// each frame's data begins where the one before left it (with stuffing between, in a stream that
// stuffs), for up to three frames before the stretch and after it. Damage that reaches the frames
// around the stretch garbles what they say of it.
bool reservoir_whole_around(const Between& b, const Walk& w, const Habits& h) {
  std::size_t run_start = 0;
  for (std::size_t s : w.run_starts)
    if (s <= b.last) run_start = s;
  const std::size_t sound = b.last - (b.last_damaged ? 1 : 0);
  if (sound <= run_start || b.after.size() < 2) return false;
  for (std::size_t k = sound; k > run_start && k + 3 > sound; --k)
    if (!w.mains[k] || !w.mains[k - 1] || !reservoir_follows(*w.mains[k - 1], *w.mains[k], h)) return false;
  for (std::size_t k = 1; k < b.after.size(); ++k)
    if (!b.after[k] || !b.after[k - 1] || !reservoir_follows(*b.after[k - 1], *b.after[k], h)) return false;
  return true;
}

// How often, in the stream's own frames around `at`, the frame after as many frames as `bytes` could
// hold reaches back exactly as far as the frame after the first: how often frames lost in place
// would leave the reservoir looking whole by chance. In a stream that packs its data tight the
// reservoir changes from frame to frame; one held full or empty says nothing.
double reservoir_alike(const Walk& w, std::size_t at, long long bytes, const Habits& h) {
  constexpr std::size_t kAround = 256;
  const auto fewest = std::max<long long>(1, bytes / std::max<long>(1, h.largest));
  const auto most = std::min<long long>(64, std::max(fewest, bytes / std::max<long>(1, h.smallest)));
  std::size_t trials = 0, alike = 0;
  const std::size_t from = at > kAround ? at - kAround : 0, to = std::min(w.mains.size(), at + kAround);
  for (std::size_t j = from; j < to; ++j) {
    for (auto lost = static_cast<std::size_t>(fewest); lost <= static_cast<std::size_t>(most); ++lost) {
      const std::size_t next = j + lost + 1;
      if (next >= to || !w.mains[j] || !w.mains[next]) continue;
      if (w.positions[next] - w.positions[j] !=
          std::accumulate(w.sizes.begin() + static_cast<std::ptrdiff_t>(j),
                          w.sizes.begin() + static_cast<std::ptrdiff_t>(next), 0LL))
        continue;  // not one run
      ++trials;
      if (static_cast<long long>(w.mains[next]->begin) == reservoir_left(*w.mains[j])) ++alike;
    }
  }
  constexpr std::size_t kFewestTrials = 64;
  return trials < kFewestTrials ? 1.0 : static_cast<double>(alike) / static_cast<double>(trials);
}

// Whether the bytes of `b` hold nothing of the track: bytes put between its frames rather than frames
// lost, told without a count of the frames. Frames lost in place leave as many bytes as they took,
// whole frames of the stream; and a Layer III frame's audio data begins where the frame before left
// it, which bytes put between them do not change, while frames lost take the data they held with
// them. Where the sizes show that the bytes cannot be whole frames, the reservoir must hold
// together across them; where the sizes cannot tell (frames of many sizes, with padding), it must
// hold together exactly, in a stream where it could hardly do so by chance. Bytes that could be
// whole frames count as frames lost: damage in place leaves just that, bytes put in seldom.
bool nothing_lost_between(const Between& b, const Walk& w, const Habits& h) {
  const auto whole = whole_frames(b.to - b.from, h);
  if (b.to <= b.from || b.last_cut || whole.value_or(false) || h.kind.layer != 3 || b.after.empty() ||
      !b.after.front() || !w.mains[b.last] || !reservoir_whole_around(b, w, h))
    return false;
  // Across frames damaged in place, the reservoir cannot be followed: the sizes alone tell.
  if (b.last_damaged || b.in_place > 0) return whole.has_value();
  const long long off = static_cast<long long>(b.after.front()->begin) - reservoir_left(*w.mains[b.last]);
  if (off > 0 || (off < 0 && !h.stuffs)) return false;
  if (whole.has_value()) return true;
  constexpr double kByChance = 1.0 / 16;
  return off == 0 && reservoir_alike(w, b.last, b.to - b.from, h) <= kByChance;
}

// What each gap lost, in whole frames: its bytes in frames of the size of those around it. When the
// header states the stream's frames, their count settles the sum: with the stated bytes, what the
// stream lacks at its end (cut short, or unreadable there) is one more gap among the others, and
// the frames the count leaves over are shared out by the estimates; without them a stream cut short
// cannot be told from gaps measured short, and the count settles only what the estimates could be
// off by. Either way a gap keeps near its estimate (a header can be damaged too) and never holds
// more frames than its bytes could, at the stream's smallest frame.
std::vector<std::uint64_t> frames_lost(const Walk& w, std::optional<std::uint64_t> stated_frames,
                                       std::optional<long long> missing_at_end) {
  constexpr std::size_t kAround = 8;
  const auto smallest =
      static_cast<long long>(std::max<std::uint32_t>(1, *std::min_element(w.sizes.begin(), w.sizes.end())));
  std::vector<long double> estimate;
  std::vector<std::uint64_t> rounded;
  std::uint64_t rounded_total = 0;
  for (std::size_t i = 0; i < w.gap_bytes.size(); ++i) {
    estimate.push_back(static_cast<long double>(w.gap_bytes[i]) /
                       average_around(w.sizes, w.run_starts[i + 1], kAround));
    rounded.push_back(static_cast<std::uint64_t>(std::llround(estimate.back())));
    rounded_total += rounded.back();
  }
  auto within_reason = [&](std::vector<std::uint64_t> shares) {
    for (std::size_t i = 0; i < shares.size(); ++i) {
      const std::uint64_t slack = 1 + rounded[i] / 4;
      const std::uint64_t most = std::min<std::uint64_t>(
          rounded[i] + slack, static_cast<std::uint64_t>((w.gap_bytes[i] + smallest - 1) / smallest));
      shares[i] = std::min(std::max(shares[i], rounded[i] > slack ? rounded[i] - slack : 0), most);
    }
    return shares;
  };
  if (!stated_frames || w.gap_bytes.empty()) return within_reason(rounded);
  const std::int64_t target =
      static_cast<std::int64_t>(*stated_frames) - static_cast<std::int64_t>(w.sizes.size());
  if (target < 0) return within_reason(rounded);  // more frames than the header counts
  if (!missing_at_end) {
    const auto leeway = static_cast<std::int64_t>(w.gap_bytes.size() + rounded_total / 4);
    if (std::abs(target - static_cast<std::int64_t>(rounded_total)) > leeway) return within_reason(rounded);
    return within_reason(share_out(estimate, static_cast<std::uint64_t>(target)));
  }
  estimate.push_back(static_cast<long double>(*missing_at_end) /
                     average_around(w.sizes, w.sizes.size(), 2 * kAround));
  auto shares = share_out(estimate, static_cast<std::uint64_t>(target));
  shares.pop_back();  // what the end lacks is not a gap between frames
  return within_reason(std::move(shares));
}

// A handle on the stream and what it found: its format, the first encode's header as libmpg123 read
// it (its Xing or Info frame is none of the walk's), and the walk through every frame after.
struct Opened {
  Handle handle;
  long rate = 0;
  int channels = 0;
  std::uint64_t spf = 1152;
  long delay = -1, padding = -1;
  off_t header_frames = 0;
  FrameSeen first;
  Walk walk;
};

std::optional<Opened> open_and_walk(StreamView& stream, const std::vector<long long>& damaged = {}) {
  if (stream.seek(0, SEEK_SET) != 0) return std::nullopt;
  Opened o;
  int error = MPG123_OK;
  o.handle.reset(mpg123_new(nullptr, &error));
  if (!o.handle) return std::nullopt;
  mpg123_handle* h = o.handle.get();
  // Gapless decoding stays off: it trims by libmpg123's count of frames, which damage throws out.
  mpg123_param(h, MPG123_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_SKIP_ID3V2, 0);
  mpg123_param(h, MPG123_RESYNC_LIMIT, kFirstFrameWithin, 0);
  // Every rate and both channel counts are taken as they come: a frame of another format is the
  // damage's, and is recognised as such rather than ending the stream.
  mpg123_format_none(h);
  const long* rates = nullptr;
  size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (size_t i = 0; i < rate_count; ++i)
    mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_replace_reader_handle(h, &read_stream, &seek_stream, nullptr) != MPG123_OK ||
      mpg123_open_handle(h, &stream) != MPG123_OK)
    return std::nullopt;
  int encoding = 0;
  if (mpg123_getformat(h, &o.rate, &o.channels, &encoding) != MPG123_OK || o.rate <= 0 || o.channels <= 0)
    return std::nullopt;
  mpg123_param(h, MPG123_RESYNC_LIMIT, -1, 0);
  const int spf = mpg123_spf(h);
  if (spf <= 0) return std::nullopt;
  o.spf = static_cast<std::uint64_t>(spf);
  mpg123_getstate(h, MPG123_ENC_DELAY, &o.delay, nullptr);
  mpg123_getstate(h, MPG123_ENC_PADDING, &o.padding, nullptr);
  o.header_frames = mpg123_framelength(h);
  o.first = frame_seen(h);
  o.walk = walk_frames(h, o.first, damaged);
  if (o.walk.runs.empty()) return std::nullopt;
  return o;
}

// The encodes a walked file joins, each with what its header states: the first's as libmpg123 read
// it, each later one's from the frame in front of its frames (which is no audio).
struct Encode {
  std::size_t first = 0;              // its first frame, in the walk's order
  std::optional<std::size_t> header;  // the frame in front of them
  EncodeHeader stated;
};
std::vector<Encode> encodes_of(const Opened& o, long long file_bytes) {
  std::vector<Encode> encodes{Encode{}};
  // A LAME header states the frames and the encoder's delay and padding; without one the stream is
  // what its frames hold. One that states many times more frames than the file's bytes could hold
  // is damaged itself (a file cut short holds fewer, not a sixteenth of them): its delay and padding
  // are no more to be believed than its count.
  const auto& sizes = o.walk.sizes;
  const long long smallest = std::max<long long>(1, *std::min_element(sizes.begin(), sizes.end()));
  if (o.delay >= 0 && o.padding >= 0 && o.header_frames > 0 &&
      static_cast<std::uint64_t>(o.delay + o.padding) < static_cast<std::uint64_t>(o.header_frames) * o.spf &&
      static_cast<long long>(o.header_frames) / 16 <= file_bytes / smallest + 1) {
    encodes.front().stated.frames = static_cast<std::uint64_t>(o.header_frames);
    encodes.front().stated.delay = static_cast<std::uint64_t>(o.delay);
    encodes.front().stated.padding = static_cast<std::uint64_t>(o.padding);
  }
  for (const auto& [at, stated] : o.walk.encodes) encodes.push_back(Encode{at + 1, at, stated});
  return encodes;
}

// The frames the headers state, theirs included, when every one states its count.
std::optional<std::uint64_t> stated_frames_of(const std::vector<Encode>& encodes) {
  std::uint64_t frames = 0;
  for (const Encode& e : encodes) {
    if (!e.stated.frames) return std::nullopt;
    frames += *e.stated.frames + (e.header ? 1 : 0);
  }
  return frames;
}

}  // namespace

std::expected<OpenedContainer, DecodeError> open_mpeg(std::unique_ptr<FileStream> file,
                                                      const DecodeError& unsupported) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { mpg123_init(); });
  auto stream = std::make_unique<StreamView>(std::move(file));
  auto opened = open_and_walk(*stream);
  if (!opened) return std::unexpected(unsupported);

  // What lies between two frames and holds no audio is left out of what libmpg123 reads, and the
  // frames walked again: tags; bytes where the headers' count of frames is every frame found, so
  // that nothing was lost anywhere; and bytes that the frames around them show hold none of the
  // track's.
  {
    const Walk& walk = opened->walk;
    const Habits habits = habits_of(walk);
    const auto between = between_frames(*stream, walk, habits);
    std::size_t frames = walk.sizes.size();
    for (const Between& b : between) frames = frames - b.taken + b.missed + b.in_place;
    const auto stated = stated_frames_of(encodes_of(*opened, stream->size()));
    const bool none_lost = stated && *stated == frames;
    std::vector<std::pair<long long, long long>> no_audio;
    // Frames before bytes left out that hold the bytes' start in place of their audio data, where
    // they then lie.
    std::vector<long long> damaged;
    long long left_out = 0;
    for (const Between& b : between) {
      if (b.to <= b.from ||
          !(none_lost || tags_between(*stream, b.from, b.to) || nothing_lost_between(b, walk, habits)))
        continue;
      if (b.last_damaged) damaged.push_back(walk.positions[b.last] - left_out);
      no_audio.emplace_back(b.from, b.to);
      left_out += b.to - b.from;
    }
    if (!no_audio.empty()) {
      opened.reset();  // before the stream it reads changes under it
      stream->leave_out(std::move(no_audio));
      opened = open_and_walk(*stream, damaged);
      if (!opened) return std::unexpected(unsupported);
    }
  }
  Handle handle = std::move(opened->handle);
  const long rate = opened->rate;
  const int channels = opened->channels;
  const FrameSeen first = opened->first;
  const std::vector<Encode> encodes = encodes_of(*opened, stream->size());
  Walk walk = std::move(opened->walk);
  const bool lame = encodes.front().stated.frames.has_value();
  const std::optional<std::uint64_t> stated_frames = stated_frames_of(encodes);
  Layout layout;
  layout.spf = opened->spf;

  std::optional<long long> missing_at_end;
  if (const Encode& last = encodes.back(); !last.header && lame) {
    if (const auto stated = stated_bytes(*stream, first.pos))
      missing_at_end = std::max(0LL, static_cast<long long>(stated->bytes) - (walk.end - stated->at));
  } else if (last.header && last.stated.frames && last.stated.bytes) {
    const long long held = walk.end - walk.positions[*last.header];
    missing_at_end = std::max(0LL, static_cast<long long>(*last.stated.bytes) - held);
  }
  const auto lost = frames_lost(walk, stated_frames, missing_at_end);
  layout.runs = std::move(walk.runs);
  layout.positions = std::move(walk.positions);
  layout.run_starts = std::move(walk.run_starts);
  for (std::size_t i = 1; i < layout.runs.size(); ++i)
    layout.runs[i].real = layout.runs[i - 1].real + layout.runs[i - 1].count + lost[i - 1];
  for (std::size_t i = 1; i < layout.runs.size(); ++i) {
    // Frames whose bytes lie near what was lost, on either side.
    const std::size_t last = layout.run_starts[i] - 1, next = layout.run_starts[i];
    const long long gap_from = layout.positions[last] + static_cast<long long>(walk.sizes[last]);
    const long long gap_to = layout.positions[next];
    std::uint64_t before = 0, after = 0;
    for (std::size_t k = last + 1;
         k-- > layout.run_starts[i - 1] &&
         layout.positions[k] + static_cast<long long>(walk.sizes[k]) > gap_from - kNear;)
      ++before;
    for (std::size_t k = next; k < next + layout.runs[i].count && layout.positions[k] < gap_to + kNear; ++k)
      ++after;
    const std::uint64_t lost_from = layout.runs[i - 1].real + layout.runs[i - 1].count;
    const std::uint64_t back = std::max(before, kSilentBefore);
    const std::uint64_t from = (lost_from > back ? lost_from - back : 0) * layout.spf;
    const std::uint64_t to =
        (layout.runs[i].real + std::max(layout.runs[i].unsure, after) + kSilentAfter) * layout.spf;
    if (!layout.silent.empty() && from <= layout.silent.back().to + kOneStretchWithin * layout.spf)
      layout.silent.back().to = std::max(layout.silent.back().to, to);
    else
      layout.silent.push_back(FrameSpan{from, to});
  }

  // Each encode's audio in the decoded stream: with its header's delay and padding taken off (the
  // decoder runs on from one encode into the next, so the last of each comes out with the first
  // samples of the next one's header frame), else all its frames hold.
  const std::uint64_t spf64 = layout.spf;
  const std::uint64_t held = layout.runs.back().real + layout.runs.back().count;
  auto real_of = [&](std::size_t k) {
    if (k >= layout.positions.size()) return held;
    const auto run = std::upper_bound(layout.run_starts.begin(), layout.run_starts.end(), k) - 1;
    const auto r = static_cast<std::size_t>(run - layout.run_starts.begin());
    return layout.runs[r].real + (k - *run);
  };
  std::uint64_t track = 0;
  for (std::size_t i = 0; i < encodes.size(); ++i) {
    const EncodeHeader& h = encodes[i].stated;
    const bool last = i + 1 == encodes.size();
    const std::uint64_t begins = real_of(encodes[i].first);
    const std::uint64_t ends = last ? held : real_of(*encodes[i + 1].header);
    std::uint64_t from = begins * spf64, to = ends * spf64, states_to = to;
    if (h.frames && h.delay && h.padding && *h.delay + *h.padding < *h.frames * spf64) {
      from += kDecoderDelay + *h.delay;
      states_to = (begins + *h.frames) * spf64 + kDecoderDelay - *h.padding;
      to = std::min(states_to, last ? to : to + kDecoderDelay);
    }
    if (!layout.stretches.empty()) from = std::max(from, layout.stretches.back().to);
    to = std::max(to, from);
    layout.stretches.push_back(Stretch{from, to, track});
    track += to - from;
    layout.stated += (last ? std::max(states_to, from) : to) - from;
  }
  layout.readable = track;

  // As the track counts its frames: from its first sample on, up to where it ends.
  std::vector<FrameSpan> damaged;
  for (const FrameSpan& raw : layout.silent) {
    for (const Stretch& stretch : layout.stretches) {
      const std::uint64_t a = std::max(raw.from, stretch.from), b = std::min(raw.to, stretch.to);
      if (b <= a) continue;
      const FrameSpan span{stretch.track_from + (a - stretch.from), stretch.track_from + (b - stretch.from)};
      if (!damaged.empty() && damaged.back().to >= span.from)
        damaged.back().to = std::max(damaged.back().to, span.to);
      else
        damaged.push_back(span);
    }
  }

  // A file cut short ends part-way through a frame: the bytes after the last whole one begin another.
  // Where the headers state the frames, what plays falls short of it and tells the same.
  if (const long long size = stream->size(); !stated_frames && size > walk.end) {
    const auto rest =
        bytes_at(*stream, walk.end, static_cast<std::size_t>(std::min(size - walk.end, 1LL << 20)));
    layout.cut =
        rest && rest->size() >= 2 && (*rest)[0] == 0xFF && ((*rest)[1] & 0xE0) == 0xE0 && !only_tags(*rest);
  }

  TrackFormat format;
  format.frames = layout.stated;
  format.sample_rate = static_cast<std::uint32_t>(rate);
  format.channels = static_cast<std::uint16_t>(channels);
  auto reader = std::make_unique<MpegReader>(std::move(stream), std::move(handle), std::move(layout),
                                             format.channels, std::move(damaged));
  if (!reader->seek(0)) return std::unexpected(unsupported);
  return OpenedContainer{format, std::move(reader)};
}

}  // namespace kiv_audio
