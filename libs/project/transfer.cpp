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

Transfer transfer_songs(const ProjectPaths& source, const kiv_shared::RelativePath& source_folder,
                        const kiv_core::Song& song, const ProjectPaths& destination,
                        const kiv_shared::RelativePath& destination_folder) {
  // One copy per path, in byte order of the texts, whichever records name it.
  Transfer done;
  for (const auto& text : song.media_paths()) {
    // The records hold validated paths; a text that is not one is never copied, nor reported.
    auto path = kiv_shared::RelativePath::parse(text);
    if (!path) continue;
    const auto from = source.song_file(source_folder, *path);
    const auto to = destination.song_file(destination_folder, *path);
    // The source is looked at first, so that a copy that then fails is the destination's failure.
    if (auto readable = open_regular_file(from); !readable) {
      kiv_shared::log::warn(kTarget, "a file did not travel with the copy",
                            {{"file", text}, {"error", readable.error()}});
      done.missed.push_back(from.has_filename() ? utf8_lossy(from.filename().string())
                                                : std::string("an unnamed file"));
      continue;
    }
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path(), ec);
    std::expected<void, std::string> copied;
    if (ec) {
      copied = std::unexpected(kiv_shared::os_error_text(ec.value()));
    } else {
      copied = copy_file_atomically(from, to);
    }
    if (!copied) {
      kiv_shared::log::warn(kTarget, "a file could not be copied into its new place",
                            {{"file", text}, {"error", copied.error()}});
      done.not_written = std::move(copied.error());
      break;
    }
  }
  return done;
}

}  // namespace kiv_project
