/*
 * Reads subtitle files into timed lines and writes timed lines as SubRip. On import the bytes are
 * read under the size limit, decoded to UTF-8 and cut into blocks at blank lines; a block gives
 * one line or is skipped, and the result is sorted by start. For writing, `lines_worth_saving`
 * filters and sorts an editor's lines, and `format_srt` prints lines in the order it is given.
 * `parse_subtitles` and `written_text` turn line breaks into "\n" by the same two steps, so a
 * change to one needs the same change in the other.
 */
#include "shared/subtitles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "shared/document.hpp"
#include "shared/fd.hpp"
#include "shared/json_parser.hpp"
#include "shared/unicode.hpp"

namespace kiv_shared {

namespace {

SubtitleError io_error(int code) {
  return SubtitleError{SubtitleError::Io{os_error_text(code)}};
}

// Every occurrence of `from` replaced by `to`, in one pass from left to right: what a replacement
// puts in is never looked at again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty: an empty one would be found at `at` again and again, and the loop
  // would not end.
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const auto found = text.find(from, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at)).append(to);
    at = found + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// An unsigned decimal that fits in 64 bits, optionally after one '+'.
std::optional<std::uint64_t> whole_number(std::string_view field) {
  // Only one sign is taken off, so "+5" is 5 while "++5" fails in the digit check below.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value)) return std::nullopt;
    if (__builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) return std::nullopt;
  }
  return value;
}

// N separators give N + 1 parts, empty ones included, so the answer has at least one part. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    const auto found = text.find(separator, at);
    if (found == std::string_view::npos) break;
    parts.push_back(text.substr(at, found - at));
    at = found + separator.size();
  }
  parts.push_back(text.substr(at));
  return parts;
}

// Whatever stands before the first line with an arrow is ignored, be it a sequence number, a cue
// name or an empty line left by extra line breaks. A block without an arrow, such as a file
// header, gives no line.
std::optional<CueView> read_block(std::string_view block) {
  const auto lines = split(block, "\n");
  std::size_t timing = 0;
  while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos) ++timing;
  if (timing == lines.size()) return std::nullopt;

  const auto arrow = lines[timing].find("-->");
  const auto start = parse_cue_timestamp(trim_whitespace(lines[timing].substr(0, arrow)));
  // Only the first word after the arrow is the end: cue settings and display coordinates follow.
  const auto end = parse_cue_timestamp(first_word(lines[timing].substr(arrow + 3)));
  // A cue that ends at its own start is refused too, so the length of an accepted line is at least
  // one millisecond.
  if (!start || !end || *end <= *start) return std::nullopt;

  std::string text;
  for (std::size_t i = timing + 1; i < lines.size(); ++i) {
    auto cleaned = clean_cue_text(lines[i]);
    // A line with nothing left after cleaning, such as "<i></i>", adds neither text nor a line
    // break.
    if (!cleaned) continue;
    if (!text.empty()) text.push_back('\n');
    text.append(*cleaned);
  }
  if (text.empty()) return std::nullopt;
  return CueView{*start, *end, std::move(text)};
}

void append_padded(std::string& out, std::uint64_t value, int width) {
  // A 64-bit value has at most 20 digits, so with the small widths used here the digits and the
  // closing null fit.
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%0*llu", width, static_cast<unsigned long long>(value));
  out.append(digits, static_cast<std::size_t>(n));
}

}  // namespace

std::string SubtitleError::text() const {
  struct Visit {
    std::string operator()(const Io& e) const { return "the subtitle file could not be read: " + e.error; }
    std::string operator()(const TooLarge& e) const {
      return "the file is " + std::to_string(e.size) + " bytes, too large to be subtitles";
    }
    std::string operator()(const NoLines&) const {
      return "no timed lines were found in it \xE2\x80\x94 is it an .srt or .vtt file?";
    }
  };
  return std::visit(Visit{}, kind);
}

std::expected<std::vector<CueView>, SubtitleError> import_subtitles(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
  // An oversized file is refused before it is opened. The size is trusted only for a regular file;
  // other kinds are refused after the open.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxSubtitleBytes)
    return std::unexpected(SubtitleError{SubtitleError::TooLarge{static_cast<std::uint64_t>(st.st_size)}});

  // Non-blocking and checked again once open: what was a file a moment ago may now be a pipe.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
  // A directory can be opened for reading, so it has to be refused here with the code the system
  // uses for one.
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(EINVAL));

  // One byte past the limit tells a file that grew since it was measured.
  std::string bytes(static_cast<std::size_t>(kMaxSubtitleBytes) + 1, '\0');
  std::size_t got = 0;
  // One read may give fewer bytes than asked for, so reading goes on until the file ends or the
  // buffer is full. A read broken off by a signal is tried again.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxSubtitleBytes) {
    // `got` stops at the limit plus one, so the file is measured again for the message. The larger
    // number is taken, so that a file cut short meanwhile is not reported with a size inside the
    // limit.
    std::uint64_t size = got;
    if (::fstat(fd.get(), &st) == 0)
      size = std::max<std::uint64_t>(size, static_cast<std::uint64_t>(st.st_size));
    return std::unexpected(SubtitleError{SubtitleError::TooLarge{size}});
  }
  bytes.resize(got);

  auto lines = parse_subtitles(decode_subtitle_text(bytes));
  if (lines.empty()) return std::unexpected(SubtitleError{SubtitleError::NoLines{}});
  return lines;
}

std::string decode_subtitle_text(std::string_view bytes) {
  if (json::is_valid_utf8(bytes)) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (bytes.starts_with(bom)) bytes.remove_prefix(bom.size());
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A byte from 0x80 up becomes a two-byte sequence: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 |
      // 0x29 = 0xA9, which is "é".
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::vector<CueView> parse_subtitles(std::string_view text) {
  // "\r\n" must go first: were a lone "\r" replaced before it, each "\r\n" would become "\n\n" and
  // end the block after every line. The blocks below are views into `normal`, so it has to stay
  // alive through the loop.
  const std::string normal = replace_all(replace_all(text, "\r\n", "\n"), "\r", "\n");
  std::vector<CueView> lines;
  for (const auto block : split(normal, "\n\n")) {
    if (auto line = read_block(block)) lines.push_back(std::move(*line));
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const CueView& a, const CueView& b) { return a.start_ms < b.start_ms; });
  return lines;
}

// Example: "01:02,5" has the clock fields 1 and 2 and the fraction "5", which counts as 500, so
// the answer is (1 * 60 + 2) * 1000 + 500 = 62500.
std::optional<std::uint64_t> parse_cue_timestamp(std::string_view text) {
  std::string_view clock = text;
  std::string_view fraction = "0";
  // A comma anywhere wins over a dot; the dot is looked for only when there is no comma.
  auto cut = text.find(',');
  if (cut == std::string_view::npos) cut = text.find('.');
  if (cut != std::string_view::npos) {
    clock = text.substr(0, cut);
    fraction = text.substr(cut + 1);
  }

  std::vector<std::uint64_t> fields;
  for (const auto field : split(clock, ":")) {
    auto value = whole_number(trim_whitespace(field));
    if (!value) return std::nullopt;
    fields.push_back(*value);
  }
  std::uint64_t hours = 0, minutes = 0, seconds = 0;
  if (fields.size() == 2) {
    minutes = fields[0];
    seconds = fields[1];
  } else if (fields.size() == 3) {
    hours = fields[0];
    minutes = fields[1];
    seconds = fields[2];
  } else {
    return std::nullopt;
  }
  // The bound holds for the short form as well, so "75:00" is no time and has to be written
  // "1:15:00".
  if (minutes > 59 || seconds > 59) return std::nullopt;

  // The first three characters of the fraction count; each must be a digit. A character outside
  // ASCII is never a digit, so looking at bytes tells the same.
  fraction = trim_whitespace(fraction);
  std::uint64_t millis = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    millis *= 10;
    // Missing digits count as zeros on the right, so ",25" is 250 ms. Characters after the third
    // are not looked at.
    if (i >= fraction.size()) continue;
    const char c = fraction[i];
    if (c < '0' || c > '9') return std::nullopt;
    millis += static_cast<std::uint64_t>(c - '0');
  }

  // Hours have no bound of their own; milliseconds that no longer fit in 64 bits are no time.
  std::uint64_t value = hours;
  // The chain stops at the first step that overflows. The builtins store the wrapped result in
  // `value` even then, so it must not be used after a failure.
  if (__builtin_mul_overflow(value, std::uint64_t{60}, &value) ||
      __builtin_add_overflow(value, minutes, &value) ||
      __builtin_mul_overflow(value, std::uint64_t{60}, &value) ||
      __builtin_add_overflow(value, seconds, &value) ||
      __builtin_mul_overflow(value, std::uint64_t{1000}, &value) ||
      __builtin_add_overflow(value, millis, &value))
    return std::nullopt;
  return value;
}

std::optional<std::string> clean_cue_text(std::string_view line) {
  // Tags first, so that a '<' or '>' decoded below stays in the text. The delimiters are ASCII,
  // which never appears inside a multi-byte UTF-8 sequence, so walking bytes walks characters.
  std::string untagged;
  untagged.reserve(line.size());
  // Holds the character that ends the open tag, or 0 outside a tag. Other brackets inside a tag
  // are skipped with it, so "<a{b>c" leaves "c". A tag still open at the end of the line takes the
  // rest of that line with it.
  char closer = 0;
  for (char c : line) {
    if (closer != 0) {
      if (c == closer) closer = 0;
      continue;
    }
    if (c == '<') {
      closer = '>';
    } else if (c == '{') {
      closer = '}';
    } else {
      untagged.push_back(c);
    }
  }
  // "&amp;" last, so that what it yields is never decoded again.
  std::string text = replace_all(untagged, "&lt;", "<");
  text = replace_all(text, "&gt;", ">");
  text = replace_all(text, "&nbsp;", "\xC2\xA0");
  text = replace_all(text, "&amp;", "&");
  const auto trimmed = trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Example: " a \r\n\r\nb" becomes " a \n\nb" and then "a\nb". A text of blank lines alone gives an
// empty string.
std::string written_text(std::string_view text) {
  // The reader's own line breaks: "\r\n", then any "\r" left, then "\n".
  const std::string normal = replace_all(replace_all(text, "\r\n", "\n"), "\r", "\n");
  std::string out;
  for (const auto piece : split(normal, "\n")) {
    const auto trimmed = trim_whitespace(piece);
    if (trimmed.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(trimmed);
  }
  return out;
}

std::vector<CueView> lines_worth_saving(std::vector<CueView> lines) {
  std::vector<CueView> kept;
  for (auto& line : lines) {
    if (line.end_ms <= line.start_ms) continue;
    if (trim_whitespace(line.text).empty()) continue;
    kept.push_back(CueView{line.start_ms, line.end_ms, written_text(line.text)});
  }
  // A stable sort, as in `parse_subtitles`, so lines with equal starts keep their order through
  // saving and reading.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const CueView& a, const CueView& b) { return a.start_ms < b.start_ms; });
  return kept;
}

// Each remainder removes the larger units before the division: 3723004 gives 1 hour, 123004 /
// 60000 = 2 minutes, 3004 / 1000 = 3 seconds and 4 ms, written "01:02:03,004".
std::string format_srt_time(std::uint64_t ms) {
  std::string out;
  append_padded(out, ms / 3600000, 2);
  out.push_back(':');
  append_padded(out, ms % 3600000 / 60000, 2);
  out.push_back(':');
  append_padded(out, ms % 60000 / 1000, 2);
  out.push_back(',');
  append_padded(out, ms % 1000, 3);
  return out;
}

std::string format_srt(std::span<const CueView> lines) {
  std::string out;
  std::uint64_t number = 0;
  for (const auto& line : lines) {
    out.append(std::to_string(++number)).push_back('\n');
    out.append(format_srt_time(line.start_ms))
        .append(" --> ")
        .append(format_srt_time(line.end_ms))
        .push_back('\n');
    // The first "\n" ends the last text line and the second makes the blank line at which the
    // reader splits blocks.
    out.append(written_text(line.text)).append("\n\n");
  }
  return out;
}

}  // namespace kiv_shared
