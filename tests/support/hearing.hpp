// Test songs that a recording can be heard against, and the ear that hears it: every stretch of
// such a song is unlike every other (a soft noise runs under its tones), so a recording of it
// played can be matched to the song's own samples block by block, and every silence and every skip
// the audience heard found to the frame. The stage benchmark and the program's measured figures
// both hear their recordings so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace teska_testing {

inline constexpr std::uint32_t kSongRate = 48000;
// Pulses on the backing and the click at the same song frames, every half second, 10 ms long.
inline constexpr std::size_t kPulseEvery = kSongRate / 2;
inline constexpr std::size_t kPulseFrames = kSongRate / 100;

// One frame of a sine at `hz`.
float tone(double hz, std::size_t frame, float level);
// A burst of 3 kHz from its first frame at full swing: its start is sharp on any track.
float pulse(std::size_t frame, float level);
bool in_pulse(std::size_t frame);
// The soft noise under the tones (random values every 8 frames, joined by straight lines, so below
// about 3 kHz); `seed` tells one track's from another's.
float noise(std::uint64_t frame, std::uint64_t seed, float level);
// One frame of the backing, either channel: a 220 Hz tone (`level`) with the noise under it, and
// with `pulses`, a pulse every half second in its place.
float backing_at(std::size_t frame, bool pulses, float level);

// A 16-bit PCM WAV at `rate`, written a second at a time, so that a long song never sits in memory
// whole: `make` fills each chunk of interleaved samples (zeroed, `first` its first frame). Samples
// are clamped to the 16-bit range and rounded to the nearest step.
void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 std::size_t frames,
                 const std::function<void(std::size_t first, std::vector<float>& chunk)>& make);
// The same for interleaved samples held whole.
void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 std::span<const float> samples);
// One channel of a WAV written so, as a decoder gives it back.
std::vector<float> wav_channel(const std::filesystem::path& path, std::uint16_t channels,
                               std::uint16_t which);

// What a recorded channel let its audience hear of the song, block by block of 5 ms: which song
// frame each block started on (matched against the song's own samples, so a skip is found to the
// frame), and every break: a silence of 2 ms or more, or song audio skipped (half a millisecond or
// more) without one. Breaks heard as one are one event: silences with less than a quarter of a second
// of sound between them, and a skip within half a second after a break (the catch-up after a gap).
inline constexpr std::size_t kHeardBlock = kSongRate / 200;
struct Heard {
  std::vector<double> at;  // per block of the recording: the song frame it starts on, -1 when none
  std::size_t events = 0;
  std::size_t silent_events = 0;
  double lost_frames = 0;                    // song audio not heard: silent, or skipped
  double first_frame = -1, last_frame = -1;  // recorded frames: where the song starts and ends
  double first_song = 0, last_song = 0;      // and the song frames heard there
  std::string first_breaks;                  // where the first few events were, for the log

  // Seconds of the recording matched to the song (what was heard is only as sure as this).
  double matched_seconds() const;
  // Matched for at least half of `seconds`: a recording heard for less has no breaks worth counting,
  // and figures from it would show none.
  bool heard_for_most_of(double seconds) const { return matched_seconds() >= seconds / 2; }
};
// `x`: the recorded channel; `song`: what it should have played, as decoded. The song is looked for
// first at its start, or near `starts_near` for a recording that begins in the middle of it (the
// song's pulses are alike: without a place to look, the first few blocks may be taken for others).
Heard hear(const std::vector<float>& x, const std::vector<float>& song, std::optional<std::size_t> starts_near = {});

// For a recording that holds the whole song: a song whose last frames were never heard (its output
// fell silent in its last moments and the rest was never played) had one more break, a silence in
// place of its end, which `hear` alone cannot tell from the end itself.
void hear_the_end(Heard& heard, std::size_t song_frames);

// The ear checked on the backing itself, before it judges a run: a silence in place of 12 ms of
// audio (time kept, as an output that starves loses it) and a pause of as long (the song going on
// where it stopped, as a prebuffered stream does), each ending just before a pulse, where one
// pulse's blocks match any other's. Each must be heard as one break of its length, with the song's
// place kept after it. And the journeys' song, louder, recorded from its middle with a silent start
// as a recorder begins: heard from where it was, not from a stretch whose tone is alike. Answers
// what was misheard, if anything was.
std::optional<std::string> ear_fault();

}  // namespace teska_testing
