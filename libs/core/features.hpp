// The program's switchable capabilities and what the start-up probe found of each. Filled once at
// start-up and reported in the engine snapshot; nothing switches a feature on or off by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kiv_core {

// In registry order, which is also the order of its JSON object.
enum class Feature : std::uint8_t {
  Audio,
  Playback,
  Controllers,
  Plugins,
  Devices,
  Video,
  Lyrics,
  Lighting,
  Automation,
  Mixer,
  Editor,
};

inline constexpr std::array<Feature, 11> kFeatures{Feature::Audio,   Feature::Playback, Feature::Controllers,
                                                   Feature::Plugins, Feature::Devices,  Feature::Video,
                                                   Feature::Lyrics,  Feature::Lighting, Feature::Automation,
                                                   Feature::Mixer,   Feature::Editor};

// "audio", "playback", ...: the JSON key.
std::string_view feature_key(Feature feature);

struct FeatureStatus {
  struct Available {
    bool operator==(const Available&) const = default;
  };
  struct Unavailable {
    std::string reason;  // a plain-language text
    bool operator==(const Unavailable&) const = default;
  };
  struct NotImplemented {
    bool operator==(const NotImplemented&) const = default;
  };

  std::variant<Available, Unavailable, NotImplemented> kind = NotImplemented{};

  static FeatureStatus available() { return {Available{}}; }
  static FeatureStatus unavailable(std::string reason) { return {Unavailable{std::move(reason)}}; }
  static FeatureStatus not_implemented() { return {NotImplemented{}}; }

  // "available", "unavailable", "notImplemented": the "state" tag of the JSON form.
  std::string_view state() const;

  bool operator==(const FeatureStatus&) const = default;
};

// Every feature exactly once, in `Feature` order. A plain value: copied into the engine.
class FeatureRegistry {
 public:
  // Every feature not implemented.
  FeatureRegistry() = default;

  void set(Feature feature, FeatureStatus status) { statuses_[index(feature)] = std::move(status); }
  const FeatureStatus& get(Feature feature) const { return statuses_[index(feature)]; }

  // Visits every feature with its status, in registry order.
  template <class F>
  void for_each(F&& visit) const {
    for (auto feature : kFeatures) visit(feature, get(feature));
  }

  bool operator==(const FeatureRegistry&) const = default;

 private:
  static std::size_t index(Feature feature) { return static_cast<std::size_t>(feature); }

  std::array<FeatureStatus, kFeatures.size()> statuses_{};
};

}  // namespace kiv_core
