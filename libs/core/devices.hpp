// The saved Bluetooth LE stage devices and their stored signals, as the device service holds them
// and the library stores them, with the hex text in which the musician sees and types a payload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/ids.hpp"

namespace kiv_core {

using Bytes = std::vector<std::uint8_t>;

// How a signal's bytes are written to its characteristic.
enum class WriteView : std::uint8_t { WithoutResponse, WithResponse };

// "withoutResponse", "withResponse".
std::string_view write_view_key(WriteView view);

// The reply that confirms a signal: one that arrives on `characteristic` and begins with `prefix`
// (never empty).
struct ReplyMatch {
  kiv_shared::Uuid characteristic;
  Bytes prefix;
  bool operator==(const ReplyMatch&) const = default;
};

// One named, stored payload.
struct Signal {
  kiv_shared::SignalId id;
  std::string name;  // trimmed, never empty
  kiv_shared::Uuid characteristic;
  Bytes bytes;  // never empty
  WriteView write = WriteView::WithoutResponse;
  std::optional<ReplyMatch> expect;
  std::optional<std::uint32_t> lead_ms;
  bool operator==(const Signal&) const = default;
};

// A device's signals in the musician's order, the order "next" walks. Ids are unique in a list.
struct SignalList {
  std::vector<Signal> signals;

  // Replaces the signal with the same id in place, or appends it; answers its id.
  kiv_shared::SignalId upsert(Signal signal);
  bool operator==(const SignalList&) const = default;
};

// A saved device.
struct Device {
  kiv_shared::DeviceId id;
  std::string name;  // trimmed, never empty
  SignalList signals;
  bool operator==(const Device&) const = default;
};

// Why a payload text or file gives no bytes.
struct SignalBytesError {
  enum class Kind : std::uint8_t { NoBytes, NotHexDigit, OddDigits, EmptyFile, NotText };
  Kind kind = Kind::NoBytes;
  std::string character;       // NotHexDigit: the offending character, as UTF-8
  std::uint64_t position = 0;  // NotHexDigit: its 1-based place among the text's characters
  std::uint64_t count = 0;     // OddDigits: the number of digits

  static SignalBytesError of(Kind kind) {
    SignalBytesError e;
    e.kind = kind;
    return e;
  }
  std::string message() const;
  bool operator==(const SignalBytesError&) const = default;
};

// Each byte as two lower-case hex digits, a space between bytes and a line feed instead of the
// space before every 17th, 33rd, ... byte (16 bytes a line). No bytes give the empty text.
std::string format_hex(const Bytes& bytes);

// Reads typed hex: tab, line feed, form feed, carriage return, space, ",", "-" and ":" separate
// groups; "0x" or "0X" at the start of a group is skipped; digits of either case pair up across
// separators into bytes. Never answers empty bytes.
std::expected<Bytes, SignalBytesError> parse_hex(std::string_view text);

// A loaded file's bytes: taken raw when the extension is "bin" in any case, else read as hex text.
std::expected<Bytes, SignalBytesError> signal_bytes_from_file(const Bytes& contents,
                                                              std::optional<std::string_view> extension);

}  // namespace kiv_core
