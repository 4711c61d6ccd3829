// Following the files a loaded song reads. A file written to in place under a playing song (cut
// short, or another take copied over it) is no longer what its reader opened: read on, it ends the
// track where its bytes now end, which ends a song that has nothing else, or hands out the new
// bytes as if they were the old file's (a compressed file's frames from the middle of another).
// So each track's file is looked at a few times a second, and at once when the track comes to an
// end or fails; a file written to is opened again as it is now and read from where the song is,
// so the track plays what the file holds at the song's own time. A path that now names another
// file, or none, leaves the file that was opened whole: the track plays on what it opened. A track
// whose file ends or fails soon after it was written to (a copy may still be under way) is held
// silent, not ended, until the file has stood still for a second: the song does not end on a
// file half written. What the song plays instead is told once the file has stood still for a
// quarter of a second (what a copy under way leaves half written is not told), once a second at
// most.
//
// Audio worker only; each look is one fstat, no read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "audio/track_set.hpp"

namespace kiv_audio {

using FollowClock = std::chrono::steady_clock;

// How often the tracks' files are looked at.
inline constexpr auto kLookEvery = std::chrono::milliseconds(250);
// A file written to is taken to be still being written until it has stood still this long.
inline constexpr auto kSettle = std::chrono::seconds(1);

// Looks at the files of the set's tracks: at every call those of held tracks, the others every
// kLookEvery. A track whose file was written to since it was opened is opened again where the set
// reads next; a held track whose file stood still for kSettle ends. What changed is added to
// `set.file_changes`.
void follow_track_files(TrackSet& set, FollowClock::time_point now);

// What a track does that came short of a block (or failed) at song frame `at`: its file was
// written to, and it was opened again there (Reopened: read on from it); it may still be being
// written (Held: silent, not ended); or its end stands (Ended).
enum class ShortRead : std::uint8_t { Ended, Reopened, Held };
ShortRead track_came_short(TrackSet& set, TrackReader& track, std::uint64_t at, FollowClock::time_point now);

// The song is heard at `heard`, behind where its tracks were read ahead to. When the song is read
// again from there (`read_again`: a file opened again holds audio there), a track opened again
// ahead of there has its change told from `heard`, where the musician is, and lasts what its file
// holds; else it plays what was read ahead, and its change is told from where it falls silent.
void heard_from(TrackSet& set, std::uint64_t heard, bool read_again);

// Whether the track's file was written to since its reader opened it (one look).
bool written_since_opened(const TrackReader& track);

// The song's length as its tracks play now: the longest, when every one is known.
std::optional<std::uint64_t> song_lasts(const TrackSet& set);

}  // namespace kiv_audio
