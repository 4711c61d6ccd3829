#include "audio/tags.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv_audio {

namespace {

bool starts_with(std::span<const unsigned char> bytes, std::string_view word) {
  return bytes.size() >= word.size() &&
         std::equal(word.begin(), word.end(), bytes.begin(),
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

std::uint32_t le32(std::span<const unsigned char> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Where `word` first lies in `bytes` at or after `from`.
std::optional<std::size_t> find(std::span<const unsigned char> bytes, std::string_view word,
                                std::size_t from) {
  if (from > bytes.size()) return std::nullopt;
  const auto at =
      std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), word.begin(), word.end(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
  if (at == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(at - bytes.begin());
}

// The bytes of the tag that `bytes` start with, by what its own header or footer says; none when
// they start with no tag, or with one that runs past them.
std::optional<std::size_t> tag_at(std::span<const unsigned char> b) {
  if (starts_with(b, "ID3") && b.size() >= 10) {
    const bool syncsafe = (b[6] | b[7] | b[8] | b[9]) < 0x80;
    if (b[3] < 2 || b[3] > 4 || b[4] == 0xFF || !syncsafe) return std::nullopt;
    const std::size_t size =
        std::size_t{b[6]} << 21 | std::size_t{b[7]} << 14 | std::size_t{b[8]} << 7 | b[9];
    const bool footer = b[3] == 4 && (b[5] & 0x10) != 0;
    const std::size_t whole = 10 + size + (footer ? 10 : 0);
    return whole <= b.size() ? std::optional(whole) : std::nullopt;
  }
  if (starts_with(b, "TAG+")) return b.size() >= 227 ? std::optional<std::size_t>(227) : std::nullopt;
  if (starts_with(b, "TAG")) return b.size() >= 128 ? std::optional<std::size_t>(128) : std::nullopt;
  constexpr std::uint32_t kApeIsHeader = 1u << 29;
  if (starts_with(b, "APETAGEX") && b.size() >= 32) {
    // A header: its size counts the items and the footer after it.
    if ((le32(b, 20) & kApeIsHeader) == 0) return std::nullopt;
    const std::size_t whole = 32 + std::size_t{le32(b, 12)};
    return whole <= b.size() ? std::optional(whole) : std::nullopt;
  }
  if (starts_with(b, "LYRICSBEGIN")) {
    // Lyrics3 version 2 ends with its size (6 digits, from its start) and "LYRICS200"; version 1
    // with "LYRICSEND".
    for (auto end = find(b, "LYRICS200", 11); end; end = find(b, "LYRICS200", *end + 1)) {
      if (*end < 6) continue;
      std::size_t size = 0;
      bool digits = true;
      for (std::size_t i = *end - 6; i < *end; ++i) {
        digits = digits && b[i] >= '0' && b[i] <= '9';
        size = size * 10 + (b[i] - '0');
      }
      if (digits && size == *end - 6) return *end + 9;
    }
    if (const auto end = find(b, "LYRICSEND", 11)) return *end + 9;
    return std::nullopt;
  }
  // APE items without a header of their own: the footer that ends them counts back to here.
  for (auto footer = find(b, "APETAGEX", 0); footer; footer = find(b, "APETAGEX", *footer + 1)) {
    if (*footer + 32 > b.size()) break;
    if ((le32(b, *footer + 20) & kApeIsHeader) == 0 && std::size_t{le32(b, *footer + 12)} == *footer + 32)
      return *footer + 32;
  }
  return std::nullopt;
}

}  // namespace

bool only_tags(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return false;
  while (!bytes.empty()) {
    const auto tag = tag_at(bytes);
    if (!tag || *tag == 0) return false;
    bytes = bytes.subspan(*tag);
  }
  return true;
}

}  // namespace kiv_audio
