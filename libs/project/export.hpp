// Preparing a set archive: one setlist of the library, with the songs its lines name and their
// media, the show's mix routing and the controller bindings, laid out as a small library of its own
// (the staging library) inside a temporary folder that the caller owns and removes afterwards.
// `pack_set` (archive.hpp) then packs that folder into the one file that travels.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/project.hpp"
#include "core/project_store.hpp"
#include "project/project_paths.hpp"
#include "shared/ids.hpp"

namespace kiv_project {

// What one export wrote.
struct SetExport {
  std::string folder;                // the staging library's folder name inside the temporary folder
  std::uint64_t songs = 0;           // distinct songs written
  std::uint64_t missing = 0;         // distinct songs the lines name but the library does not hold
  std::vector<std::string> skipped;  // the names of media files that did not travel

  bool operator==(const SetExport&) const = default;
};

// Builds the staging library for `setlist` (of either pool; it is written as a library setlist)
// inside `temp`, an existing empty folder: the six library folders, show.json (a new show named
// after the setlist, holding only it in its order, with the library's mix routing and panic
// confirmation), each distinct song once with its media (`transfer_songs`), the setlist file with
// every line, and controllers.json from `source` (a binding map that cannot be read or written only
// warns). Reads only `project` and `source`'s media and controllers.json; writes only inside
// `temp`. Fails with "that setlist is not in this library" (nothing written), a folder that cannot
// be made, a media file or a document that cannot be written (an archive never leaves without the
// media of a song it holds); what was written stays for the caller to remove.
std::expected<SetExport, kiv_core::StoreError> export_setlist(const ProjectPaths& source,
                                                              const kiv_core::Project& project,
                                                              const kiv_shared::SetlistId& setlist,
                                                              const std::filesystem::path& temp);

// The archive name proposed for a setlist name: letters (any script), numbers and plain spaces
// kept, every other character "-", then spaces, dashes and spaces again trimmed from both ends,
// "setlist" when nothing is left, and ".teskaset" after it. "Friday Night (Live)" gives
// "Friday Night -Live.teskaset".
std::string set_file_name(std::string_view name);

}  // namespace kiv_project
