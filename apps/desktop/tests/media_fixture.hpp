// The headless program on a real library folder: the fixture's library written to disk and opened
// through the folder store, file dialogs answered by a script, and helpers for the files the media
// tests put in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "apps/desktop/tests/library_on_disk.hpp"
#include "desktop/windows/dialogs.hpp"
#include "shared/whole_file.hpp"

namespace desktop_testing {

class MediaApp : public HeadlessApp {
 public:
  std::filesystem::path root() const { return folder.path() / "Library"; }
  std::filesystem::path song_folder(std::string_view name) const { return root() / "songs" / name; }

  // Writes the library as the test left it and opens it through the folder store.
  void open_on_disk() {
    write_library(root(), library.project);
    kiv_project::ProjectPaths paths(root());
    ASSERT_TRUE(
        state().project->open_project(std::make_shared<kiv_project::FolderProjectStore>(paths)).has_value());
    state().set_library(root());
  }

  // The dialogs answer from a script: each element answers the next dialog (null: cancelled).
  void answer_dialogs(std::string_view script_json) {
    put(script(), script_json);
    state().set_dialogs(kiv_desktop::scripted_file_dialogs(script()));
  }
  std::filesystem::path script() const { return folder.path() / "dialogs.json"; }

  static std::filesystem::path put(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  static std::string slurp(const std::filesystem::path& file) {
    auto text = kiv_shared::read_whole_file(file);
    return text ? *text : std::string("<unreadable>");
  }
  // `n` bytes that differ from position to position, so that a misplaced range shows.
  static std::string pattern(std::size_t n, unsigned seed = 7) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  }
};

}  // namespace desktop_testing
