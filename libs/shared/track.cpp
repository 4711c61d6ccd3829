/*
 * Turns roles and parts into texts, and role keys back into roles. The parser compares against
 * track_role_key, so both directions share one table.
 */
#include "shared/track.hpp"

namespace kiv_shared {

std::string_view track_role_key(TrackRole role) {
  // The role's number is the index, so the keys must stay in the enum's order.
  return kTrackRoleKeys[static_cast<std::size_t>(role)];
}

std::string_view track_role_name(TrackRole role) {
  switch (role) {
    case TrackRole::Backing:
      return "Backing";
    case TrackRole::Click:
      return "Click";
    case TrackRole::Guide:
      return "Guide";
  }
  // Reached only by a value outside the enumerators.
  return "Backing";
}

std::optional<TrackRole> parse_track_role(std::string_view key) {
  for (auto role : kTrackRoles)
    if (track_role_key(role) == key) return role;
  return std::nullopt;
}

std::string_view stem_name(Stem stem) {
  switch (stem) {
    case Stem::Drums:
      return "Drums";
    case Stem::Bass:
      return "Bass";
    case Stem::Other:
      return "Other";
    case Stem::Vocals:
      return "Vocals";
    case Stem::Guitar:
      return "Guitar";
    case Stem::Piano:
      return "Piano";
  }
  return "Other";
}

}  // namespace kiv_shared
