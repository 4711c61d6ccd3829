// Bringing music into the library: audio files into a setlist (one new song per playable file, each
// in a folder of its own with a copy of the file as its backing track), and the setlist of an
// unpacked set archive with the songs it plays.
#include "desktop/library/import.hpp"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <deque>
#include <optional>
#include <set>
#include <system_error>
#include <type_traits>
#include <variant>

#include "audio/decode.hpp"
#include "core/model/media.hpp"
#include "core/model/song.hpp"
#include "desktop/library/track_checks.hpp"
#include "desktop/state.hpp"
#include "project/atomic_write.hpp"
#include "project/media_files.hpp"
#include "project/song_folders.hpp"
#include "project/store.hpp"
#include "project/transfer.hpp"
#include "project/utf8.hpp"
#include "project/atomic_write.hpp"
#include "project/work_area.hpp"
#include "shared/document.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"
#include "shared/words.hpp"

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

// A song of an import on its way into the library: its folder, gone unless the song joined.
struct NewSong {
  explicit NewSong(fs::path folder) : reserved(std::move(folder)) {}
  ReservedFolder reserved;
  std::optional<kiv_core::SongEntry> entry;
};

// The bytes of the regular files under `folder` (links not followed).
std::uintmax_t bytes_under(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (fs::is_regular_file(it->symlink_status(size_ec))) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) bytes += size;
    }
  }
  return bytes;
}

}  // namespace

std::expected<TrackChecked, std::string> check_track_file(const fs::path& path) {
  // Looked at right before the decoder opens it: what is no longer a regular file is not opened.
  // Said as the decoder says it of a file it cannot play.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(file_display_name(path) + " could not be opened: " + kiv_shared::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file_display_name(path) + " is not audio this version can play");
  auto read = kiv_audio::check_audio_file(path);
  if (!read) return std::unexpected(read.error().text());
  if (!read->stopped.empty())
    log::warn(kTarget, "a file cannot be read to its end",
              {{"file", file_display_name(path)}, {"error", read->stopped}});
  TrackChecked checked;
  checked.frames = kiv_shared::Frames{read->plays};
  checked.sample_rate = read->sample_rate;
  checked.check.sample_rate = read->sample_rate;
  checked.check.plays = checked.frames;
  if (read->states) checked.check.states = kiv_shared::Frames{*read->states};
  for (const auto& span : read->damaged)
    checked.check.damaged.push_back(
        kiv_core::FrameRange{kiv_shared::Frames{span.from}, kiv_shared::Frames{span.to}});
  checked.check.cut = read->cut;
  checked.check.holds_more = read->holds_more;
  return checked;
}

std::expected<TrackHeader, std::string> read_track_header(const fs::path& path) {
  // As `check_track_file` looks at it: what is not a regular file is never opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(file_display_name(path) +
                           " could not be opened: " + kiv_shared::os_error_text(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(file_display_name(path) + " is not audio this version can play");
  auto look = kiv_audio::look_at_audio_file(path);
  if (!look) return std::unexpected(look.error().text());
  TrackHeader header;
  header.sample_rate = look->sample_rate;
  if (const auto frames = look->length()) header.frames = kiv_shared::Frames{*frames};
  if (look->plays && (look->cut || look->holds_more)) {
    kiv_core::AudioCheck told;
    told.sample_rate = look->sample_rate;
    told.plays = kiv_shared::Frames{*look->plays};
    if (look->states) told.states = kiv_shared::Frames{*look->states};
    told.cut = look->cut;
    told.holds_more = look->holds_more;
    header.told = std::move(told);
  }
  return header;
}

void attach_imported_audio(kiv_core::Song& song, TrackRole role, kiv_shared::RelativePath copy,
                           const TrackHeader& header) {
  song.set_audio(role, std::move(copy), header.told);
  song.audio.at(role).stated_rate = header.sample_rate;
  if (role == TrackRole::Backing) {
    song.duration = header.frames;
    song.sample_rate = header.sample_rate;
  }
}

std::vector<std::string> file_problems(const kiv_core::Song& song, TrackRole role) {
  std::vector<std::string> out;
  for (const auto& problem : song.problems()) {
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, kiv_core::SongError::Damaged> ||
                        std::is_same_v<P, kiv_core::SongError::ReadsShort> ||
                        std::is_same_v<P, kiv_core::SongError::HoldsMore>) {
            if (p.role == role) out.push_back(problem.text());
          } else if constexpr (std::is_same_v<P, kiv_core::SongError::RateMismatch>) {
            out.push_back(problem.text());
          }
        },
        problem.problem);
  }
  return out;
}

void write_imported(kiv_shared::json::Writer& w, const Imported& imported) {
  w.begin_object().key("added").unsigned_integer(imported.added).key("skipped").begin_array();
  for (const auto& name : imported.skipped) w.string(name);
  w.end_array().key("problems").begin_array();
  for (const auto& text : imported.problems) w.string(text);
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

  // First, without copying anything: which files play. The decoder reads each file's header; what
  // it cannot open is named in the skip report and costs no copy, however large it is.
  struct Playable {
    fs::path path;
    TrackHeader header;
  };
  Imported imported;
  std::vector<Playable> playable;
  for (const auto& path : paths) {
    if (!is_playable_file(path)) {
      imported.skipped.push_back(file_display_name(path));
      continue;
    }
    // Looked at without being opened first: a folder, a FIFO, a device, a link to nothing or a
    // file that cannot be read is skipped like any file that does not play. Of a file that plays
    // only the header is read here: reading it through comes after the answer.
    auto header = read_track_header(path);
    if (!header) {
      log::warn(kTarget, "a file is not audio this build can play",
                {{"file", file_display_name(path)}, {"error", header.error()}});
      imported.skipped.push_back(file_display_name(path));
      continue;
    }
    playable.push_back(Playable{path, std::move(*header)});
  }

  // Where the disk stopped taking the copies: the files from there on are not imported, and the
  // answer names them.
  std::optional<std::string> not_written;
  std::size_t not_added = playable.size();
  std::deque<NewSong> made;
  if (!playable.empty()) {
    // Nothing is copied for songs the library would refuse: in Show Mode, or into a setlist that
    // is not there. The edit checks both again when it puts them in.
    if (auto allowed = state.engine->lockdown()->check("add song"); !allowed)
      return std::unexpected(allowed.error().text());
    {
      auto access = state.project->lock();
      if (!access.get()) return std::unexpected(kiv_core::ProjectError{kiv_core::ProjectError::NoProject{}}.text());
      if (!access->project.setlists.contains(setlist))
        return std::unexpected(kiv_core::ProjectError{kiv_core::ProjectError::SetlistNotFound{}}.text());
    }
    // Each song in a folder of its own, recorded before it is made, its file copied in without
    // waiting for the disk.
    std::vector<fs::path> files, folders;
    for (std::size_t i = 0; i < playable.size(); ++i) {
      const auto& p = playable[i];
      auto song = kiv_core::Song::create(song_name_for_file(p.path));
      auto folder = kiv_project::reserve_song_folder(library, song.name, &state.import_record);
      if (!folder) {
        not_written = folder.error().text();
        not_added = i;
        break;
      }
      auto& one = made.emplace_back(library.song_folder(*folder));
      auto copied = kiv_project::copy_new_song_audio(library, *folder, song, TrackRole::Backing, p.path);
      if (!copied) {
        not_written = copied.error().text();
        not_added = i;
        made.pop_back();
        break;
      }
      attach_imported_audio(song, TrackRole::Backing, std::move(copied->first), p.header);
      files.push_back(copied->second);
      // Its assets folder's entry now; the song folder's own entries reach the disk when its
      // metadata.json is saved into it, before any setlist names the song.
      folders.push_back(copied->second.parent_path());
      one.entry = kiv_core::SongEntry{std::move(*folder), std::move(song)};
    }
    // One wait for the disk for every copy, before any song names its file.
    folders.push_back(library.songs());
    if (!made.empty()) {
      if (auto flushed = kiv_project::flush_all(files, folders); !flushed) {
        not_written =
            kiv_core::StoreError{kiv_core::StoreError::Save{library.songs().string(), flushed.error()}}
                .text();
        not_added = 0;
        made.clear();
      }
    }
    if (!made.empty()) {
      std::vector<kiv_core::SongEntry> entries;
      std::vector<std::string> problems;
      std::vector<kiv_shared::SongId> ids;
      entries.reserve(made.size());
      for (auto& one : made) {
        for (auto& text : file_problems(one.entry->song, TrackRole::Backing))
          problems.push_back(std::move(text));
        ids.push_back(one.entry->song.id);
        entries.push_back(std::move(*one.entry));
      }
      if (auto added = state.project->add_songs_to_setlist(setlist, std::move(entries)); !added)
        return std::unexpected(added.error().text());
      for (auto& one : made) one.reserved.keep();
      imported.added = made.size();
      // The copies are read through now, off this answer.
      if (auto checks = state.checks()) checks->songs(ids);
      for (const auto& text : problems)
        log::warn(kTarget, "an imported file plays with a problem", {{"problem", text}});
      imported.problems = std::move(problems);
    }
  }
  if (not_written) {
    // What came before the failure stays imported; the transport is not handed the new order. The
    // answer names every file that is not in the library, and why in the musician's words.
    std::vector<std::string> names;
    std::uintmax_t needed = 0;
    for (std::size_t i = not_added; i < playable.size(); ++i) {
      names.push_back(file_display_name(playable[i].path));
      std::error_code ec;
      const auto size = fs::file_size(playable[i].path, ec);
      if (!ec) needed += size;
    }
    return std::unexpected(state.not_saved.told(kiv_shared::joined_with_and(names) + " could not be added",
                                                *not_written, needed));
  }

  if (imported.added > 0) {
    // The transport takes the new order in its turn, after the commands taken before and before any
    // taken after, but off this answer: opening a song it now selects waits for the audio worker,
    // and the answer waits only for the copies to be safe.
    const auto reselect = [state = &state, setlist] {
      if (auto taken = state->playback->reselect_after_edit(setlist); !taken)
        log::warn(kTarget, "the transport could not take the new set order",
                  {{"error", taken.error().text()}});
    };
    if (state.lane) {
      state.lane->submit({"the setlist's new songs", [reselect](std::uint64_t) { reselect(); }, {}});
    } else {
      reselect();
    }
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

std::string without_folder(std::string text, const fs::path& folder) {
  for (const std::string& prefix : {folder.string() + "/", folder.string()}) {
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
      text.erase(at, prefix.size());
  }
  return text;
}

std::expected<SetlistImported, std::string> import_setlist(AppState& state, const fs::path& folder,
                                                           std::string_view set_name) {
  auto root = require_library(state);
  if (!root) return std::unexpected(std::move(root.error()));
  const kiv_project::ProjectPaths library(*root);
  const kiv_project::ProjectPaths set_paths(folder);

  // The set is read as a library of its own; a damaged song or setlist of it is only a problem.
  auto set = kiv_project::FolderProjectStore(set_paths).load_show();
  if (!set) {
    if (std::holds_alternative<kiv_core::StoreError::NotAProject>(set.error().kind))
      return std::unexpected(std::string("this file is not a TESKA set (it holds no show)"));
    return std::unexpected("TESKA cannot read this set: " + without_folder(set.error().text(), folder));
  }
  const auto setlists = set->ordered_setlists(kiv_core::SetlistScope::Backstage);
  if (setlists.empty()) return std::unexpected(std::string("this set holds no setlist to import"));
  if (setlists.size() > 1)
    return std::unexpected("this set holds " + std::to_string(setlists.size()) + " setlists; import one at a time");
  const kiv_core::Setlist& source = setlists.front();

  // No media is copied for a setlist the library would refuse; the edit checks again.
  if (auto allowed = state.engine->lockdown()->check("create setlist"); !allowed)
    return std::unexpected(allowed.error().text());

  // What the library's disk would not take, told of the set the musician chose.
  const auto not_imported = [&](std::string_view error) {
    return state.not_saved.told(std::string(set_name) + " could not be imported", error,
                                2 * bytes_under(folder));
  };
  SetlistImported imported{{}, source.name, source.entries.size(), 0, 0, 0, {}};
  std::set<kiv_shared::SongId> handled;
  std::deque<NewSong> made;
  std::vector<kiv_core::SetlistEntry> lines;
  lines.reserve(source.entries.size());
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
        // A song the disk does not take whole stops the import: nothing of the set joins the
        // library, and every folder made for it goes.
        auto into = kiv_project::reserve_song_folder(library, entry->song.name, &state.import_record);
        if (!into) return std::unexpected(not_imported(into.error().text()));
        auto& one = made.emplace_back(library.song_folder(*into));
        auto moved = kiv_project::transfer_songs(set_paths, entry->folder, entry->song, library, *into);
        if (moved.not_written) return std::unexpected(not_imported(*moved.not_written));
        imported.skipped.insert(imported.skipped.end(), std::make_move_iterator(moved.missed.begin()),
                                std::make_move_iterator(moved.missed.end()));
        one.entry = kiv_core::SongEntry{std::move(*into), entry->song};
        ++imported.added;
      } else {
        ++imported.missing;
      }
    }
    // Notes of nothing but white space are not brought over.
    lines.push_back(kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), line.song, line.color,
                                           kiv_shared::trim_whitespace(line.notes).empty() ? "" : line.notes,
                                           {}});
  }

  // The setlist and its new songs join the library in one edit: all of them, or nothing.
  std::vector<kiv_core::SongEntry> entries;
  std::vector<kiv_shared::SongId> brought;
  entries.reserve(made.size());
  for (auto& one : made) {
    brought.push_back(one.entry->song.id);
    entries.push_back(std::move(*one.entry));
  }
  auto created = state.project->create_setlist_with_songs(source.name, std::move(lines), std::move(entries));
  if (!created) return std::unexpected(created.error().text());
  for (auto& one : made) one.reserved.keep();
  imported.setlist = *created;
  // The songs it brought are read through in the library, off this answer: a check the set carried
  // was made of another copy.
  if (auto checks = state.checks()) checks->songs(brought);

  log::info(kTarget, "setlist imported",
            {{"setlist", imported.setlist.to_string()},
             {"added", imported.added},
             {"reused", imported.reused},
             {"missing", imported.missing},
             {"skipped", imported.skipped.size()}});
  return imported;
}

}  // namespace kiv_desktop
