/*
 * Keeps a song's tracks, one asset per role, and works out and words what is wrong with the song.
 * The problems are gathered from what is stored in the song and its assets, as values that carry
 * roles, rates and frame positions; turning one into a sentence is a separate step, done by a
 * visitor with the helpers above it. The backing role is special: attaching or detaching it clears
 * the song's measured duration and rate, on which the rate comparison here and the setlist lengths
 * depend.
 */
#include "core/model/song.hpp"

#include "shared/relative_path.hpp"
#include "shared/unicode.hpp"
#include "shared/words.hpp"

namespace kiv_core {

namespace {

// A damaged file is told by at most this many stretches, and how many more there are.
constexpr std::size_t kStretchesTold = 3;

std::string track_of(TrackRole role, const std::string& song) {
  return std::string(kiv_shared::track_role_key(role)) + " of " + song;
}

// What the song does once the track has fallen silent at `from`.
std::string without_it(const kiv_shared::FileChange& c, Frames from) {
  // The song must last strictly beyond the point of silence. With silence from 0:07, a song of
  // 0:10 plays on without the track, while one of 0:07, or of unknown length, is said to end
  // there. Both answers open with a comma because they are appended to a sentence.
  if (c.song_lasts && *c.song_lasts > from)
    return ", then the song plays on without it to " + kiv_shared::clock_text(*c.song_lasts, c.rate);
  return ", and the song ends there";
}

std::string changed_text(const std::string& song, TrackRole role, const kiv_shared::FileChange& c) {
  using Kind = kiv_shared::FileChange::Kind;
  const std::string track(kiv_shared::track_role_key(role));
  const auto clock = [&](Frames f) { return kiv_shared::clock_text(f, c.rate); };
  const std::string head =
      song + "'s " + track + " changed while " + (c.playing ? "playing" : "paused") + ": " + c.file;
  switch (c.kind) {
    case Kind::Rewritten:
      // An unknown new length is dealt with first, because the two cases after it dereference
      // `lasts`.
      if (!c.lasts) return head + " was rewritten; TESKA plays it as it is now from " + clock(c.at);
      // The new file has nothing left to play at the song's position. With the song at 0:04 and a
      // file now ending at 0:03, silence starts at 0:04, not 0:03, which is why without_it is
      // given the song's position.
      if (*c.lasts <= c.at)
        return head + " was rewritten and now ends at " + clock(*c.lasts) + ", before " + clock(c.at) +
               " where the song was; the " + track + " is silent from there" + without_it(c, c.at);
      // The tail is added only when the song is known to outlast the track; otherwise without_it
      // would add that the song ends there, which this sentence leaves out.
      return head + " was rewritten and now lasts " + clock(*c.lasts) + "; TESKA plays it as it is now from " +
             clock(c.at) + " to " + clock(*c.lasts) +
             (c.song_lasts && *c.song_lasts > *c.lasts ? without_it(c, *c.lasts) : "");
    case Kind::Unreadable:
      return head + " was rewritten and cannot be read (" + c.error + "); the " + track + " is silent from " +
             clock(c.at) + without_it(c, c.at);
    case Kind::Unfit:
      return head + " was rewritten and no longer fits the song (" + c.error + "); the " + track +
             " is silent from " + clock(c.at) + without_it(c, c.at);
    case Kind::Replaced:
      return head + " was replaced by another file; TESKA plays the one it opened to its end, and the new one "
                    "from the song's next start";
    case Kind::Removed:
      return head + " was removed; TESKA plays it to its end as it opened it, and cannot start the song again "
                    "without it";
  }
  // Reached only by a kind that matches no case above; the text then tells just that the file
  // changed.
  return head;
}

std::string stretch_text(const FrameRange& r, kiv_shared::SampleRate rate) {
  const std::string from = kiv_shared::clock_text(r.from, rate), to = kiv_shared::clock_text(r.to, rate);
  // Compares the clock texts, not the frames, so a short stretch whose two ends both read 0:19
  // becomes "at 0:19" and not "from 0:19 to 0:19".
  return from == to ? "at " + from : "from " + from + " to " + to;
}

}  // namespace

std::string SongError::text() const {
  struct Text {
    std::string operator()(const NoName&) const { return "a song needs a name"; }
    std::string operator()(const UnplayableFile& e) const {
      // Takes the role's name, not its key, because the word opens the sentence here.
      return std::string(kiv_shared::track_role_name(e.role)) + " points at " + e.file +
             ", which is not a format this version can play";
    }
    std::string operator()(const NoBackingTrack&) const { return "a song must have a backing track"; }
    std::string operator()(const RateMismatch& e) const {
      const std::string first = std::to_string(e.first_rate);
      return "The " + track_of(e.role, e.song) + " is " + std::to_string(e.rate) + " Hz and its " +
             std::string(kiv_shared::track_role_key(e.first)) + " " + first +
             " Hz: TESKA cannot play the song until they agree; choose a " +
             std::string(kiv_shared::track_role_key(e.role)) + " file at " + first + " Hz";
    }
    std::string operator()(const Damaged& e) const {
      std::vector<std::string> where;
      for (std::size_t i = 0; i < e.stretches.size() && i < kStretchesTold; ++i)
        where.push_back(stretch_text(e.stretches[i], e.rate));
      // The remainder is added as one more item, so the joined list stays grammatical: five
      // stretches give three places and then "in 2 more places".
      if (e.stretches.size() > kStretchesTold)
        where.push_back("in " + std::to_string(e.stretches.size() - kStretchesTold) + " more places");
      return "The " + track_of(e.role, e.song) + " (" + e.file + ") is damaged " +
             kiv_shared::joined_with_and(where) + "; TESKA plays silence there";
    }
    std::string operator()(const ChangedWhilePlaying& e) const { return changed_text(e.song, e.role, e.change); }
    std::string operator()(const ReadsShort& e) const {
      const std::string plays = kiv_shared::clock_text(e.plays, e.rate);
      const std::string of = e.states ? " of its " + kiv_shared::clock_text(*e.states, e.rate) : "";
      return "The " + track_of(e.role, e.song) + " (" + e.file + ") cannot be read past " + plays + of +
             "; TESKA plays the first " + plays;
    }
    std::string operator()(const HoldsMore& e) const {
      const std::string plays = kiv_shared::clock_text(e.plays, e.rate);
      return "The " + track_of(e.role, e.song) + " (" + e.file + ") states " +
             kiv_shared::clock_text(e.states, e.rate) + " but holds " + plays + "; TESKA plays all " + plays;
    }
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

void Song::set_audio(TrackRole role, RelativePath path, std::optional<AudioCheck> check) {
  if (role == TrackRole::Backing) {
    // Both values describe the backing file alone, so other roles leave them in place. Until the
    // new backing is measured, Project::setlist_frames answers none for every setlist that has a
    // line with this song.
    duration.reset();
    sample_rate.reset();
  }
  AudioAsset asset = AudioAsset::create(std::move(path));
  asset.check = std::move(check);
  // Replaces the whole asset, so the findings stored with the earlier file no longer appear among
  // the problems.
  audio.insert_or_assign(role, std::move(asset));
}

std::optional<AudioAsset> Song::remove_audio_role(TrackRole role) {
  if (role == TrackRole::Backing) {
    duration.reset();
    sample_rate.reset();
  }
  const auto found = audio.find(role);
  if (found == audio.end()) return std::nullopt;
  // Moved out before the erase, which destroys the asset held in the map.
  AudioAsset removed = std::move(found->second);
  audio.erase(found);
  return removed;
}

const AudioAsset* Song::audio_for_role(TrackRole role) const {
  // The pointer leads into the map: detaching the role ends it, while attaching another file to
  // the role assigns in place, so the same pointer then shows the new asset.
  const auto found = audio.find(role);
  return found == audio.end() ? nullptr : &found->second;
}

std::vector<TrackRole> Song::missing_roles() const {
  std::vector<TrackRole> missing;
  // Walks the full list of roles, because the map holds only those that have audio.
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
  // The tracks are walked several times, not once, so that the answer is grouped by kind of
  // problem first and by role within each kind.
  for (const auto& [role, asset] : audio)
    if (asset.changed) found.push_back(SongError{SongError::ChangedWhilePlaying{name, role, *asset.changed}});
  // Trimmed first, so a name made only of white space counts as no name.
  if (kiv_shared::trim_whitespace(name).empty()) found.push_back(SongError{SongError::NoName{}});
  if (!audio.contains(TrackRole::Backing)) found.push_back(SongError{SongError::NoBackingTrack{}});
  for (const auto& [role, asset] : audio) {
    // Judged by the path's extension alone; the file's contents play no part here.
    if (!audio_format_from_extension(asset.path.as_str())) {
      found.push_back(SongError{SongError::UnplayableFile{role, asset.path.as_str()}});
    }
  }
  // The song plays at its first track's rate; the backing's is also the song's measured one.
  std::optional<std::pair<TrackRole, kiv_shared::SampleRate>> first;
  for (const auto& [role, asset] : audio) {
    // The first source present decides alone: once a check exists, the stated rate is not tried,
    // even if the check's rate is 0.
    std::optional<kiv_shared::SampleRate> rate;
    if (asset.check)
      rate = asset.check->sample_rate;
    else if (asset.stated_rate)
      rate = asset.stated_rate;
    else if (role == TrackRole::Backing)
      rate = sample_rate;
    // A track of unknown rate neither becomes the reference nor counts as a mismatch, so the
    // reference is the first track whose rate is known.
    if (!rate || *rate == 0) continue;
    if (!first) {
      first.emplace(role, *rate);
    } else if (*rate != first->second) {
      // Each track is compared with the reference, not with its neighbour. Rates of 44100, 48000
      // and 48000 in role order give two mismatches, both against the first track.
      found.push_back(SongError{SongError::RateMismatch{name, role, *rate, first->first, first->second}});
    }
  }
  for (const auto& [role, asset] : audio) {
    // Without a check there are no findings to report for this track. With one, the tests below
    // are independent, so a single track can add several problems.
    if (!asset.check) continue;
    const AudioCheck& c = *asset.check;
    const std::string file(kiv_shared::path_file_name(asset.path.as_str()));
    if (!c.damaged.empty())
      found.push_back(SongError{SongError::Damaged{name, role, file, c.sample_rate, c.damaged}});
    const bool short_of_stated = c.states && c.plays < *c.states;
    // The stated length is passed on only when the track really falls short of it. A file stating
    // 0:40 that plays 0:20 reads "past 0:20 of its 0:40"; one marked as cut that states no length,
    // or no more than it plays, is told without the "of its" part.
    if (c.cut || short_of_stated)
      found.push_back(SongError{SongError::ReadsShort{name, role, file, c.sample_rate, c.plays,
                                                      short_of_stated ? c.states : std::nullopt}});
    // The flag alone is not enough: a stated length must exist and be below what plays. A header
    // stating 0 with 0:20 of audio qualifies.
    if (c.holds_more && c.states && *c.states < c.plays)
      found.push_back(SongError{SongError::HoldsMore{name, role, file, c.sample_rate, c.plays, *c.states}});
  }
  return found;
}

}  // namespace kiv_core
