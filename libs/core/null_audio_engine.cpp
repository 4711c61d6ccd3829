/*
 * Keeps the transport's commands in two atomics, which status and debug_form read back, so a
 * command shows in the next status with no audio thread behind it. Stop rewinds to zero, while
 * pause and halt keep the position.
 */
#include "core/null_audio_engine.hpp"

namespace kiv_core {

std::string NullAudioEngine::debug_form() const {
  return std::string("NullAudioEngine { playing: ") + (playing_.load() ? "true" : "false") +
         ", position: " + std::to_string(position_.load()) + " }";
}

std::string NullAudioEngine::name() const {
  return "none";
}

std::expected<LoadedSong, EngineError> NullAudioEngine::load_song(const LoadRequest&) {
  // Loading leaves the position and the playing flag as they were.
  return LoadedSong{std::nullopt, {}, {}, std::nullopt, kiv_shared::kDefaultSampleRate};
}

EngineResult NullAudioEngine::play() {
  playing_.store(true);
  return {};
}

EngineResult NullAudioEngine::pause() {
  playing_.store(false);
  return {};
}

EngineResult NullAudioEngine::stop() {
  position_.store(0);
  playing_.store(false);
  return {};
}

EngineResult NullAudioEngine::seek(Frames position) {
  // Taken unclamped, since no song length is kept here.
  position_.store(position.value);
  return {};
}

EngineStatus NullAudioEngine::status() const {
  EngineStatus status;
  status.position = Frames{position_.load()};
  status.playing = playing_.load();
  return status;
}

void NullAudioEngine::halt() {
  playing_.store(false);
}

}  // namespace kiv_core
