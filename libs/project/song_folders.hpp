// Names made from what the musician typed or chose: song folders, setlist files and the names of
// media copied into a song's assets folder. Every name made here is a valid project-relative path,
// readable in a file browser and stable across systems.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/project_store.hpp"
#include "project/project_paths.hpp"
#include "shared/relative_path.hpp"

namespace kiv_project {

class ImportRecord;

// The ASCII letters and digits of a title, lower-cased, each run of anything else between them
// turned into one "-"; "untitled" when nothing is kept. Stops taking characters once 60 bytes are
// reached (a separator and the next character arrive together, so 61 bytes can occur).
// "Don't Stop Me Now!" gives "don-t-stop-me-now".
std::string slugify(std::string_view title);

// A folder name under songs/ that nothing occupied when it was chosen: the title's slug, else the
// slug followed by "-2", "-3", ... Anything at the name counts as occupied (a file, a folder, a
// link, even a dangling one). Creates nothing.
kiv_shared::RelativePath new_song_folder(const ProjectPaths& paths, std::string_view title);

// As `new_song_folder`, but the folder is made at once, exclusively (with songs/ itself when it
// is missing, but never the library folder): a name that anything else took first, even an import
// running at the same moment, is passed over for the next. So two imports never share a folder,
// and nothing is overwritten. Answers Save naming the folder when it cannot be made for any other
// reason, the library folder being gone among them. With `record`, each name is recorded there
// before its folder is made, so that the library's next opening removes a folder left without its
// metadata.json (by a kill, or by a run that ended before that document was written).
std::expected<kiv_shared::RelativePath, kiv_core::StoreError> reserve_song_folder(
    const ProjectPaths& paths, std::string_view title, ImportRecord* record = nullptr);

// The name under which `file` is copied into an assets folder: "assets/" + the file's own stem and
// its extension in lower case (or `default_extension` when it has none), falling back to
// `fallback_stem` when the file's name is no valid path segment. A name in `in_use` (the paths
// that the other roles and records of the same song or show refer to) is never taken, so an import
// never overwrites another role's file: "-2", "-3", ... is added to the stem until the name is
// free. A name not in `in_use` is taken even when a file of that name exists, which then is
// replaced (re-importing the same file for the same role).
kiv_shared::RelativePath asset_name_for(const std::filesystem::path& file, std::string_view fallback_stem,
                                        std::string_view default_extension,
                                        const std::set<std::string>& in_use);

}  // namespace kiv_project
