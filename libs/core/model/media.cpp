/*
 * Makes the records of attached files, each with a fresh id and the current time, and tells a
 * file's stamp and audio format. The format is judged from the path's text alone, without opening
 * the file.
 */
#include "core/model/media.hpp"

#include <sys/stat.h>

namespace kiv_core {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  // A symbolic link is followed, so a link to a regular file gets its target's stamp.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The seconds are widened to 64 bits before they are multiplied: 2 s and 5 ns give 2000000005.
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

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
