/*
 * Checks that the feature registry lists its features in a fixed order, whether or not a status
 * was set, and that setting one again replaces its status.
 */
#include "core/features.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiv_core;

TEST(FeatureRegistry, HoldsEveryFeatureOnceInItsOrder) {
  FeatureRegistry registry;
  registry.set(Feature::Audio, FeatureStatus::unavailable("no audio interface is connected"));
  registry.set(Feature::Video, FeatureStatus::available());
  registry.set(Feature::Video, FeatureStatus::available());  // replaces, never adds

  std::vector<std::string> seen;
  registry.for_each([&](Feature feature, const FeatureStatus& status) {
    seen.push_back(std::string(feature_key(feature)) + "=" + std::string(status.state()));
  });
  // Nine of the eleven entries were never set and still appear, as notImplemented. Video was set
  // twice but is listed once, at its own sixth place.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "audio=unavailable", "playback=notImplemented", "controllers=notImplemented",
                      "plugins=notImplemented", "devices=notImplemented", "video=available",
                      "lyrics=notImplemented", "lighting=notImplemented", "automation=notImplemented",
                      "mixer=notImplemented", "editor=notImplemented"}));
  // `std::get` throws if Audio holds another kind of status, which also fails the test.
  EXPECT_EQ(std::get<FeatureStatus::Unavailable>(registry.get(Feature::Audio).kind).reason,
            "no audio interface is connected");
}
