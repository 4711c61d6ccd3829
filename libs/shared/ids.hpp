// Identities minted by the core (random version-4 UUIDs) and identities handed over by the
// operating system (opaque text, never parsed).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_shared {

// A 128-bit UUID. Ordered and compared by its bytes read as one big-endian number, which is also
// the order of the lower-case texts.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 16 bytes from the system's random generator with the version nibble set to 4 and the variant
  // bits set to 10.
  static Uuid new_v4();
  // The 36-character hyphenated form (8-4-4-4-12 hex digits), in either case. Nothing else.
  static std::optional<Uuid> parse(std::string_view text);
  // The 36-character hyphenated lower-case form.
  std::string to_string() const;

  // Spelled out, so that a standard library whose std::array has no <=> (libc++ 16, the fuzz
  // build's) still orders by the bytes.
  std::strong_ordering operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;
};

// One kind of identity. The tag keeps a song's id from being handed where a setlist's is expected.
template <class Tag>
struct Id {
  Uuid uuid;

  static Id generate() { return Id{Uuid::new_v4()}; }
  static std::optional<Id> parse(std::string_view text) {
    auto u = Uuid::parse(text);
    if (!u) return std::nullopt;
    return Id{*u};
  }
  std::string to_string() const { return uuid.to_string(); }

  auto operator<=>(const Id&) const = default;
  bool operator==(const Id&) const = default;
};

struct SongTag {};
struct SetlistTag {};
struct SetlistEntryTag {};
struct ShowTag {};
struct MarkerTag {};
struct PinTag {};
struct AssetTag {};
struct TimelineEventTag {};
struct DeviceTag {};
struct SignalTag {};

using SongId = Id<SongTag>;
using SetlistId = Id<SetlistTag>;
using SetlistEntryId = Id<SetlistEntryTag>;
using ShowId = Id<ShowTag>;
using MarkerId = Id<MarkerTag>;
using PinId = Id<PinTag>;
using AssetId = Id<AssetTag>;
using TimelineEventId = Id<TimelineEventTag>;
using DeviceId = Id<DeviceTag>;
using SignalId = Id<SignalTag>;

// An audio output device's identity as the device list gives it. Opaque.
struct AudioDeviceId {
  std::string value;
  auto operator<=>(const AudioDeviceId&) const = default;
  bool operator==(const AudioDeviceId&) const = default;
};

// A MIDI port's identity. Opaque.
struct MidiPortId {
  std::string value;
  auto operator<=>(const MidiPortId&) const = default;
  bool operator==(const MidiPortId&) const = default;
};

}  // namespace kiv_shared

template <>
struct std::hash<kiv_shared::Uuid> {
  std::size_t operator()(const kiv_shared::Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes[i];
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};

template <class Tag>
struct std::hash<kiv_shared::Id<Tag>> {
  std::size_t operator()(const kiv_shared::Id<Tag>& id) const noexcept { return std::hash<kiv_shared::Uuid>{}(id.uuid); }
};
