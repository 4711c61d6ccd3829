// Track roles and separated parts: the two ways a song's audio is split.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv_shared {

// The audio file roles of a song. Each role has an enabled switch and a level 0..1, enabled at 1.0
// by default. Ordered maps keyed by a role iterate in this order.
enum class TrackRole : std::uint8_t { Backing, Click, Guide };

inline constexpr std::array<TrackRole, 3> kTrackRoles{TrackRole::Backing, TrackRole::Click, TrackRole::Guide};
// The stored and JSON form of each role, in the order of kTrackRoles.
inline constexpr std::array<std::string_view, 3> kTrackRoleKeys{"backing", "click", "guide"};

// "backing", "click", "guide": the stored and JSON form.
std::string_view track_role_key(TrackRole role);
// "Backing", "Click", "Guide": the form in texts shown to the musician and in log fields.
std::string_view track_role_name(TrackRole role);
// Reads the stored form; exactly the three keys, case-sensitive.
std::optional<TrackRole> parse_track_role(std::string_view key);

// The kinds of separated part. Ordered maps keyed by a part iterate in this order.
enum class Stem : std::uint8_t { Drums, Bass, Other, Vocals, Guitar, Piano };

inline constexpr std::array<Stem, 6> kStems{Stem::Drums,  Stem::Bass,   Stem::Other,
                                            Stem::Vocals, Stem::Guitar, Stem::Piano};

// "Drums", "Bass", "Other", "Vocals", "Guitar", "Piano": the form in log fields.
std::string_view stem_name(Stem stem);

}  // namespace kiv_shared
