// Copying a song's media from one library folder to another: the set export copies each song of
// the setlist into the small library it packs, and the set import copies each new song from an
// unpacked set into the library. Only media travel here; the song's documents are written by the
// caller afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model/song.hpp"
#include "project/project_paths.hpp"
#include "shared/relative_path.hpp"

namespace kiv_project {

// What a transfer of one song's media did.
struct Transfer {
  // The files that did not arrive from the source (gone, unreadable, not a regular file), by the
  // last component of their path; the others still travel.
  std::vector<std::string> missed;
  // Why the destination would not take a copy (the system's text: a full disk, a read-only
  // folder): the transfer stopped there, the copies made before it stay for the caller to remove.
  std::optional<std::string> not_written;
  bool operator==(const Transfer&) const = default;
};

// Copies every file `song` refers to (each role's audio, its other assets, its video and
// subtitles) from `source_folder` under `source`'s songs folder to `destination_folder` under
// `destination`'s, making folders as needed and replacing a file of the same name there. Each path
// is copied once, in ascending byte order of the path texts. A file that does not arrive is logged
// ("a file did not travel with the copy") and named in `missed`; the others still travel. Only
// regular files travel: a path naming a FIFO or a device is a file that did not arrive. A copy the
// destination does not take stops the transfer (`not_written`): a song would otherwise arrive
// without its media for a reason that is no fault of the song's.
Transfer transfer_songs(const ProjectPaths& source, const kiv_shared::RelativePath& source_folder,
                        const kiv_core::Song& song, const ProjectPaths& destination,
                        const kiv_shared::RelativePath& destination_folder);

}  // namespace kiv_project
