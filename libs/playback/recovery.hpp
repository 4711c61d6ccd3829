// An output stream that stopped while its interface stayed (another program took the interface, or
// its driver reset it), waiting to be reopened by the supervision tick. Attempts follow one another
// with a wait that doubles after each failure, from 250 ms up to 5 s, with no limit on their number.
#pragma once

#include <algorithm>
#include <chrono>

#include "playback/clock.hpp"
#include "shared/ids.hpp"
#include "shared/measures.hpp"

namespace kiv_playback {

struct Recovery {
  static constexpr std::chrono::milliseconds kFirstWait{250};
  static constexpr std::chrono::milliseconds kLongestWait{5000};
  // Told to the musician once per recovery, at its first failed attempt.
  static constexpr const char* kInUseReason =
      "the audio interface is being used by another application; TESKA will start playing again as soon "
      "as it is free";

  kiv_shared::SongId song;      // loaded when the stream stopped
  kiv_shared::Frames position;  // where to put the play head back
  bool was_playing = false;
  MonotonicTime next_attempt;
  std::chrono::milliseconds wait = kFirstWait;  // added after the next failed attempt
  bool announced = false;                       // the musician has been told

  // After a failed attempt that ended at `now`.
  void failed_at(MonotonicTime now) {
    next_attempt = now + wait;
    wait = std::min(wait * 2, kLongestWait);
  }
};

}  // namespace kiv_playback
