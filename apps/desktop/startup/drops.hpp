// Files dropped on the main window: added as new songs at the end of the setlist the transport has
// loaded. A drop has no promise to answer, so what the musician must learn about it (no setlist,
// nothing playable, files left out, a refusal, and what reading the files found: a damaged stretch,
// a file that cannot be read past a point) goes out as a refused command, "Add audio".
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace kiv_desktop {

class AppState;

// Runs on the drop's own thread ("kiv-import"), never on the UI thread: imports the files into the
// loaded setlist (`import_files`) and reports what went wrong, and what the files brought, with
// `report_refused_drop`: the skipped files ("skipped a, b") and each problem in the words of the
// import's answer, one after the other, ". " between them.
void on_files_dropped(AppState& state, const std::vector<std::filesystem::path>& paths);

// Logs "a drop was refused" {reason} and publishes `CommandRejected` {"Add audio", reason}.
void report_refused_drop(AppState& state, std::string_view reason);

}  // namespace kiv_desktop
