/*
 * Words a device error as a sentence and supplies the parts of AudioBackend that can be derived
 * from its listings. The lookups each take one fresh listing from a virtual list call and pass it
 * with a predicate to first_of, so a backend that implements the listings gets them without more
 * code.
 */
#include "core/audio_backend.hpp"

#include <algorithm>

namespace kiv_core {

std::string AudioDeviceError::text() const {
  if (std::holds_alternative<NotFound>(kind)) return "no audio interface was found";
  if (const auto* gone = std::get_if<Gone>(&kind))
    return "the audio interface " + gone->interface + " is no longer connected";
  // Only Unreachable is left by now; with a further alternative in the variant, std::get would
  // throw here for it.
  return "the audio system could not be reached: " + std::get<Unreachable>(kind).reason;
}

namespace {

// Keeps three outcomes apart: a failed listing gives its error, a listing without a match gives an
// empty optional, and a match gives the device.
template <class Pred>
std::expected<std::optional<AudioDeviceInfo>, AudioDeviceError> first_of(
    const std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError>& listed, Pred pred) {
  if (!listed) return std::unexpected(listed.error());
  auto found = std::find_if(listed->begin(), listed->end(), pred);
  if (found == listed->end()) return std::optional<AudioDeviceInfo>{};
  // Copies the device out, because the callers pass a temporary listing that is gone once they
  // return.
  return std::optional<AudioDeviceInfo>{*found};
}

}  // namespace

std::expected<std::optional<AudioDeviceInfo>, AudioDeviceError> AudioBackend::default_output_device() const {
  return first_of(list_output_devices(), [](const AudioDeviceInfo& d) { return d.is_default; });
}

std::expected<std::optional<AudioDeviceInfo>, AudioDeviceError> AudioBackend::find_output_device(
    const kiv_shared::AudioDeviceId& id) const {
  return first_of(list_output_devices(), [&](const AudioDeviceInfo& d) { return d.id == id; });
}

std::optional<std::string> AudioBackend::refuses_monitors(const kiv_shared::AudioDeviceId&) const {
  return std::nullopt;
}

std::expected<std::optional<AudioDeviceInfo>, AudioDeviceError> AudioBackend::default_input_device() const {
  return first_of(list_input_devices(), [](const AudioDeviceInfo& d) { return d.is_default; });
}

}  // namespace kiv_core
