// The fixture's small library written into a real library folder, for the tests of the opening
// and the crash recovery.
#pragma once

#include <filesystem>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "project/project_paths.hpp"
#include "project/store.hpp"

namespace desktop_testing {

// Writes show.json, every setlist (in its family's folder) and every song's metadata under `root`.
inline void write_library(const std::filesystem::path& root, const kiv_core::Project& project) {
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(root)};
  ASSERT_TRUE(store.save_show(project.show).has_value());
  for (const auto& [id, setlist] : project.setlists) {
    const bool practice = project.setlist_scope.at(id) == kiv_core::SetlistScope::Practice;
    ASSERT_TRUE(store.save_setlist(setlist, practice).has_value());
  }
  for (const auto& [id, entry] : project.songs) ASSERT_TRUE(store.save_song(entry.folder, entry.song).has_value());
}

}  // namespace desktop_testing
