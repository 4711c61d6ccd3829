// Where every file of a library folder lives.
//
// A library folder, and a set folder of the same layout, is named by its root; `ProjectPaths` is
// the one place where the names of its files and sub-folders are spelled, so every other module
// asks it for a path instead of joining names itself:
//
//   show.json                                 the show document
//   songs/<folder>/metadata.json, notes.md    one folder per song, its media under assets/
//   removed-songs/<folder>                    the folders of removed songs, kept but never read
//   setlists/, practice/                      one document per setlist
//   assets/                                   the show's idle video and idle audio
//   devices.json, devices/<device>/<signal>.bin   saved Bluetooth devices and their signal bytes
//   controllers.json                          the MIDI controller mapping
//   cache/bluetooth.json, cache/session.json  files that may be lost without harm
//   cache/work/                               the work area of exports and imports (work_area.hpp)
//   logs/                                     one log file per run
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/relative_path.hpp"

namespace kiv_project {

// Immutable once built; share or copy it between threads freely.
class ProjectPaths {
 public:
  explicit ProjectPaths(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // True when root/show.json, followed through links, is a regular file. Any failure to find out
  // (absent, a folder, a dangling link, access refused) answers false.
  bool has_show_file() const;

  std::filesystem::path show_file() const { return root_ / "show.json"; }
  std::filesystem::path songs() const { return root_ / "songs"; }
  std::filesystem::path removed_songs() const { return root_ / "removed-songs"; }
  std::filesystem::path setlists() const { return root_ / "setlists"; }
  std::filesystem::path practice() const { return root_ / "practice"; }
  std::filesystem::path assets() const { return root_ / "assets"; }
  std::filesystem::path cache() const { return root_ / "cache"; }
  std::filesystem::path logs() const { return root_ / "logs"; }
  std::filesystem::path controllers_file() const { return root_ / "controllers.json"; }
  std::filesystem::path devices_file() const { return root_ / "devices.json"; }
  std::filesystem::path devices_folder() const { return root_ / "devices"; }
  std::filesystem::path bluetooth_cache() const { return cache() / "bluetooth.json"; }
  std::filesystem::path session_file() const { return cache() / "session.json"; }
  std::filesystem::path work() const { return cache() / "work"; }

  // root/devices/<device>/<signal>.bin: the device text joined as one component, the file named
  // by the signal text followed by ".bin". Callers hand the ids' canonical texts, never text read
  // from a document, so no name can climb out of the devices folder.
  std::filesystem::path signal_bytes(std::string_view device_id, std::string_view signal_id) const;

  // A song's folder under songs/, and a file of that song.
  std::filesystem::path song_folder(const kiv_shared::RelativePath& folder) const {
    return folder.join_to(songs());
  }
  std::filesystem::path song_file(const kiv_shared::RelativePath& folder,
                                  const kiv_shared::RelativePath& file) const {
    return file.join_to(song_folder(folder));
  }

  // A root-relative path (the show's idle media) as a file-system path.
  std::filesystem::path resolve(const kiv_shared::RelativePath& path) const { return path.join_to(root_); }

  // "ProjectPaths { root: \"...\" }"
  std::string debug() const;

 private:
  std::filesystem::path root_;
};

}  // namespace kiv_project
