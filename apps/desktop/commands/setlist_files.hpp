// The setlist commands that move files: adding audio files to a setlist (from a file dialog, or
// from a list of paths), exporting a setlist as a set archive, and importing one.
//
// The three dialog commands run as tasks of the async runtime: the dialog is shown on the UI thread
// and the task waits for the musician's answer holding no lock, then does the file work (copying,
// packing, unpacking) on its own worker. A dialog closed without a choice is an ordinary answer.
// The export and the import work in a private folder of the library's own work area (cache/work),
// which goes with everything in it on every road out, and which the next opening of the library
// clears when a kill left it behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ipc/dispatch.hpp"
#include "desktop/library/import.hpp"
#include "shared/ids.hpp"

namespace kiv_desktop {

class AppState;

// What one export wrote.
struct Exported {
  std::string file;  // the archive's own name, never its folder
  std::uint64_t songs = 0;
  std::uint64_t missing = 0;
  std::vector<std::string> skipped;
  bool operator==(const Exported&) const = default;
};
// {"file","songs","missing","skipped"}
void write_exported(kiv_shared::json::Writer& w, const Exported& exported);

// ---- Bodies (worker threads: each may wait on a dialog) ----------------------------------------

// "Add audio to the set": the chosen files go through `import_files` in the dialog's order.
// Nothing chosen: {"added":0,"skipped":[]} at once, with no other check.
std::expected<Imported, std::string> setlist_add_files(AppState& state, const kiv_shared::SetlistId& setlist);

// "Export the set to…": refused at once in Show Mode ("the set cannot be exported while Show Mode
// is active"), else a save dialog proposing the setlist's name, then the archive at the chosen path
// (".teskaset" added unless it ends so, in any case). None when nothing was chosen.
std::expected<std::optional<Exported>, std::string> setlist_export(AppState& state,
                                                                   const kiv_shared::SetlistId& setlist);

// "Import a set from…": the chosen archive unpacked and its setlist brought in (`import_setlist`).
// None when nothing was chosen.
std::expected<std::optional<SetlistImported>, std::string> setlist_import(AppState& state);

// The extensions the audio dialogs offer, in this order.
inline constexpr std::string_view kAudioExtensions[] = {"wav", "flac", "aiff", "aif", "ogg", "mp3"};

// The file chosen in a dialog as a local file path, or none (an empty or relative path is not one).
std::optional<std::filesystem::path> local_path(const std::filesystem::path& chosen);

// setlist_add_files, setlist_add_dropped_files, setlist_export, setlist_import.
void add_setlist_file_commands(CommandTable& table);

}  // namespace kiv_desktop
