/*
 * Turns an EngineError into one plain sentence, adding the reason for CannotPlay and passing a
 * Message through unchanged.
 */
#include "core/audio_engine.hpp"

namespace kiv_core {

std::string EngineError::text() const {
  if (std::holds_alternative<NoInterface>(kind)) return "no audio interface is connected";
  if (const auto* cannot = std::get_if<CannotPlay>(&kind))
    return "the audio interface cannot play this song: " + cannot->reason;
  if (const auto* message = std::get_if<Message>(&kind)) return message->text;
  // Stopped is the one kind left here.
  return "the audio engine has stopped";
}

}  // namespace kiv_core
