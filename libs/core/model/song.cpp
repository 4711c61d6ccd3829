#include "core/model/song.hpp"

#include "shared/unicode.hpp"

namespace kiv_core {

std::string SongError::text() const {
  struct Text {
    std::string operator()(const NoName&) const { return "a song needs a name"; }
    std::string operator()(const UnplayableFile& e) const {
      return std::string(kiv_shared::track_role_name(e.role)) + " points at " + e.file +
             ", which is not a format this version can play";
    }
    std::string operator()(const NoBackingTrack&) const { return "a song must have a backing track"; }
  };
  return std::visit(Text{}, problem);
}

std::ostream& operator<<(std::ostream& out, const SongError& error) {
  return out << error.text();
}

Song Song::create(std::string name) {
  Song song;
  song.id = kiv_shared::SongId::generate();
  song.name = std::move(name);
  return song;
}

void Song::set_audio(TrackRole role, RelativePath path) {
  if (role == TrackRole::Backing) {
    duration.reset();
    sample_rate.reset();
  }
  audio.insert_or_assign(role, AudioAsset::create(std::move(path)));
}

std::optional<AudioAsset> Song::remove_audio_role(TrackRole role) {
  if (role == TrackRole::Backing) {
    duration.reset();
    sample_rate.reset();
  }
  const auto found = audio.find(role);
  if (found == audio.end()) return std::nullopt;
  AudioAsset removed = std::move(found->second);
  audio.erase(found);
  return removed;
}

const AudioAsset* Song::audio_for_role(TrackRole role) const {
  const auto found = audio.find(role);
  return found == audio.end() ? nullptr : &found->second;
}

std::vector<TrackRole> Song::missing_roles() const {
  std::vector<TrackRole> missing;
  for (auto role : kiv_shared::kTrackRoles) {
    if (!audio.contains(role)) missing.push_back(role);
  }
  return missing;
}

std::set<std::string> Song::media_paths() const {
  std::set<std::string> paths;
  for (const auto& [role, asset] : audio) paths.insert(asset.path.as_str());
  for (const auto& asset : assets) paths.insert(asset.path.as_str());
  if (video) paths.insert(video->path.as_str());
  if (subtitles) paths.insert(subtitles->path.as_str());
  return paths;
}

std::vector<SongError> Song::problems() const {
  std::vector<SongError> found;
  if (kiv_shared::trim_whitespace(name).empty()) found.push_back(SongError{SongError::NoName{}});
  if (!audio.contains(TrackRole::Backing)) found.push_back(SongError{SongError::NoBackingTrack{}});
  for (const auto& [role, asset] : audio) {
    if (!audio_format_from_extension(asset.path.as_str())) {
      found.push_back(SongError{SongError::UnplayableFile{role, asset.path.as_str()}});
    }
  }
  return found;
}

}  // namespace kiv_core
