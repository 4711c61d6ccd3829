// An output stream that stopped while its interface stayed (another program took the interface, or
// its driver reset it, or the sound server went away), waiting to be reopened by the supervision
// tick. Attempts follow one another with a wait that doubles after each failure, from 250 ms up to
// 5 s, with no limit on their number; news of the sound server (back, its interfaces listed) is
// tried on at once, whatever the wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/audio_engine.hpp"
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
  // The same when the stream stopped because the sound server went away or stopped answering.
  static constexpr const char* kServerGoneReason = "the sound server went away; TESKA is reconnecting";
  // How long after the outputs came back from a lost sound server the musician is told so.
  static constexpr std::chrono::seconds kToldBack{10};

  kiv_shared::SongId song;      // loaded when the stream stopped
  kiv_shared::Frames position;  // where to put the play head back
  bool was_playing = false;
  MonotonicTime next_attempt;
  std::chrono::milliseconds wait = kFirstWait;  // added after the next failed attempt
  bool announced = false;                       // the musician has been told
  bool server_gone = false;                     // the sound server went away (not the interface)
  std::uint64_t news = 0;                       // the sound server's news seen at the last attempt
  // The outputs open before the stream stopped. Once the song is open again the outputs are back
  // when each of these plays again on its interface and, while the song plays, sounds; or, at the
  // latest, at `returned_by` (an interface that does not come back is told by the routing).
  std::vector<kiv_core::OpenOutput> before;
  std::optional<MonotonicTime> returned_by;
  static constexpr std::chrono::seconds kReturnWait{10};

  // After a failed attempt that ended at `now`.
  void failed_at(MonotonicTime now) {
    next_attempt = now + wait;
    wait = std::min(wait * 2, kLongestWait);
  }
};

}  // namespace kiv_playback
