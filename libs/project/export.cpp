/*
 * Builds a small library for one setlist in a temporary folder, and separately turns a setlist
 * name into an archive name. The export makes the folders and a first show, copies each song's
 * media and document, then saves the setlist, the final show and the controller bindings. Failures
 * up to the final show end it at once and leave what was written; trouble with the bindings is
 * only logged.
 */
#include "project/export.hpp"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <set>
#include <system_error>

#include "project/controllers.hpp"
#include "project/song_folders.hpp"
#include "project/store.hpp"
#include "project/transfer.hpp"
#include "shared/document.hpp"
#include "shared/log.hpp"

namespace kiv_project {

namespace {

namespace fs = std::filesystem;
using kiv_core::StoreError;

constexpr std::string_view kTarget = "kiv_project::export";

// lstat does not follow links, so a link whose target is gone still counts as a taken name.
bool something_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<SetExport, StoreError> export_setlist(const ProjectPaths& source,
                                                    const kiv_core::Project& project,
                                                    const kiv_shared::SetlistId& setlist_id,
                                                    const fs::path& temp) {
  const auto found = project.setlists.find(setlist_id);
  if (found == project.setlists.end())
    return std::unexpected(StoreError{StoreError::Other{"that setlist is not in this library"}});
  const kiv_core::Setlist& setlist = found->second;

  // The caller's folder is fresh, so the first name is normally free.
  const std::string slug = slugify(setlist.name);
  fs::path staging = temp / slug;
  // With the slug "set" already taken, the next names tried are "set-2" and "set-3".
  for (std::uint64_t n = 2; something_at(staging); ++n) staging = temp / (slug + "-" + std::to_string(n));
  const ProjectPaths paths(staging);
  for (const auto& folder :
       {paths.setlists(), paths.practice(), paths.songs(), paths.assets(), paths.logs(), paths.cache()}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The error code is tested and not the return value, because create_directories also returns
    // false when the folder was already there.
    if (ec)
      return std::unexpected(
          StoreError{StoreError::Save{folder.string(), kiv_shared::os_error_text(ec.value())}});
  }
  const FolderProjectStore store(paths);

  // This show lists no setlist, as none has been saved yet. The final show takes its place once
  // the songs and the setlist are written.
  kiv_core::Show show;
  show.id = kiv_shared::ShowId::generate();
  show.name = setlist.name;
  if (auto saved = store.save_show(show); !saved) return std::unexpected(std::move(saved.error()));

  SetExport result;
  result.folder = staging.filename().string();
  std::set<kiv_shared::SongId> met;
  for (const auto& line : setlist.entries) {
    // The song is marked as met before it is looked up, so a missing song is also counted once.
    // Lines A, B, A with B not in the library give one song and one missing.
    if (!met.insert(line.song).second) continue;
    const auto* entry = project.find_song(line.song);
    if (!entry) {
      ++result.missing;
      continue;
    }
    // The song keeps its folder name in the staging library. Its media goes before its document,
    // and a file that could not be written stops the export, while missed files are only collected
    // by name.
    auto moved = transfer_songs(source, entry->folder, entry->song, paths, entry->folder);
    if (moved.not_written)
      return std::unexpected(
          StoreError{StoreError::Save{paths.song_folder(entry->folder).string(), *moved.not_written}});
    result.skipped.insert(result.skipped.end(), std::make_move_iterator(moved.missed.begin()),
                          std::make_move_iterator(moved.missed.end()));
    if (auto saved = store.save_song(entry->folder, entry->song); !saved)
      return std::unexpected(std::move(saved.error()));
    ++result.songs;
  }
  if (auto saved = store.save_setlist(setlist, false); !saved)
    return std::unexpected(std::move(saved.error()));

  // Saved after the setlist file, so the one id in its order already has its setlist. The order
  // holds no other id, because the library's other setlists do not travel.
  kiv_core::Show final_show;
  final_show.id = kiv_shared::ShowId::generate();
  final_show.name = setlist.name;
  final_show.setlist_order = {setlist.id};
  final_show.mixes = project.show.mixes;
  final_show.confirm_panic = project.show.confirm_panic;
  if (auto saved = store.save_show(final_show); !saved) return std::unexpected(std::move(saved.error()));

  // The name bindings stays in scope in the else branch, which is how the write can use it. A
  // source without the file gives an empty map, and that is written too.
  if (auto bindings = read_controllers(source.root()); !bindings) {
    kiv_shared::log::warn(kTarget, "the controller mapping could not be read for the export",
                          {{"error", bindings.error().text()}});
  } else if (auto written = write_controllers(paths.root(), *bindings); !written) {
    kiv_shared::log::warn(kTarget, "the controller mapping did not travel with the export",
                          {{"error", written.error().text()}});
  }

  kiv_shared::log::info(kTarget, "setlist exported",
                        {{"file", result.folder},
                         {"songs", result.songs},
                         {"missing", result.missing},
                         {"skipped", result.skipped.size()}});
  return result;
}

std::string set_file_name(std::string_view name) {
  // Each character kept or made "-": letters of any script and numbers stay, as does the plain
  // space; everything else (punctuation, symbols, other white space, controls) becomes "-".
  std::string mapped;
  mapped.reserve(name.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const std::int32_t length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the whole character, which is why the loop has no step of its own.
    // Ill-formed bytes give a negative c and so end up as a dash.
    U8_NEXT(bytes, i, length, c);
    bool keep = false;
    if (c == U' ') {
      keep = true;
    } else if (c >= 0) {
      // The three number categories cover more than plain digits: 7 and ½ both stay.
      const auto type = u_charType(c);
      keep = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
             type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    }
    if (keep) {
      mapped.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      mapped += '-';
    }
  }
  // Returns a view into mapped, so mapped has to outlive the trimmed text.
  auto trim = [](std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
  };
  // The last pass removes spaces that the dashes had covered: "( Live )" is mapped to "- Live -",
  // then becomes " Live " and at last "Live". A name such as "!!!" ends up empty and takes the
  // fallback.
  std::string_view trimmed = trim(trim(trim(mapped, ' '), '-'), ' ');
  return std::string(trimmed.empty() ? std::string_view("setlist") : trimmed) + ".teskaset";
}

}  // namespace kiv_project
