#include "core/model/media.hpp"

namespace kiv_core {

AudioAsset AudioAsset::create(RelativePath path) {
  return AudioAsset{kiv_shared::AssetId::generate(), std::move(path), kiv_shared::timestamp_now(),
                    std::nullopt, std::nullopt};
}

VideoAsset VideoAsset::create(RelativePath path, VideoShape shape) {
  return VideoAsset{kiv_shared::AssetId::generate(), std::move(path), kiv_shared::timestamp_now(),
                    std::move(shape)};
}

SubtitleAsset SubtitleAsset::create(RelativePath path, std::uint32_t cues) {
  return SubtitleAsset{kiv_shared::AssetId::generate(), std::move(path), kiv_shared::timestamp_now(), cues};
}

std::optional<AudioFormat> audio_format_from_extension(std::string_view path) {
  const auto ext = kiv_shared::path_extension_lower(path);
  if (!ext) return std::nullopt;
  if (*ext == "wav") return AudioFormat::Wav;
  if (*ext == "flac") return AudioFormat::Flac;
  if (*ext == "aiff" || *ext == "aif") return AudioFormat::Aiff;
  if (*ext == "ogg") return AudioFormat::Ogg;
  if (*ext == "mp3") return AudioFormat::Mp3;
  return std::nullopt;
}

}  // namespace kiv_core
