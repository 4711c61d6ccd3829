// Copying a song's media from one library folder to another: the set export copies each song of
// the setlist into the small library it packs, and the set import copies each new song from an
// unpacked set into the library. Only media travel here; the song's documents are written by the
// caller afterwards.
#pragma once

#include <string>
#include <vector>

#include "core/model/song.hpp"
#include "project/project_paths.hpp"
#include "shared/relative_path.hpp"

namespace kiv_project {

// Copies every file `song` refers to (each role's audio, its other assets, its video and
// subtitles) from `source_folder` under `source`'s songs folder to `destination_folder` under
// `destination`'s, making folders as needed and replacing a file of the same name there. Each path
// is copied once, in ascending byte order of the path texts. A file that does not arrive is logged
// ("a file did not travel with the copy") and named in the answer by its last path component;
// the others still travel. Only regular files travel: a path naming a FIFO or a device is a file
// that did not arrive. Answers the names that did not arrive; never fails as a whole.
std::vector<std::string> transfer_songs(const ProjectPaths& source,
                                        const kiv_shared::RelativePath& source_folder,
                                        const kiv_core::Song& song, const ProjectPaths& destination,
                                        const kiv_shared::RelativePath& destination_folder);

}  // namespace kiv_project
