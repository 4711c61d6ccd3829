/*
 * Converts signal payloads between bytes and hex text and keeps a signal list free of repeated
 * ids. A loaded file enters through signal_bytes_from_file, which either hands the contents back
 * raw or proves them to be UTF-8 and passes them on to parse_hex. What format_hex writes can be
 * read back by parse_hex, because its spaces and line feeds count as separators there. Failures
 * travel as SignalBytesError values, and message() turns them into text only when asked.
 */
#include "core/devices.hpp"

#include <unicode/utf8.h>

namespace kiv_core {

std::string_view write_view_key(WriteView view) {
  return view == WriteView::WithResponse ? "withResponse" : "withoutResponse";
}

kiv_shared::SignalId SignalList::upsert(Signal signal) {
  // Copied out first, because signal is moved from before the id is returned.
  const auto id = signal.id;
  for (auto& s : signals) {
    if (s.id == id) {
      s = std::move(signal);
      return id;
    }
  }
  signals.push_back(std::move(signal));
  return id;
}

std::string SignalBytesError::message() const {
  switch (kind) {
    case Kind::NoBytes:
      return "there are no bytes to send";
    case Kind::NotHexDigit:
      return "\"" + character + "\" at character " + std::to_string(position) + " is not a hex digit";
    case Kind::OddDigits:
      return "the hex has an odd number of digits (" + std::to_string(count) + "); every byte needs two";
    case Kind::EmptyFile:
      return "the file is empty";
    case Kind::NotText:
      return "the file is not text, so it cannot be hex; save raw bytes with a .bin extension";
  }
  return {};
}

std::string format_hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += (i % 16 == 0) ? '\n' : ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

std::expected<Bytes, SignalBytesError> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> nibbles;
  bool group_start = true;
  std::uint64_t position = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    // Steps i past one whole character and leaves c negative if the bytes are ill-formed, so
    // position counts characters while i counts bytes.
    U8_NEXT(s, i, length, c);
    ++position;
    switch (c) {
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
      case ',':
      case '-':
      case ':':
        group_start = true;
        continue;
      default:
        break;
    }
    // i already stands on the character after the zero. The prefix counts only at a group's start:
    // "0x1F" gives 1F, but in "10x2" the x is refused as character 3.
    if (group_start && c == '0' && i < length &&
        (text[static_cast<std::size_t>(i)] == 'x' || text[static_cast<std::size_t>(i)] == 'X')) {
      ++i;
      ++position;
      group_start = false;
      continue;
    }
    int value = -1;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value = c - 'A' + 10;
    if (value < 0) {
      auto e = SignalBytesError::of(SignalBytesError::Kind::NotHexDigit);
      // An invalid byte shows as the replacement character, one character of the text.
      e.character = c < 0 ? std::string("\xEF\xBF\xBD")
                          : std::string(text.substr(static_cast<std::size_t>(start),
                                                    static_cast<std::size_t>(i - start)));
      e.position = position;
      return std::unexpected(e);
    }
    nibbles.push_back(static_cast<std::uint8_t>(value));
    group_start = false;
  }
  if (nibbles.empty()) return std::unexpected(SignalBytesError::of(SignalBytesError::Kind::NoBytes));
  // Checked over the whole text, not by group: "a bc d" has four digits and gives ab cd, while "ab
  // c" is refused with count 3.
  if (nibbles.size() % 2 != 0) {
    auto e = SignalBytesError::of(SignalBytesError::Kind::OddDigits);
    e.count = nibbles.size();
    return std::unexpected(e);
  }
  Bytes out;
  out.reserve(nibbles.size() / 2);
  for (std::size_t k = 0; k < nibbles.size(); k += 2)
    out.push_back(static_cast<std::uint8_t>((nibbles[k] << 4) | nibbles[k + 1]));
  return out;
}

std::expected<Bytes, SignalBytesError> signal_bytes_from_file(const Bytes& contents,
                                                              std::optional<std::string_view> extension) {
  // Comes before the extension test, so an empty "bin" file is refused too.
  if (contents.empty()) return std::unexpected(SignalBytesError::of(SignalBytesError::Kind::EmptyFile));
  // The extension is expected without its dot; ".bin" has four characters and would be read as
  // hex.
  if (extension && extension->size() == 3) {
    std::string lower(*extension);
    for (auto& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == "bin") return contents;
  }
  const std::string_view text(reinterpret_cast<const char*>(contents.data()), contents.size());
  const auto* s = contents.data();
  const auto length = static_cast<std::int32_t>(contents.size());
  // The whole file is checked before any parsing, so an ill-formed byte near the end gives NotText
  // even if an earlier character is no hex digit.
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::unexpected(SignalBytesError::of(SignalBytesError::Kind::NotText));
  }
  return parse_hex(text);
}

}  // namespace kiv_core
