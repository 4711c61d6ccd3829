// Fuzzes the signal payload's hex text and the reading of a loaded signal file with any bytes.
// Besides crashes and undefined behaviour it stops on a broken promise: parsed bytes that are empty
// or do not come back from their own canonical text, a refusal at a place outside the text, a file
// taken raw that is not its contents, or a text file not read as the hex text it holds.
//
// The first byte chooses: odd, the rest is typed hex text; even, the rest is a file's contents and
// the second byte picks its extension.
#include <unicode/utf8.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/devices.hpp"

namespace {

using kiv_core::Bytes;
using kiv_core::SignalBytesError;

void check(bool ok) {
  if (!ok) std::abort();
}

// The number of characters of the text, an invalid byte counting as one, as the parser counts.
std::uint64_t characters(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::uint64_t n = 0;
  for (std::int32_t i = 0; i < length; ++n) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    (void)c;
  }
  return n;
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void check_text(std::string_view text) {
  auto parsed = kiv_core::parse_hex(text);
  if (parsed) {
    check(!parsed->empty());
    const std::string canonical = kiv_core::format_hex(*parsed);
    check(canonical.size() == parsed->size() * 3 - 1);
    check(canonical.find('\n') == std::string::npos || parsed->size() > 16);
    auto again = kiv_core::parse_hex(canonical);
    check(again.has_value() && *again == *parsed);
    return;
  }
  const SignalBytesError& e = parsed.error();
  const std::string message = e.message();
  check(!message.empty());
  switch (e.kind) {
    case SignalBytesError::Kind::NotHexDigit:
      check(e.position >= 1 && e.position <= characters(text));
      check(!e.character.empty() && valid_utf8(e.character));
      break;
    case SignalBytesError::Kind::OddDigits:
      check(e.count % 2 == 1);
      break;
    case SignalBytesError::Kind::NoBytes:
      break;
    case SignalBytesError::Kind::EmptyFile:
    case SignalBytesError::Kind::NotText:
      check(false);  // only files give these
  }
}

void check_file(const Bytes& contents, std::optional<std::string_view> extension) {
  auto read = kiv_core::signal_bytes_from_file(contents, extension);
  if (contents.empty()) {
    check(!read && read.error().kind == SignalBytesError::Kind::EmptyFile);
    return;
  }
  const bool raw = extension && extension->size() == 3 && (((*extension)[0] | 0x20) == 'b') &&
                   (((*extension)[1] | 0x20) == 'i') && (((*extension)[2] | 0x20) == 'n');
  if (raw) {
    check(read.has_value() && *read == contents);
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(contents.data()), contents.size());
  if (!valid_utf8(text)) {
    check(!read && read.error().kind == SignalBytesError::Kind::NotText);
    return;
  }
  const auto typed = kiv_core::parse_hex(text);
  check(read.has_value() == typed.has_value());
  if (read) {
    check(*read == *typed);
  } else {
    check(read.error() == typed.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    check_text(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  static constexpr std::array<std::optional<std::string_view>, 8> kExtensions = {
      std::nullopt, "bin", "BIN", "Bin", "hex", "txt", "bi", "binn"};
  const auto extension = size > 1 ? kExtensions[data[1] % kExtensions.size()] : std::nullopt;
  const std::size_t skip = size > 1 ? 2 : 1;
  check_file(Bytes(data + skip, data + size), extension);
  return 0;
}
