/*
 * Gives features and statuses the fixed words of their JSON form; the returned views point at
 * string literals, so they stay valid for the whole run.
 */
#include "core/features.hpp"

namespace kiv_core {

std::string_view feature_key(Feature feature) {
  switch (feature) {
    case Feature::Audio:
      return "audio";
    case Feature::Playback:
      return "playback";
    case Feature::Controllers:
      return "controllers";
    case Feature::Plugins:
      return "plugins";
    case Feature::Devices:
      return "devices";
    case Feature::Video:
      return "video";
    case Feature::Lyrics:
      return "lyrics";
    case Feature::Lighting:
      return "lighting";
    case Feature::Automation:
      return "automation";
    case Feature::Mixer:
      return "mixer";
    case Feature::Editor:
      return "editor";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "audio";
}

std::string_view FeatureStatus::state() const {
  if (std::holds_alternative<Available>(kind)) return "available";
  if (std::holds_alternative<Unavailable>(kind)) return "unavailable";
  // The variant's one remaining alternative.
  return "notImplemented";
}

}  // namespace kiv_core
