#include "desktop/commands/setlist_files.hpp"

#include <set>
#include <system_error>
#include <utility>

#include "desktop/commands/media.hpp"
#include "desktop/commands/songs.hpp"
#include "desktop/state.hpp"
#include "project/archive.hpp"
#include "project/export.hpp"
#include "project/utf8.hpp"
#include "project/work_area.hpp"
#include "shared/document.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"

namespace kiv_desktop {

namespace {

namespace fs = std::filesystem;
namespace log = kiv_shared::log;
using kiv_shared::SetlistId;

constexpr std::string_view kTarget = "kiv_desktop::setlists";

constexpr std::string_view kSetExtension[] = {"teskaset"};

// The musician's choice of audio files, or nothing when no dialog can be shown (headless) or it
// was closed.
std::vector<fs::path> choose_audio_files(AppState& state) {
  auto dialogs = state.dialogs();
  if (!dialogs) return {};
  shell::FileFilter audio{"Audio", {}};
  for (auto extension : kAudioExtensions) audio.patterns.push_back(either_case(extension));
  std::vector<fs::path> chosen;
  for (auto& p : dialogs->open({"Add audio to the set", {std::move(audio)}, true, false, std::nullopt}))
    if (auto path = local_path(p)) chosen.push_back(std::move(*path));
  return chosen;
}

// Where an export's archive is written, in the words of a failed write.
constexpr std::string_view kChosenFolderWords = "the folder you chose";

// What the musician calls the setlist being exported, in a sentence.
std::string set_called(const kiv_core::Project& project, const SetlistId& setlist) {
  const auto found = project.setlists.find(setlist);
  if (found == project.setlists.end()) return "the set";
  return kiv_shared::trim_whitespace(found->second.name).empty() ? "an untitled setlist" : found->second.name;
}

// About what the set takes on a disk: the bytes of the media of the songs it plays, each song once.
std::uintmax_t set_bytes(const kiv_core::Project& project, const SetlistId& setlist,
                         const kiv_project::ProjectPaths& library) {
  const auto found = project.setlists.find(setlist);
  if (found == project.setlists.end()) return 0;
  std::uintmax_t bytes = 0;
  std::set<kiv_shared::SongId> counted;
  for (const auto& line : found->second.entries) {
    const auto* entry = project.find_song(line.song);
    if (!entry || !counted.insert(line.song).second) continue;
    for (const auto& text : entry->song.media_paths()) {
      const auto path = kiv_shared::RelativePath::parse(text);
      if (!path) continue;
      std::error_code ec;
      const auto size = fs::file_size(library.song_file(entry->folder, *path), ec);
      if (!ec) bytes += size;
    }
  }
  return bytes;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> local_path(const fs::path& chosen) {
  if (chosen.empty() || !chosen.is_absolute()) return std::nullopt;
  return chosen;
}

void write_exported(kiv_shared::json::Writer& w, const Exported& exported) {
  w.begin_object().key("file").string(exported.file);
  w.key("songs").unsigned_integer(exported.songs).key("missing").unsigned_integer(exported.missing);
  w.key("skipped").begin_array();
  for (const auto& name : exported.skipped) w.string(name);
  w.end_array().end_object();
}

std::expected<Imported, std::string> setlist_add_files(AppState& state, const SetlistId& setlist) {
  auto chosen = choose_audio_files(state);
  if (chosen.empty()) return Imported{};
  return import_files(state, setlist, chosen);
}

std::expected<std::optional<Exported>, std::string> setlist_export(AppState& state,
                                                                   const SetlistId& setlist) {
  // Show Mode is read once, before the dialog: entered later, it does not stop the export.
  if (state.engine->lockdown()->is_locked())
    return std::unexpected(std::string("the set cannot be exported while Show Mode is active"));

  // The proposed name comes from the library's own setlists only.
  std::string suggestion = kiv_project::set_file_name("setlist");
  {
    auto access = state.project->lock();
    if (const auto* open = access.get()) {
      for (const kiv_core::Setlist& s : open->project.ordered_setlists(kiv_core::SetlistScope::Backstage)) {
        if (s.id == setlist) suggestion = kiv_project::set_file_name(s.name);
      }
    }
  }

  // The save dialog waits for the musician: no lock is held across it.
  auto dialogs = state.dialogs();
  std::optional<fs::path> chosen;
  if (dialogs) {
    const shell::SaveFileDialog dialog{"Export the set to\u2026",
                                       suggestion,
                                       {{"TESKA set", {either_case(kSetExtension[0])}}},
                                       std::nullopt};
    if (auto picked = dialogs->save(dialog)) chosen = local_path(*picked);
  }
  if (!chosen) return std::nullopt;

  // The extension, whatever the dialog did with it.
  fs::path archive = *chosen;
  if (!equals_ignoring_ascii_case(archive.extension().string(), ".teskaset"))
    archive = archive.string() + ".teskaset";

  // A copy of the project: the export works on the copy with no lock held.
  auto root = require_library(state);
  if (!root) return std::unexpected(std::move(root.error()));
  kiv_core::Project project;
  {
    auto access = state.project->lock();
    if (!access.get()) return std::unexpected(std::string("the library is not open"));
    project = access->project;
  }

  // What the disk did not take is told of the set and the file it was going to, in the musician's
  // words (the system's text goes to the log), as the imports tell theirs, and kept while that
  // lasts: the export wants room for the set in the library's work area, where it is made, and in
  // the chosen folder, where it is packed.
  const kiv_project::ProjectPaths library(*root);
  const std::string file =
      archive.has_filename() ? kiv_project::utf8_lossy(archive.filename().string()) : std::string();
  const auto not_written = [&](std::string_view error, std::string_view folder) {
    log::warn(kTarget, "the set could not be written", {{"error", error}});
    std::string text = set_called(project, setlist) + " could not be exported to " + file + ": " +
                       kiv_core::trouble_in_words(error, folder);
    const auto bytes = set_bytes(project, setlist, library);
    state.not_saved.keep(text, error, {{std::nullopt, bytes}, {archive.parent_path(), bytes}});
    return text;
  };

  // Staged in a private folder of the library's work area, packed beside the chosen file
  // under a temporary name recorded there first, and the folder gone whatever happens: what a kill
  // leaves, the next opening of the library removes.
  auto work = kiv_project::WorkFolder::create(library, "export");
  if (!work) return std::unexpected(not_written(work.error(), kiv_core::kLibraryFolderWords));
  auto staged = kiv_project::export_setlist(library, project, setlist, work->path());
  if (!staged) {
    // A file of the set being made could not be written: said of the set, never of where it was
    // being made.
    if (std::holds_alternative<kiv_core::StoreError::Other>(staged.error().kind))
      return std::unexpected(staged.error().text());
    return std::unexpected(not_written(staged.error().text(), kiv_core::kLibraryFolderWords));
  }
  if (auto packed = kiv_project::pack_set(work->path() / staged->folder, archive, &*work); !packed) {
    // Written beside the chosen file: its folder is the one that may be full or read-only.
    if (packed.error().kind == kiv_project::ArchiveError::Kind::Disk)
      return std::unexpected(not_written(packed.error().message(), kChosenFolderWords));
    return std::unexpected(packed.error().message());
  }
  return Exported{file, staged->songs, staged->missing, std::move(staged->skipped)};
}

std::expected<std::optional<SetlistImported>, std::string> setlist_import(AppState& state) {
  const auto picked = pick_media_file(state, "Import a set from\u2026", "TESKA set", kSetExtension);
  const auto chosen = picked ? local_path(*picked) : std::nullopt;
  if (!chosen) return std::nullopt;
  // Unpacked into a private folder of the library's work area, gone whatever happens.
  auto root = require_library(state);
  if (!root) return std::unexpected(std::move(root.error()));
  // What the library's disk would not take, told of the set the musician chose; it needs room for
  // the set unpacked and for its songs copied.
  const std::string name = kiv_project::utf8_lossy(chosen->filename().string());
  const auto not_imported = [&](std::string_view error) {
    std::error_code ec;
    const auto size = fs::file_size(*chosen, ec);
    return state.not_saved.told(name + " could not be imported", error, ec ? 0 : 2 * size);
  };
  auto work = kiv_project::WorkFolder::create(kiv_project::ProjectPaths(*root), "import");
  if (!work) return std::unexpected(not_imported(work.error()));
  const auto set = work->path() / "set";
  std::error_code ec;
  fs::create_directory(set, ec);
  if (ec) return std::unexpected(not_imported(kiv_shared::os_error_text(ec.value())));
  if (auto unpacked = kiv_project::unpack_set(*chosen, set); !unpacked) {
    // What is wrong with the set is said as it is; what the library's disk did not take is told in
    // the musician's words.
    if (unpacked.error().kind == kiv_project::ArchiveError::Kind::Disk)
      return std::unexpected(not_imported(unpacked.error().message()));
    return std::unexpected(unpacked.error().message());
  }
  auto imported = import_setlist(state, set, name);
  if (!imported) return std::unexpected(std::move(imported.error()));
  return std::move(*imported);
}

namespace {

auto setlist_id_arg(const CommandContext& c) {
  return c.args.required("setlist", read_id<kiv_shared::SetlistTag>);
}

template <class T, class Write>
Answer answer_or_null(std::expected<std::optional<T>, std::string> result, Write&& write) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (!*result) return answer_null();
  return answer_json(**result, std::forward<Write>(write));
}

Answer answer_imported(std::expected<Imported, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return answer_json(*result, write_imported);
}

}  // namespace

void add_setlist_file_commands(CommandTable& table) {
  table.push_back({"setlist_add_files", CommandMode::Async, true, {"setlist"}, [](const CommandContext& c) -> Answer {
         auto setlist = setlist_id_arg(c);
         if (!setlist) return std::unexpected(setlist.error());
         return answer_imported(setlist_add_files(*c.state, *setlist));
       }});
  // The files are copied and measured, and the transport may open a song: never on the window's
  // thread.
  table.push_back({"setlist_add_dropped_files",
                   CommandMode::Async,
                   true,
                   {"setlist", "paths"},
                   [](const CommandContext& c) -> Answer {
                     auto setlist = setlist_id_arg(c);
                     if (!setlist) return std::unexpected(setlist.error());
                     auto paths = c.args.required("paths", read_paths);
                     if (!paths) return std::unexpected(paths.error());
                     return answer_imported(import_files(*c.state, *setlist, *paths));
                   }});
  table.push_back({"setlist_export", CommandMode::Async, true, {"setlist"}, [](const CommandContext& c) -> Answer {
         auto setlist = setlist_id_arg(c);
         if (!setlist) return std::unexpected(setlist.error());
         return answer_or_null(setlist_export(*c.state, *setlist), write_exported);
       }});
  table.push_back({"setlist_import", CommandMode::Async, true, {}, [](const CommandContext& c) -> Answer {
                     return answer_or_null(setlist_import(*c.state), write_setlist_imported);
                   }});
}

}  // namespace kiv_desktop
