// Bringing music into the library: audio files into a setlist (one new song per playable file, each
// in a folder of its own with a copy of the file as its backing track), and the setlist of an
// unpacked set archive with the songs it plays.
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <set>
#include <system_error>

#include "audio/decode.hpp"
#include "core/model/media.hpp"
#include "desktop/library/import.hpp"
#include "desktop/state.hpp"
#include "project/media_files.hpp"
#include "project/song_folders.hpp"
#include "project/store.hpp"
#include "project/transfer.hpp"
#include "project/utf8.hpp"
#include "shared/document.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"

namespace kiv_desktop {

namespace {

namespace fs = std::filesystem;
namespace log = kiv_shared::log;
using kiv_shared::TrackRole;

constexpr std::string_view kTarget = "kiv_desktop::library";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The text split at Unicode white space, the pieces joined by single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// A folder reserved for a song that has not joined the library yet: removed with what was copied
// into it unless the song joined, so that no folder is left behind that no song names.
class ReservedFolder {
 public:
  explicit ReservedFolder(fs::path folder) : folder_(std::move(folder)) {}
  ~ReservedFolder() {
    if (folder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  ReservedFolder(const ReservedFolder&) = delete;
  ReservedFolder& operator=(const ReservedFolder&) = delete;
  void keep() { folder_.clear(); }

 private:
  fs::path folder_;
};

// The song's length and rate from the source file, when it opens and says.
void measure(kiv_core::Song& song, const fs::path& source) {
  auto length = read_track_length(source);
  if (!length) {
    log::warn(kTarget, "the length could not be read",
              {{"file", file_display_name(source)}, {"error", length.error()}});
  } else if (*length) {
    song.duration = (*length)->frames;
    song.sample_rate = (*length)->sample_rate;
  }
}

}  // namespace

std::expected<std::optional<TrackLength>, std::string> read_track_length(const fs::path& path) {
  // Looked at right before the decoder opens it: what is no longer a regular file is not opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(kiv_shared::os_error_text(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(kiv_shared::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  auto decoder = kiv_audio::open_audio_file(path);
  if (!decoder) return std::unexpected(decoder.error().text());
  if (const auto frames = decoder->frames())
    return TrackLength{kiv_shared::Frames{*frames}, decoder->sample_rate()};
  return std::nullopt;
}

void write_imported(kiv_shared::json::Writer& w, const Imported& imported) {
  w.begin_object().key("added").unsigned_integer(imported.added).key("skipped").begin_array();
  for (const auto& name : imported.skipped) w.string(name);
  w.end_array().end_object();
}

std::string file_display_name(const fs::path& path) {
  if (!path.has_filename() || path.filename() == "..") return "an unnamed file";
  return kiv_project::utf8_lossy(path.filename().string());
}

bool is_playable_file(const fs::path& path) {
  if (!path.has_filename() || path.filename() == "..") return false;
  return kiv_core::audio_format_from_extension(path.filename().string()).has_value();
}

std::string song_name_for_file(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem =
      kiv_project::utf8_lossy(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
  const std::string_view trimmed = kiv_shared::trim_whitespace(stem);

  std::string candidate(trimmed);
  if (!trimmed.empty() && is_ascii_digit(trimmed.front())) {
    std::size_t digits = 0;
    while (digits < trimmed.size() && is_ascii_digit(trimmed[digits])) ++digits;
    std::size_t after = digits;
    while (after < trimmed.size() &&
           (trimmed[after] == ' ' || trimmed[after] == '-' || trimmed[after] == '.' || trimmed[after] == '_'))
      ++after;
    if (digits == trimmed.size()) {
      candidate.clear();  // a track number alone
    } else if (after > digits) {
      candidate = std::string(trimmed.substr(after));
    }
  }
  for (auto& c : candidate)
    if (c == '_') c = ' ';
  std::string result = collapse_white_space(candidate);
  return result.empty() ? stem : result;
}

std::expected<Imported, std::string> import_files(AppState& state, const kiv_shared::SetlistId& setlist,
                                                  const std::vector<fs::path>& paths) {
  auto root = require_library(state);
  if (!root) return std::unexpected(std::move(root.error()));
  const kiv_project::ProjectPaths library(*root);

  Imported imported;
  for (const auto& path : paths) {
    if (!is_playable_file(path)) {
      imported.skipped.push_back(file_display_name(path));
      continue;
    }
    // A FIFO, a device or a folder is never opened (a FIFO would hold the import forever). A path
    // that cannot be looked at goes on to the copy, whose failure says why.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      imported.skipped.push_back(file_display_name(path));
      continue;
    }

    auto song = kiv_core::Song::create(song_name_for_file(path));
    auto folder = kiv_project::reserve_song_folder(library, song.name);
    if (!folder) return std::unexpected(folder.error().text());
    ReservedFolder reserved(library.song_folder(*folder));
    auto copied = kiv_project::copy_song_audio(library, *folder, song, TrackRole::Backing, path);
    if (!copied) return std::unexpected(copied.error().text());
    song.set_audio(TrackRole::Backing, std::move(*copied));
    measure(song, path);

    const auto id = song.id;
    if (auto added = state.project->add_song(*folder, std::move(song)); !added)
      return std::unexpected(added.error().text());
    reserved.keep();
    if (auto line = state.project->add_to_setlist(setlist, id); !line)
      return std::unexpected(line.error().text());
    ++imported.added;
  }

  if (imported.added > 0) {
    if (auto taken = state.playback->reselect_after_edit(setlist); !taken)
      log::warn(kTarget, "the transport could not take the new set order", {{"error", taken.error().text()}});
  }
  log::info(kTarget, "audio imported", {{"added", imported.added}, {"skipped", imported.skipped.size()}});
  return imported;
}

void write_setlist_imported(kiv_shared::json::Writer& w, const SetlistImported& imported) {
  w.begin_object().key("setlist").id(imported.setlist).key("name").string(imported.name);
  w.key("lines").unsigned_integer(imported.lines).key("added").unsigned_integer(imported.added);
  w.key("reused").unsigned_integer(imported.reused).key("missing").unsigned_integer(imported.missing);
  w.key("skipped").begin_array();
  for (const auto& name : imported.skipped) w.string(name);
  w.end_array().end_object();
}

std::expected<SetlistImported, std::string> import_setlist(AppState& state, const fs::path& folder) {
  auto root = require_library(state);
  if (!root) return std::unexpected(std::move(root.error()));
  const kiv_project::ProjectPaths library(*root);
  const kiv_project::ProjectPaths set_paths(folder);

  // The set is read as a library of its own; a damaged song or setlist of it is only a problem.
  auto set = kiv_project::FolderProjectStore(set_paths).load_show();
  if (!set) return std::unexpected("that folder is not a set TESKA can read: " + set.error().text());
  const auto setlists = set->ordered_setlists(kiv_core::SetlistScope::Backstage);
  if (setlists.empty()) return std::unexpected(std::string("that folder holds no setlist to import"));
  if (setlists.size() > 1)
    return std::unexpected("that folder holds " + std::to_string(setlists.size()) +
                           " setlists; import one at a time");
  const kiv_core::Setlist& source = setlists.front();

  auto text = [](const kiv_core::ProjectError& e) { return std::unexpected(e.text()); };
  auto created = state.project->create_setlist(source.name);
  if (!created) return text(created.error());
  SetlistImported imported{*created, source.name, source.entries.size(), 0, 0, 0, {}};

  std::set<kiv_shared::SongId> handled;
  for (const auto& line : source.entries) {
    if (handled.insert(line.song).second) {
      bool held = false;
      {
        auto access = state.project->lock();
        held = access.get() && access->project.find_song(line.song);
      }
      if (held) {
        ++imported.reused;  // the library's own song, whatever the set's copy holds
      } else if (const kiv_core::SongEntry* entry = set->find_song(line.song)) {
        auto into = kiv_project::reserve_song_folder(library, entry->song.name);
        if (!into) return std::unexpected(into.error().text());
        ReservedFolder reserved(library.song_folder(*into));
        auto missed = kiv_project::transfer_songs(set_paths, entry->folder, entry->song, library, *into);
        imported.skipped.insert(imported.skipped.end(), std::make_move_iterator(missed.begin()),
                                std::make_move_iterator(missed.end()));
        if (auto added = state.project->add_song(*into, entry->song); !added) return text(added.error());
        reserved.keep();
        ++imported.added;
      } else {
        ++imported.missing;
      }
    }
    auto added_line = state.project->add_to_setlist(imported.setlist, line.song);
    if (!added_line) return text(added_line.error());
    if (line.color) {
      if (auto coloured = state.project->set_setlist_entry_color(imported.setlist, *added_line, line.color);
          !coloured)
        return text(coloured.error());
    }
    if (!kiv_shared::trim_whitespace(line.notes).empty()) {
      if (auto noted = state.project->set_setlist_entry_notes(imported.setlist, *added_line, line.notes);
          !noted)
        return text(noted.error());
    }
  }

  log::info(kTarget, "setlist imported",
            {{"setlist", imported.setlist.to_string()},
             {"added", imported.added},
             {"reused", imported.reused},
             {"missing", imported.missing},
             {"skipped", imported.skipped.size()}});
  return imported;
}

}  // namespace kiv_desktop
