#include "project/transfer.hpp"

#include <set>
#include <system_error>

#include "project/atomic_write.hpp"
#include "project/utf8.hpp"
#include "shared/document.hpp"
#include "shared/log.hpp"

namespace kiv_project {

namespace {

constexpr std::string_view kTarget = "kiv_project::transfer";

}  // namespace

std::vector<std::string> transfer_songs(const ProjectPaths& source,
                                        const kiv_shared::RelativePath& source_folder,
                                        const kiv_core::Song& song, const ProjectPaths& destination,
                                        const kiv_shared::RelativePath& destination_folder) {
  // One copy per path, in byte order of the texts, whichever records name it.
  std::set<std::string> paths;
  for (const auto& [role, asset] : song.audio) paths.insert(asset.path.as_str());
  for (const auto& asset : song.assets) paths.insert(asset.path.as_str());
  if (song.video) paths.insert(song.video->path.as_str());
  if (song.subtitles) paths.insert(song.subtitles->path.as_str());

  std::vector<std::string> missed;
  for (const auto& text : paths) {
    // The records hold validated paths; a text that is not one is never copied, nor reported.
    auto path = kiv_shared::RelativePath::parse(text);
    if (!path) continue;
    const auto from = source.song_file(source_folder, *path);
    const auto to = destination.song_file(destination_folder, *path);
    std::string failure;
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path(), ec);
    if (ec) {
      failure = kiv_shared::os_error_text(ec.value());
    } else if (auto copied = copy_file_atomically(from, to); !copied) {
      failure = copied.error();
    }
    if (failure.empty()) continue;
    kiv_shared::log::warn(kTarget, "a file did not travel with the copy",
                          {{"file", text}, {"error", failure}});
    missed.push_back(from.has_filename() ? utf8_lossy(from.filename().string())
                                         : std::string("an unnamed file"));
  }
  return missed;
}

}  // namespace kiv_project
