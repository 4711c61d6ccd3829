/*
 * Works out which timeline cues to announce as playback moves from one position to the next. A
 * stored segment remembers the song, its timeline and the last position; a call that follows on
 * closely extends it, and any other call starts a new one. Each cue's fire point is its position
 * less the lead for its device and signal, and the cue is announced when that point lies in the
 * span just passed.
 */
#include "playback/cue_follower.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kiv_playback {

using kiv_shared::Frames;
using kiv_shared::TimelineEventId;

namespace {

// Rounded half away from zero, negatives to 0, past the range to the largest count.
Frames to_frames(double frames) {
  return Frames{kiv_shared::saturating_u64(std::round(frames))};
}

std::vector<kiv_core::TimelineEvent> read_timeline(kiv_core::SongSource* songs,
                                                   const kiv_shared::SongId& song) {
  if (!songs) return {};
  return songs->timeline(song);
}

}  // namespace

std::vector<TimelineEventId> CueFollower::follow(const kiv_shared::SongId& song, Frames position,
                                                 kiv_shared::SampleRate rate, kiv_core::SongSource* songs,
                                                 const kiv_core::CueLead* lead) {
  std::vector<TimelineEventId> announced;
  // A step of at most rate frames continues the segment: at 48000, going from 96000 to 144000
  // does, to 144001 does not. Testing the order first keeps the unsigned subtraction from
  // wrapping.
  const bool continues = segment_ && segment_->song == song && position >= segment_->prev &&
                         position.value - segment_->prev.value <= rate;
  if (continues) {
    segment_->advances += 1;
    if (segment_->advances >= kRereadAfter) {
      segment_->timeline = read_timeline(songs, song);
      segment_->advances = 0;
    }
  } else {
    CueSegment fresh;
    fresh.timeline = read_timeline(songs, song);
    fresh.song = song;
    const Frames lookahead = to_frames(kStartLookaheadSeconds * static_cast<double>(rate));
    if (position > lookahead) {
      // One slot per device, holding its last cue at or before the start, in first-seen order.
      std::vector<std::pair<kiv_shared::DeviceId, TimelineEventId>> slots;
      for (const auto& cue : fresh.timeline) {
        // Stopping here relies on a timeline sorted by position.
        if (cue.position > position) break;
        auto slot = std::ranges::find_if(slots, [&](const auto& s) { return s.first == cue.kind.device_id; });
        if (slot != slots.end()) {
          slot->second = cue.id;
        } else {
          slots.emplace_back(cue.kind.device_id, cue.id);
        }
      }
      for (const auto& slot : slots) announced.push_back(slot.second);
      fresh.after = position;
      fresh.prev = position;
      fresh.floor = position;
    }
    segment_ = std::move(fresh);
  }

  CueSegment& seg = *segment_;
  for (const auto& cue : seg.timeline) {
    // Cues up to a late start were settled by the slots above.
    if (seg.after && cue.position <= *seg.after) continue;
    const auto lead_time =
        lead ? lead->lead(cue.kind.device_id, cue.kind.signal_id) : std::chrono::nanoseconds{};
    const double lead_seconds = std::chrono::duration<double>(lead_time).count();
    const Frames lead_frames = to_frames(lead_seconds * static_cast<double>(rate));
    // Comparing first keeps a lead longer than the cue's position from wrapping the subtraction;
    // such a cue fires at the floor.
    Frames fire = lead_frames <= cue.position ? cue.position - lead_frames : seg.floor;
    if (fire < seg.floor) fire = seg.floor;
    // The span is half open, so a fire point equal to position waits for the next call. At rate
    // 48000, a cue at 48000 with a half-second lead fires at 24000.
    if (seg.prev <= fire && fire < position) announced.push_back(cue.id);
  }
  seg.prev = position;
  return announced;
}

}  // namespace kiv_playback
