// Which timeline cues the play head has reached, tick by tick, each announced early by its lead
// time. A segment is one stretch of continuous playback of one song: a song change, a seek back, a
// jump forward of more than a second or the first playing tick starts a new one. When a segment
// starts in the middle of a song, each device is told only the last cue it should be showing there
// instead of every cue it missed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/model/markers.hpp"
#include "core/sinks.hpp"
#include "core/sources.hpp"
#include "shared/ids.hpp"
#include "shared/measures.hpp"

namespace kiv_playback {

struct CueSegment {
  // Where the segment started when that was past the start lookahead; cues at or before it are
  // never fired one by one.
  std::optional<kiv_shared::Frames> after;
  std::vector<kiv_core::TimelineEvent> timeline;  // as last read, in position order
  kiv_shared::SongId song;
  kiv_shared::Frames prev;     // the play position of the previous tick: this tick's window starts here
  kiv_shared::Frames floor;    // no cue fires before this position
  std::uint32_t advances = 0;  // ticks since the timeline was read
};

// Runs on the ticker thread only, under the service's transition lock.
class CueFollower {
 public:
  // The timeline is read again after this many continuing ticks (about a second), so an edited
  // cue takes effect during playback.
  static constexpr std::uint32_t kRereadAfter = 30;
  // A segment starting within this much of the song's start fires its first cues one by one.
  static constexpr double kStartLookaheadSeconds = 0.35;

  // The ids to announce for this playing tick of `song` at `position`: first the catch-up of a
  // segment started mid-song (one per device, in the order the devices first appear), then the
  // cues whose fire position lies in [previous position, position), in timeline order. Without a
  // song source the timeline is empty; without a lead source every lead is zero.
  std::vector<kiv_shared::TimelineEventId> follow(const kiv_shared::SongId& song, kiv_shared::Frames position,
                                                  kiv_shared::SampleRate rate, kiv_core::SongSource* songs,
                                                  const kiv_core::CueLead* lead);

  const std::optional<CueSegment>& segment() const { return segment_; }

 private:
  std::optional<CueSegment> segment_;
};

}  // namespace kiv_playback
