// Fuzzes the subtitle reader with any bytes as a file's content. Besides crashes and undefined
// behaviour it stops on a broken promise: text that is not UTF-8, a line that does not end after
// it starts, an empty or untrimmed text line, lines out of order, or a line that the SRT writer
// does not write back to the same line.
#include "shared/subtitles.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/json_parser.hpp"
#include "shared/unicode.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      kiv_shared::decode_subtitle_text(std::string_view(reinterpret_cast<const char*>(data), size));
  check(kiv_shared::json::is_valid_utf8(text));
  const auto lines = kiv_shared::parse_subtitles(text);
  bool plain = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    check(line.start_ms < line.end_ms);
    check(!line.text.empty() && kiv_shared::json::is_valid_utf8(line.text));
    if (i > 0) check(lines[i - 1].start_ms <= line.start_ms);
    std::size_t at = 0;
    while (at <= line.text.size()) {
      auto end = line.text.find('\n', at);
      if (end == std::string::npos) end = line.text.size();
      const auto piece = std::string_view(line.text).substr(at, end - at);
      check(!piece.empty() && kiv_shared::trim_whitespace(piece) == piece);
      at = end + 1;
    }
    // What the reader would take for a tag or an entity does not come back as it went out.
    if (line.text.find_first_of("<{&") != std::string::npos) plain = false;
  }
  if (plain && !lines.empty()) check(kiv_shared::parse_subtitles(kiv_shared::format_srt(lines)) == lines);
  (void)kiv_shared::parse_cue_timestamp(std::string_view(text).substr(0, 64));
  return 0;
}
