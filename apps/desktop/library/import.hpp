// Bringing music into the library: audio files into a setlist, one new song per playable file, and
// the setlist of an unpacked set archive with the songs it plays. The song commands, the set import
// and the main window's drops all import through here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/model/media.hpp"
#include "shared/ids.hpp"
#include "shared/json.hpp"
#include "shared/measures.hpp"
#include "shared/track.hpp"

namespace kiv_core {
struct Song;
}

namespace kiv_desktop {

class AppState;

// ---- Audio files into a setlist ----------------------------------------------------------------

// What one import of audio files did: how many became songs on the setlist, the display name of
// each file that was not playable, in the order given, and what the new songs' headers tell of
// them (a track at another rate than its song), song by song. What reading the files through finds
// comes later, on the songs.
struct Imported {
  std::uint64_t added = 0;
  std::vector<std::string> skipped;
  std::vector<std::string> problems;
  bool operator==(const Imported&) const = default;
};
// {"added":n,"skipped":[...],"problems":[...]}
void write_imported(kiv_shared::json::Writer& w, const Imported& imported);

// A file's name for the musician: its last path component (what is not UTF-8 becomes U+FFFD), or
// "an unnamed file" for a path without one (a root, or one ending in "..").
std::string file_display_name(const std::filesystem::path& path);

// Whether the file's extension is one this build plays (wav, flac, aiff, aif, ogg, mp3, any case).
bool is_playable_file(const std::filesystem::path& path);

// The song name a file gives: its stem with white space trimmed, a leading track number and the
// separators after it (spaces, '-', '.', '_') taken off, underscores made spaces and every run of
// white space one space; the stem as it was when nothing is left. "01 - My_Song.wav" gives
// "My Song", "07.aif" gives "07".
std::string song_name_for_file(const std::filesystem::path& path);

// What reading a file once through found: the frames that play and the rate (the song's length
// when it is the backing track), and the check kept with the song's audio.
struct TrackChecked {
  kiv_shared::Frames frames;
  kiv_shared::SampleRate sample_rate = 0;
  kiv_core::AudioCheck check;
};
// Opens the file with the decoder only when it is a regular file (a FIFO would make the decoder
// wait forever) and reads it once through (a file whose format tells how far it can be read, PCM or
// MPEG, only as far as that takes), or answers why it cannot be opened in the decoder's words
// ("{file} is not audio this version can play", "{file} could not be opened: {reason}"). A file
// that is not audio costs only its header, however large. Not for an answer the musician waits on:
// a long FLAC takes a second (track_checks.hpp reads files through).
std::expected<TrackChecked, std::string> check_track_file(const std::filesystem::path& path);

// What a file's header and size tell without decoding any audio (nor walking an MP3's frames): its
// rate, and its length (the frames that play where the header and size tell them, else the length
// the file states; none when it states none). Refuses what `check_track_file` refuses, in the same
// words.
struct TrackHeader {
  std::optional<kiv_shared::Frames> frames;
  kiv_shared::SampleRate sample_rate = 0;
  // What reading it through will find, where the header and the file's size already tell that it
  // plays other than it states: a WAV, AIFF or FLAC cut short of its header's length, a WAV or AIFF
  // whose header states 0. None where nothing is told, or only reading it through tells.
  std::optional<kiv_core::AudioCheck> told;
};
std::expected<TrackHeader, std::string> read_track_header(const std::filesystem::path& path);

// Attaches the copy of the file `header` is of to the song's role, with what the header tells:
// the track's rate, the backing's length, and what it tells of the file playing other than it
// states (kept as a check not yet made of the copy, so that the copy is still read through).
void attach_imported_audio(kiv_core::Song& song, kiv_shared::TrackRole role, kiv_shared::RelativePath copy,
                           const TrackHeader& header);

// The problems a song's file brought with it, as the song tells them: where it was damaged, where
// it cannot be read past a point, where it holds more than it states (what its header tells at once,
// the rest once it has been read through), and, for the song as it is now, each track at another
// rate.
std::vector<std::string> file_problems(const kiv_core::Song& song, kiv_shared::TrackRole role);

// Makes a song of each file that plays, in order. First every file's header is read by the decoder,
// before anything is copied (its length and rate come from there; the files are read through after
// the answer, track_checks.hpp): a file whose extension is not one this build plays, a folder, a FIFO, a
// device, or a file the decoder cannot open (whatever its name says) is skipped, logged ("a file is
// not audio this build can play" {file, error}) and named in `skipped`, with no copy made. Show Mode
// ("add song") and the setlist are checked before the first copy. Then each song gets a folder of
// its own (reserved, so that two imports at once never share one, and recorded in the library's
// work area before it is made, so that neither a kill nor a run that ends before the song's
// document is written leaves a folder behind), a copy of its file as its backing track and its
// length from the file; the copies reach the disk with one flush for all. The songs and their
// lines at the end of `setlist` join the library in one edit of the project service (saved
// together, announced once), then the transport gets the setlist's new order.
// Stops at the first failure of a copy with its text; the songs copied before it are still added.
// A folder made for a song that never joined the library goes.
std::expected<Imported, std::string> import_files(AppState& state, const kiv_shared::SetlistId& setlist,
                                                  const std::vector<std::filesystem::path>& paths);

// `text` without `folder` in it (the work folder a set was unpacked or built in): the musician chose
// a file, and never saw where the program worked on it.
std::string without_folder(std::string text, const std::filesystem::path& folder);

// ---- A set archive's setlist into the library --------------------------------------------------

// What one set import did.
struct SetlistImported {
  kiv_shared::SetlistId setlist;
  std::string name;
  std::uint64_t lines = 0;
  std::uint64_t added = 0;           // songs copied in: the library did not have them
  std::uint64_t reused = 0;          // songs the library had (same id), used as they are
  std::uint64_t missing = 0;         // songs neither the library nor the set holds
  std::vector<std::string> skipped;  // media files that did not travel
  bool operator==(const SetlistImported&) const = default;
};
// {"setlist","name","lines","added","reused","missing","skipped"}
void write_setlist_imported(kiv_shared::json::Writer& w, const SetlistImported& imported);

// Reads `folder` (an unpacked set) as a library and brings its one library setlist into the open
// library as a new setlist: each line's song reused when the library has it, else copied in with
// its media into a folder of its own (recorded as `import_files` records it), else counted missing;
// each line with its colour and its notes (when they hold more than white space). The setlist and
// the songs it brings join the library in one edit of the project service, so an import that is
// refused or killed part-way leaves nothing of itself: Show Mode ("create setlist") is checked
// before any media is copied, and again by the edit. The new setlist is not selected. Its failures
// speak of the set the musician chose (`set_name`, the archive's name), never of the folder it was
// unpacked into: a song folder or media file the library's disk does not take fails the import
// whole, "{set_name} could not be imported: the disk is full".
std::expected<SetlistImported, std::string> import_setlist(AppState& state,
                                                           const std::filesystem::path& folder,
                                                           std::string_view set_name);

}  // namespace kiv_desktop
