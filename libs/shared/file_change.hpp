// What became of one of a song's track files while the song was open. The audio engine follows
// the files it reads and says what it plays instead; the playback service tells it with the song;
// the library keeps it with the track, in words, until the song plays again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/measures.hpp"

namespace kiv_shared {

struct FileChange {
  enum class Kind : std::uint8_t {
    // Written to in place (cut short, or another take copied over it): the track plays the file as
    // it is now, from where the song is.
    Rewritten,
    // Written to, and no longer audio that can be read: the track is silent from where the song is.
    Unreadable,
    // Rewritten at another rate or channel count than the song's: likewise.
    Unfit,
    // Another file was put at its path: the track plays on the file it opened.
    Replaced,
    // Its path names no file any more: likewise.
    Removed,
  };

  Kind kind = Kind::Rewritten;
  std::string file;  // the file's name
  SampleRate rate = 0;  // the song's
  // Where the song goes on with what the file is now (the song frame read next when the change was
  // met), or, for a file the track plays on as it opened it, where the song was.
  Frames at;
  // How long the file plays now, when that is known without decoding it (Rewritten).
  std::optional<Frames> lasts;
  // How long the song plays now: its longest track's length, when every one is known.
  std::optional<Frames> song_lasts;
  std::string error;     // why the track fell silent, in the decoder's words (Unreadable, Unfit)
  bool playing = false;  // the song was playing then (not paused or stopped)

  bool operator==(const FileChange&) const = default;
};

// "rewritten", "unreadable", "unfit", "replaced", "removed": the form in events.
std::string_view file_change_key(FileChange::Kind kind);
std::optional<FileChange::Kind> parse_file_change(std::string_view key);

}  // namespace kiv_shared
