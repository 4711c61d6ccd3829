#include "audio/track_files.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "shared/log.hpp"

namespace kiv_audio {

namespace {

// The song's story in the log, with its opening and its reading.
constexpr std::string_view kTarget = "kiv_audio::song";
// A file written to again and again (a copy under way, a file growing) is told at most this often.
constexpr auto kTellChangesEvery = std::chrono::seconds(1);

using ChangeKind = kiv_shared::FileChange::Kind;

std::string change_clock(std::uint64_t frames, std::uint32_t rate) {
  return kiv_shared::clock_text(kiv_shared::Frames{frames}, rate);
}

void push_change(TrackSet& set, TrackReader& t, kiv_shared::FileChange change, FollowClock::time_point now) {
  kiv_shared::log::warn(kTarget, "a track's file changed under the song",
                        {{"role", kiv_shared::track_role_name(t.role)},
                         {"file", change.file},
                         {"change", kiv_shared::file_change_key(change.kind)},
                         {"at", change_clock(change.at.value, change.rate)},
                         {"lasts", change.lasts ? change_clock(change.lasts->value, change.rate) : "unknown"},
                         {"error", change.error}});
  set.file_changes.push_back(kiv_core::TrackFileChange{t.role, std::move(change)});
  t.file.told_at = now;
  t.file.untold.reset();
}

// Tells the change waiting, when it may be told: once the file has stood still a quarter of a second
// since it was last seen changing (`settled`: what a copy under way leaves half written is not
// told), or has waited a second all the same; and never sooner than a second after the last.
void tell_untold(TrackSet& set, TrackReader& t, FollowClock::time_point now, bool settled) {
  if (!t.file.untold) return;
  if (!settled && now - t.file.untold_since < kSettle) return;
  if (t.file.told_at != FollowClock::time_point{} && now - t.file.told_at < kTellChangesEvery) return;
  push_change(set, t, std::move(*t.file.untold), now);
}

// The change is told with what the song plays now: at once when it is final (the file is not
// played again, or was replaced by another), else once the file has stood still (tell_untold);
// only the latest of a run of them.
void tell_change(TrackSet& set, TrackReader& t, kiv_shared::FileChange change, FollowClock::time_point now,
                 bool final) {
  change.file = path_display_name(t.decoder.path());
  change.rate = set.sample_rate;
  if (const auto lasts = song_lasts(set)) change.song_lasts = kiv_shared::Frames{*lasts};
  if (!t.file.untold) t.file.untold_since = now;
  t.file.untold = std::move(change);
  if (final) tell_untold(set, t, now, true);
}

// The track's file has stood still since it was last seen changing, and since it was last opened.
bool stood_still(const TrackReader& t, FollowClock::time_point now) {
  if (now - t.file.changed_at < kLookEvery) return false;
  const auto& opened = t.decoder.opened_as();
  return opened && t.decoder.look() == opened;
}

std::string unfit_text(const AudioDecoder& fresh, std::uint32_t rate, std::uint16_t channels) {
  if (fresh.sample_rate() != rate)
    return "it is now " + std::to_string(fresh.sample_rate()) + " Hz, the song " + std::to_string(rate) + " Hz";
  const auto count = [](std::uint16_t n) { return std::to_string(n) + (n == 1 ? " channel" : " channels"); };
  return "it now has " + count(fresh.channels()) + ", where it had " + count(channels);
}

// Opens the track's file again as it is now, placed at song frame `at`. A track that can play it
// reads on from there; the change answered says what it plays.
kiv_shared::FileChange reopen_as_now(TrackSet& set, TrackReader& t, std::uint64_t at) {
  kiv_shared::FileChange change;
  change.at = kiv_shared::Frames{at};
  auto fresh = open_audio_file(t.decoder.path());
  if (!fresh) {
    change.kind = ChangeKind::Unreadable;
    change.error = fresh.error().text();
    return change;
  }
  if (fresh->sample_rate() != set.sample_rate || fresh->channels() != t.channels) {
    change.kind = ChangeKind::Unfit;
    change.error = unfit_text(*fresh, set.sample_rate, t.channels);
    return change;
  }
  if (auto placed = seek_decoder(*fresh, at); !placed) {
    change.kind = ChangeKind::Unreadable;
    change.error = placed.error().text();
    return change;
  }
  const auto lasts = fresh->known_length();
  t.decoder = std::move(*fresh);
  t.ended = false;
  t.failure_reported = false;
  t.file.holding = false;
  t.file.held_from.reset();
  t.file.reopened_at = at;
  // A file that now ends before where the song is ends the track there.
  t.lasts = lasts ? std::optional(std::max(*lasts, at)) : std::nullopt;
  const std::uint64_t holds = lasts.value_or(std::numeric_limits<std::uint64_t>::max());
  set.reopened_to = std::max(set.reopened_to.value_or(0), holds);
  change.kind = ChangeKind::Rewritten;
  if (lasts) change.lasts = kiv_shared::Frames{*lasts};
  return change;
}

// The file was seen written to less than kSettle ago: it may be written to again.
bool changed_lately(const TrackReader& t, FollowClock::time_point now) {
  return t.file.changed_at != FollowClock::time_point{} && now - t.file.changed_at < kSettle;
}

void hold_silent(TrackReader& t, std::uint64_t at) {
  t.file.holding = true;
  if (!t.file.held_from) t.file.held_from = at;
}

// The track cannot play its file now (it cannot be read, or no longer fits the song): held while
// the file may still be being written, then silent for the rest of the song, told.
void cannot_play(TrackSet& set, TrackReader& t, kiv_shared::FileChange change, FollowClock::time_point now) {
  if (changed_lately(t, now)) {
    hold_silent(t, change.at.value);
    return;
  }
  // Silent from where it was first held.
  change.at = kiv_shared::Frames{t.file.held_from.value_or(change.at.value)};
  t.file.holding = false;
  t.file.held_from.reset();
  t.ended = true;
  t.lasts = change.at.value;
  tell_change(set, t, std::move(change), now, true);
}

// The file was seen written to: noted, and when it is still changing, when.
void note_file_look(TrackReader& t, const FileLook& look, FollowClock::time_point now) {
  if (t.file.seen == look) return;
  t.file.seen = look;
  t.file.changed_at = now;
}

}  // namespace

bool written_since_opened(const TrackReader& t) {
  const auto& opened = t.decoder.opened_as();
  if (!opened) return false;
  const auto look = t.decoder.look();
  return look && *look != *opened;
}

std::optional<std::uint64_t> song_lasts(const TrackSet& set) {
  std::uint64_t longest = 0;
  for (const TrackReader& t : set.tracks) {
    if (!t.lasts) return std::nullopt;
    longest = std::max(longest, *t.lasts);
  }
  return longest;
}

ShortRead track_came_short(TrackSet& set, TrackReader& t, std::uint64_t at, FollowClock::time_point now) {
  const auto& opened = t.decoder.opened_as();
  if (!opened) return ShortRead::Ended;
  const auto look = t.decoder.look();
  if (look && *look != *opened) {
    note_file_look(t, *look, now);
    auto change = reopen_as_now(set, t, at);
    if (change.kind == ChangeKind::Rewritten) {
      tell_change(set, t, std::move(change), now, false);
      return ShortRead::Reopened;
    }
    cannot_play(set, t, std::move(change), now);
    return t.file.holding ? ShortRead::Held : ShortRead::Ended;
  }
  // Opened again lately: the file may be written to again before long.
  if (changed_lately(t, now)) {
    hold_silent(t, at);
    return ShortRead::Held;
  }
  return ShortRead::Ended;
}

void heard_from(TrackSet& set, std::uint64_t heard, bool read_again) {
  // Not read again, the track plays what was read ahead and falls silent where it was read to:
  // that is where its change is told from.
  if (!read_again) return;
  bool moved = false;
  for (TrackReader& t : set.tracks) {
    if (t.file.reopened_at <= heard) continue;
    moved = true;
    t.file.reopened_at = heard;
    const auto lasts = t.decoder.known_length();
    t.lasts = lasts ? std::optional(std::max(*lasts, heard)) : std::nullopt;
    const auto from_heard = [&](kiv_shared::FileChange& c) {
      if (c.kind == ChangeKind::Rewritten && c.at.value > heard) c.at = kiv_shared::Frames{heard};
    };
    if (t.file.untold) from_heard(*t.file.untold);
    for (auto& told : set.file_changes)
      if (told.role == t.role) from_heard(told.change);
  }
  if (!moved) return;
  // The song's length as its tracks now play, in what is still to be told.
  const auto lasts = song_lasts(set);
  const auto song_now = [&](kiv_shared::FileChange& c) {
    c.song_lasts = lasts ? std::optional(kiv_shared::Frames{*lasts}) : std::nullopt;
  };
  for (TrackReader& t : set.tracks)
    if (t.file.untold) song_now(*t.file.untold);
  for (auto& told : set.file_changes) song_now(told.change);
}

void follow_track_files(TrackSet& set, FollowClock::time_point now) {
  set.looked_at = now;
  const bool look_all = now >= set.next_look;
  if (look_all) set.next_look = now + kLookEvery;
  for (TrackReader& t : set.tracks) {
    const auto opened = t.decoder.opened_as();
    if (!opened || !(look_all || t.file.holding)) continue;
    if (const auto look = t.decoder.look(); look && *look != *opened) {
      const bool moving = t.file.seen != look;
      note_file_look(t, *look, now);
      // Tried again while it changes, or while the track waits for it; one that stood still and
      // could not be played is left silent until it changes again.
      if (moving || t.file.holding) {
        auto change = reopen_as_now(set, t, set.position);
        if (change.kind == ChangeKind::Rewritten)
          tell_change(set, t, std::move(change), now, false);
        else
          cannot_play(set, t, std::move(change), now);
      }
    } else if (t.file.holding && !changed_lately(t, now)) {
      // The file stood still: where the track came to its end, it ends.
      t.file.holding = false;
      t.file.held_from.reset();
      t.ended = true;
    }
    if (!look_all) continue;
    if (const auto& reading = t.decoder.opened_as(); reading && !t.file.moved_told) {
      const auto named = look_at(t.decoder.path());
      if (!named || !named->same_file(*reading)) {
        t.file.moved_told = true;
        kiv_shared::FileChange change;
        change.kind = named ? ChangeKind::Replaced : ChangeKind::Removed;
        change.at = kiv_shared::Frames{set.position};
        tell_change(set, t, std::move(change), now, true);
      }
    }
  }
  for (TrackReader& t : set.tracks)
    if (t.file.untold) tell_untold(set, t, now, stood_still(t, now));
}

}  // namespace kiv_audio
