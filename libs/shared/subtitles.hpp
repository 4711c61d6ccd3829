// Subtitle files: reading SubRip (".srt") and WebVTT (".vtt") files into timed lines, and writing
// timed lines as SubRip.
//
// The reader is lenient about format: it ignores the file's extension, needs neither the WebVTT
// header nor SRT sequence numbers, and skips every block that does not make a usable line; only a
// file that yields no line at all is refused. The 1 MiB limit bounds the work: the file, its
// decoded text and its normalised copy are held at once, and every pass is linear in the text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv_shared {

// One timed line, in milliseconds from the top of the song. `text` holds one or more lines joined
// by "\n", each trimmed and non-empty. Lines the reader answers always end after they start.
struct CueView {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;

  bool operator==(const CueView&) const = default;
};

struct SubtitleError {
  // The file's size or its bytes could not be read; `error` is the system's text.
  struct Io {
    std::string error;
    bool operator==(const Io&) const = default;
  };
  struct TooLarge {
    std::uint64_t size = 0;
    bool operator==(const TooLarge&) const = default;
  };
  struct NoLines {
    bool operator==(const NoLines&) const = default;
  };

  std::variant<Io, TooLarge, NoLines> kind;

  // "the subtitle file could not be read: {error}", "the file is {size} bytes, too large to be
  // subtitles", "no timed lines were found in it — is it an .srt or .vtt file?"
  std::string text() const;
  bool operator==(const SubtitleError&) const = default;
};

// The largest subtitle file read; a file of exactly this size is read.
inline constexpr std::uint64_t kMaxSubtitleBytes = 1048576;

// The file's lines, earliest first (never empty), or why there are none. Only a regular file is
// read, and never more than the limit, even when the file grows while it is read.
std::expected<std::vector<CueView>, SubtitleError> import_subtitles(const std::filesystem::path& path);

// The file's bytes as text: valid UTF-8 without its leading byte-order marks, or else ISO 8859-1
// (each byte the character of that code point). Never fails.
std::string decode_subtitle_text(std::string_view bytes);

// The lines the text holds, sorted by start with equal starts in file order; possibly empty.
std::vector<CueView> parse_subtitles(std::string_view text);

// "[hh:]mm:ss[,fff]" (or "." before the fraction) in milliseconds; none when the text is not a
// timestamp, including one whose milliseconds do not fit in 64 bits.
std::optional<std::uint64_t> parse_cue_timestamp(std::string_view text);

// One text line with its tags ("<...>", "{...}") removed, "&lt;", "&gt;", "&nbsp;" and "&amp;"
// decoded and white space trimmed; none when nothing is left.
std::optional<std::string> clean_cue_text(std::string_view line);

// A line's text as the SRT writer writes it and the reader reads it back: split at every line
// break the reader knows ("\r\n", a lone "\r", "\n"), each piece trimmed of white space, the
// empty ones dropped, the rest joined by "\n". So a lone CR is a line break on both sides, and a
// blank line never ends a cue early.
std::string written_text(std::string_view text);

// The lines an editor sent that are worth saving: those that end after they start and whose text,
// trimmed, is not empty, each with its text as it will be written (`written_text`), sorted by start
// (equal starts in the order given). What is saved reads back as these lines.
std::vector<CueView> lines_worth_saving(std::vector<CueView> lines);

// A time as SRT writes it: "hh:mm:ss,mmm", hours taking more digits above 99.
std::string format_srt_time(std::uint64_t ms);

// The lines as an SRT file, in the order given and numbered from 1: UTF-8 without a byte-order
// mark, LF line ends, each block ending in a blank line, each text as `written_text` gives it.
std::string format_srt(std::span<const CueView> lines);

}  // namespace kiv_shared
