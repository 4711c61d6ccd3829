// Which file of setlists/ and practice/ holds which setlist, kept in memory by the store.
//
// A setlist saved under a new name must leave no file under its old one, and a name held by a
// file of another setlist must not be taken. Finding that out by reading every setlist file at
// every save made a save cost as much as a load: removing one song from a library of 300 setlists
// (which saves each of them) read 90,000 files. The index is filled once, from the load that reads
// every file anyway (or from one listing of both folders when a save comes first), and then kept
// by the store's own saves and removals, so each save reads at most the file it replaces.
//
// The index is a guide, never trusted blindly where a mistake would lose data: a file it says
// holds the setlist is read again before it is overwritten or removed, and a name it says is free
// is looked at on disk before it is taken.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/model/setlist.hpp"
#include "core/project_store.hpp"
#include "project/project_paths.hpp"

namespace kiv_project {

class SetlistFiles {
 public:
  explicit SetlistFiles(ProjectPaths paths) : paths_(std::move(paths)) {}

  // Replaces what is known with what a load found: every setlist file of both folders, with the
  // id it holds, or none for a file that could not be read as a setlist (it still blocks its name).
  void fill(std::map<std::filesystem::path, std::optional<kiv_shared::SetlistId>> files);

  // Writes `setlist` into its folder under its name (the slug, else the slug with "-2", "-3", ...
  // when a file of another setlist holds that name; its own file is overwritten), then removes
  // every other file that holds it. Answers the store's error: the chosen file's name when the
  // write fails, the first file that could not be removed (the others are still removed).
  std::expected<void, kiv_core::StoreError> save(const kiv_core::Setlist& setlist, bool practice);

  // Removes every file that holds the setlist (both folders read afresh); stops at the first that
  // cannot be removed.
  std::expected<void, kiv_core::StoreError> remove(const kiv_shared::SetlistId& setlist);

 private:
  // The files the index says hold the setlist: setlists/ first, then practice/, each by name.
  std::vector<std::filesystem::path> holding(const kiv_shared::SetlistId& setlist) const;
  // Fills the index from one listing of both folders, when no load did.
  void ensure_filled();
  // Reads both folders whole into the index.
  void rescan();
  // What holds `path` now, read from disk, recorded in the index.
  std::optional<kiv_shared::SetlistId> look(const std::filesystem::path& path);

  ProjectPaths paths_;
  std::mutex mutex_;  // saves come under the project lock, but a store may be shared further
  bool filled_ = false;
  std::map<std::filesystem::path, std::optional<kiv_shared::SetlistId>> files_;
};

}  // namespace kiv_project
