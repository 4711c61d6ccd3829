/*
 * Walks the top-level boxes of an MP4 from the start, skipping each by its size until "moov" turns
 * up, then loads that one box and works on it in memory. The path entry point checks the file and
 * hands its descriptor to a windowed source; the walk sees only the source interface. Below
 * "moov", helpers narrow a view step by step, from track to sample table, without copying.
 * Failures in the walk or the track header end the probe with an error, while the timing and codec
 * helpers answer none.
 */
#include "shared/mp4_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "shared/document.hpp"

namespace kiv_shared {

namespace {

using Bytes = std::span<const std::uint8_t>;

// MP4 integers are big-endian. Nothing is bounds-checked here, so the caller must already know
// that four bytes exist at `at`.
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

std::uint64_t be64(Bytes b, std::size_t at) {
  return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

std::uint16_t be16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

Mp4ProbeError io(std::string error) {
  return Mp4ProbeError{Mp4ProbeError::Io{std::move(error)}};
}
Mp4ProbeError not_mp4() {
  return Mp4ProbeError{Mp4ProbeError::NotMp4{}};
}
Mp4ProbeError damaged() {
  return Mp4ProbeError{Mp4ProbeError::Damaged{}};
}

constexpr std::string_view kEarlyEnd = "unexpected end of file";

// Reads exactly `into.size()` bytes at `offset`: an end of file before that is an error too.
std::expected<void, std::string> read_exact(Mp4Source& source, std::uint64_t offset,
                                            std::span<std::uint8_t> into) {
  std::size_t done = 0;
  // A source may answer fewer bytes than asked before the end. With a window over bytes 0 to 8191,
  // an 8-byte read at 8188 first yields 4, and the next round asks again at 8192.
  while (done < into.size()) {
    auto n = source.read_at(offset + done, into.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string(kEarlyEnd));
    done += *n;
  }
  return {};
}

// The file through an 8 KiB window, so that a walk over many small boxes costs one system call per
// window rather than one per header.
class FileSource final : public Mp4Source {
 public:
  // Takes ownership of the descriptor, which the destructor closes; copying is deleted because two
  // owners would close it twice.
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::expected<std::uint64_t, std::string> length() override {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return std::unexpected(os_error_text(errno));
    if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(os_error_text(errno));
    return static_cast<std::uint64_t>(end);
  }

  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> into) override {
    // A large read, such as a big "moov", goes straight into the caller's buffer and leaves the
    // window as it was.
    if (into.size() >= kWindow) return read_direct(offset, into);
    // The window starts with length 0, so the first small read always fills it.
    if (offset < window_at_ || offset >= window_at_ + window_len_) {
      auto n = read_direct(offset, std::span<std::uint8_t>(window_.data(), window_.size()));
      if (!n) return n;
      window_at_ = offset;
      window_len_ = *n;
      // End of file: the window is now empty, so the next small read tries the file again.
      if (*n == 0) return std::size_t{0};
    }
    const std::size_t from = static_cast<std::size_t>(offset - window_at_);
    // Stops at the window's end rather than refilling, which is why callers needing a full count
    // go through `read_exact`.
    const std::size_t n = std::min(into.size(), window_len_ - from);
    std::memcpy(into.data(), window_.data() + from, n);
    return n;
  }

 private:
  static constexpr std::size_t kWindow = 8192;

  std::expected<std::size_t, std::string> read_direct(std::uint64_t offset, std::span<std::uint8_t> into) {
    for (;;) {
      const ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno != EINTR) return std::unexpected(os_error_text(errno));
    }
  }

  int fd_;
  std::array<std::uint8_t, kWindow> window_{};
  // `window_` holds `window_len_` valid bytes of the file beginning at this offset.
  std::uint64_t window_at_ = 0;
  std::size_t window_len_ = 0;
};

// The array type admits only four-character literals with their terminator, which is not compared.
// The caller guarantees four bytes at `at`.
bool type_is(std::span<const std::uint8_t> b, std::size_t at, const char (&type)[5]) {
  return std::memcmp(b.data() + at, type, 4) == 0;
}

// The first child of `payload` of that type.
std::optional<Bytes> first_child(Bytes payload, const char (&type)[5]) {
  for (const auto& box : list_boxes(payload))
    if (box.is(type)) return box.payload;
  return std::nullopt;
}

// Goes down one level per type, taking the first match each time. It does not back up to try a
// later sibling if a deeper type is absent.
std::optional<Bytes> path_in(Bytes payload, std::initializer_list<const char (*)[5]> path) {
  std::optional<Bytes> at = payload;
  for (const auto* type : path) {
    at = first_child(*at, *type);
    if (!at) return std::nullopt;
  }
  return at;
}

bool is_video_track(Bytes trak) {
  auto hdlr = path_in(trak, {&"mdia", &"hdlr"});
  // The handler type follows four bytes of version and flags and four more bytes, hence offset 8
  // and at least 12 bytes.
  return hdlr && hdlr->size() >= 12 && type_is(*hdlr, 8, "vide");
}

std::optional<std::uint32_t> timescale_of(Bytes trak) {
  auto mdhd = path_in(trak, {&"mdia", &"mdhd"});
  if (!mdhd || mdhd->empty()) return std::nullopt;
  // Version 1 stores the two times before the timescale in 64 bits instead of 32, moving it from 4
  // + 4 + 4 = 12 to 4 + 8 + 8 = 20. The size checks also require the duration that follows.
  if ((*mdhd)[0] == 1) {
    if (mdhd->size() < 32) return std::nullopt;
    return be32(*mdhd, 20);
  }
  if (mdhd->size() < 20) return std::nullopt;
  return be32(*mdhd, 12);
}

std::optional<std::string> codec_of(Bytes stbl) {
  auto stsd = first_child(stbl, "stsd");
  if (!stsd || stsd->size() <= 7) return std::nullopt;
  // Version, flags and entry count fill the first 8 bytes; the entries after them are laid out as
  // boxes, so the first entry's type is the codec code.
  auto entries = list_boxes(stsd->subspan(8));
  if (entries.empty()) return std::nullopt;
  std::string code(entries.front().box_type.begin(), entries.front().box_type.end());
  for (char c : code) {
    const auto u = static_cast<unsigned char>(c);
    // Space is refused along with control and non-ASCII bytes, so an odd code leaves the codec
    // absent.
    if (u < 33 || u > 126) return std::nullopt;
  }
  return code;
}

}  // namespace

std::string Mp4ProbeError::text() const {
  struct Visit {
    std::string operator()(const Io& e) const { return "the file could not be read: " + e.error; }
    std::string operator()(const NotMp4&) const { return "this is not an MP4 video"; }
    std::string operator()(const NoVideo&) const { return "this MP4 file has no video in it"; }
    std::string operator()(const Damaged&) const { return "this MP4 file's header is damaged"; }
  };
  return std::visit(Visit{}, kind);
}

std::vector<Mp4Box> list_boxes(Bytes payload) {
  std::vector<Mp4Box> boxes;
  const std::size_t length = payload.size();
  std::size_t pos = 0;
  // `pos` never passes `length`, because each accepted size fits in what remains, so the
  // subtraction cannot wrap.
  while (length - pos >= 8) {
    const std::uint32_t size32 = be32(payload, pos);
    std::uint64_t size = size32;
    std::size_t header = 8;
    // Size 0 means the box runs to the end of its parent; size 1 means the real size is in the 8
    // bytes after the type.
    if (size32 == 0) {
      size = length - pos;
    } else if (size32 == 1) {
      if (length - pos < 16) break;
      size = be64(payload, pos + 8);
      header = 16;
    }
    // The box must hold its own header and end within the payload (which also rules out an end
    // past what 64 bits can count).
    if (size < header || size > length - pos) break;
    Mp4Box box;
    std::memcpy(box.box_type.data(), payload.data() + pos + 4, 4);
    box.payload = payload.subspan(pos + header, static_cast<std::size_t>(size) - header);
    boxes.push_back(box);
    // An accepted size is at least 8, so the loop always advances. A size of 24 at position 0
    // gives a 16-byte payload and puts the next box at 24.
    pos += static_cast<std::size_t>(size);
  }
  return boxes;
}

std::optional<FrameRate> frame_rate_from_stts(Bytes stts, std::uint32_t timescale) {
  if (stts.size() <= 7) return std::nullopt;
  const std::uint64_t count = be32(stts, 4);
  if (count == 0) return std::nullopt;
  // Keeps the loop inside the table: each entry takes 8 bytes after the 8-byte head. Extra bytes
  // after the entries are tolerated.
  if ((stts.size() - 8) / 8 < count) return std::nullopt;
  std::uint64_t frames = 0;
  std::uint64_t ticks = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + static_cast<std::size_t>(i) * 8;
    const std::uint64_t samples = be32(stts, at);
    const std::uint64_t delta = be32(stts, at + 4);
    if (__builtin_add_overflow(frames, samples, &frames)) return std::nullopt;
    // Two 32-bit factors: the product always fits in 64 bits; only the sum can overflow.
    if (__builtin_add_overflow(ticks, samples * delta, &ticks)) return std::nullopt;
  }
  // Zero ticks would become a zero denominator, and zero frames or timescale would give a rate of
  // zero.
  if (frames == 0 || timescale == 0 || ticks == 0) return std::nullopt;
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(frames, std::uint64_t{timescale}, &n)) return std::nullopt;
  // Rate is frames * timescale / ticks. One entry of 300 samples lasting 1001 each at timescale
  // 30000 gives 9000000 / 300300, and dividing both by 300 leaves 30000/1001.
  const std::uint64_t g = std::gcd(n, ticks);
  return FrameRate{n / g, ticks / g};
}

std::expected<VideoShape, Mp4ProbeError> parse_moov(Bytes moov) {
  std::optional<Bytes> track;
  for (const auto& box : list_boxes(moov)) {
    // The first video track decides; sound and other tracks before it are passed over.
    if (box.is("trak") && is_video_track(box.payload)) {
      track = box.payload;
      break;
    }
  }
  if (!track) return std::unexpected(Mp4ProbeError{Mp4ProbeError::NoVideo{}});

  auto tkhd = first_child(*track, "tkhd");
  if (!tkhd || tkhd->empty()) return std::unexpected(damaged());
  const bool wide = (*tkhd)[0] == 1;
  // Width and height are the last 8 bytes of the track header. Version 1 is 12 bytes longer
  // because of its wider times and duration, so the width moves from 76 to 88.
  const std::size_t needed = wide ? 96 : 84;
  if (tkhd->size() < needed) return std::unexpected(damaged());
  // The integer parts of the 16.16 fixed-point width and height.
  const std::uint32_t width = be16(*tkhd, wide ? 88 : 76);
  const std::uint32_t height = be16(*tkhd, wide ? 92 : 80);
  if (width == 0 || height == 0) return std::unexpected(damaged());

  VideoShape shape;
  shape.width = width;
  shape.height = height;
  const auto timescale = timescale_of(*track);
  auto stbl = path_in(*track, {&"mdia", &"minf", &"stbl"});
  // From here on nothing is an error: without a sample table the size alone is returned.
  if (!stbl) return shape;
  if (timescale) {
    if (auto stts = first_child(*stbl, "stts")) shape.frame_rate = frame_rate_from_stts(*stts, *timescale);
  }
  shape.codec = codec_of(*stbl);
  return shape;
}

std::expected<VideoShape, Mp4ProbeError> probe_mp4(Mp4Source& source) {
  auto length = source.length();
  if (!length) return std::unexpected(io(length.error()));
  const std::uint64_t total = *length;
  if (total < 8) return std::unexpected(not_mp4());
  std::array<std::uint8_t, 16> head{};
  if (!read_exact(source, 0, std::span(head.data(), 8)) || !type_is(head, 4, "ftyp"))
    return std::unexpected(not_mp4());

  // Starts at 0 again, so the "ftyp" box has its size checked and is skipped like the others.
  std::uint64_t offset = 0;
  for (;;) {
    // Running out of file before "moov" ends here. The first test keeps the subtraction from
    // wrapping.
    if (offset >= total || total - offset < 8) return std::unexpected(damaged());
    if (auto read = read_exact(source, offset, std::span(head.data(), 8)); !read)
      return std::unexpected(io(read.error()));
    const std::uint32_t size32 = be32(head, 0);
    std::uint64_t size = size32;
    std::uint64_t header = 8;
    if (size32 == 0) {
      size = total - offset;
    } else if (size32 == 1) {
      if (auto read = read_exact(source, offset + 8, std::span(head.data() + 8, 8)); !read)
        return std::unexpected(io(read.error()));
      size = be64(head, 8);
      header = 16;
    }
    // Comparing with the remainder avoids overflow in offset + size, and the minimum ensures that
    // each step moves forward.
    if (size > total - offset || size < header) return std::unexpected(damaged());
    if (!type_is(head, 4, "moov")) {
      offset += size;
      continue;
    }
    const std::uint64_t payload = size - header;
    // Checked before the buffer is allocated, since the size comes from the file.
    if (payload > kMaxMoovBytes) return std::unexpected(damaged());
    std::vector<std::uint8_t> moov(static_cast<std::size_t>(payload));
    if (auto read = read_exact(source, offset + header, moov); !read)
      return std::unexpected(io(read.error()));
    return parse_moov(moov);
  }
}

std::expected<VideoShape, Mp4ProbeError> probe_mp4_video(const std::filesystem::path& path) {
  // Non-blocking, so that a pipe or device put where a video belongs cannot hold the probe; only a
  // regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io(os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because `close` may overwrite `errno`.
    const int e = errno;
    ::close(fd);
    return std::unexpected(io(os_error_text(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(io(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
  }
  // The source owns the descriptor from here and closes it on return.
  FileSource source(fd);
  return probe_mp4(source);
}

}  // namespace kiv_shared
