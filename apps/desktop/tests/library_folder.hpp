// A small library with fixed ids, written into a real library folder and opened the way the
// program opens it, for the tests of the library, setlist and song commands: their answers, their
// events in order and the documents on disk afterwards, byte for byte.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "apps/desktop/tests/library_on_disk.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "desktop/startup/setup.hpp"
#include "libs/project/tests/document_fixtures.hpp"

namespace desktop_testing {

// The text of a fixed id, "00000000-0000-4000-8000-0000000000" and two hex digits of n.
inline std::string id_text(unsigned n) {
  return fixtures::id<kiv_shared::SongId>(n).to_string();
}

// The library:
//   songs      Alpha (0x01, folder alpha, 10 s at 48 kHz), Bravo (0x02, bravo, 20 s at 48 kHz),
//              Charlie (0x03, charlie, not measured), each with a backing file
//   setlists   Main (0x10: lines 0x11 Alpha, 0x12 Bravo, 0x13 Charlie) then Encore (0x20: line
//              0x21 Charlie), the library's own, in that stored order
//   practice   Drills (0x30: line 0x31 Alpha holding the exercise 0x32)
// Once opened the transport holds Main with Alpha selected, as after a start.
class LibraryFolder : public HeadlessApp {
 public:
  LibraryFolder() {
    using namespace kiv_core;
    using fixtures::id;
    auto& p = library.project;
    p = Project{};
    p.show.id = id<kiv_shared::ShowId>(0xF0);
    p.show.name = "Library";
    auto song = [&](unsigned n, std::string name, std::string_view folder,
                    std::optional<std::uint64_t> frames) {
      Song s;
      s.id = id<kiv_shared::SongId>(n);
      s.name = std::move(name);
      s.audio.emplace(kiv_shared::TrackRole::Backing,
                      AudioAsset{id<kiv_shared::AssetId>(0x40 + n), fixtures::path("assets/backing.wav"),
                                 1000, std::nullopt, std::nullopt});
      if (frames) {
        s.duration = kiv_shared::Frames{*frames};
        s.sample_rate = 48000;
      }
      p.songs.emplace(s.id, SongEntry{fixtures::path(folder), s});
      return s.id;
    };
    library.alpha = song(0x01, "Alpha", "alpha", 480000);
    library.bravo = song(0x02, "Bravo", "bravo", 960000);
    library.charlie = song(0x03, "Charlie", "charlie", std::nullopt);
    auto line = [](unsigned n, const kiv_shared::SongId& s) {
      return SetlistEntry{id<kiv_shared::SetlistEntryId>(n), s, std::nullopt, "", {}};
    };
    library.main = p.insert_setlist(
        Setlist{id<kiv_shared::SetlistId>(0x10),
                "Main",
                "",
                false,
                {line(0x11, library.alpha), line(0x12, library.bravo), line(0x13, library.charlie)}},
        SetlistScope::Backstage);
    encore = p.insert_setlist(
        Setlist{id<kiv_shared::SetlistId>(0x20), "Encore", "", false, {line(0x21, library.charlie)}},
        SetlistScope::Backstage);
    auto drill = line(0x31, library.alpha);
    drill.exercises.push_back(Exercise{id<kiv_shared::SetlistEntryId>(0x32), "solo", kiv_shared::Frames{10},
                                       kiv_shared::Frames{20}, std::nullopt, std::nullopt, ""});
    drills = p.insert_setlist(Setlist{id<kiv_shared::SetlistId>(0x30), "Drills", "", false, {drill}},
                              SetlistScope::Practice);
  }

  std::filesystem::path root() const { return folder / "Library"; }

  // Writes the library under root(), runs `then` (to damage what the test wants damaged), and
  // opens it as the program does; the events of the opening are drained.
  void open_folder(const std::function<void()>& then = {}) {
    write_library(root(), library.project);
    std::filesystem::create_directories(root() / "logs");
    if (then) then();
    auto opened = kiv_desktop::open_library(state(), kiv_project::ProjectPaths(root()));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    drain();
  }

  // A library file's bytes; "" when it cannot be read.
  std::string read(std::string_view relative) const { return fixtures::slurp(root() / relative); }
  bool exists(std::string_view relative) const { return std::filesystem::exists(root() / relative); }

  // The library as the next start reads it from the folder.
  kiv_core::Project reopened() const {
    auto loaded = kiv_project::FolderProjectStore(kiv_project::ProjectPaths(root())).load_show();
    EXPECT_TRUE(loaded.has_value());
    return loaded ? std::move(*loaded) : kiv_core::Project{};
  }

  std::optional<kiv_shared::SetlistId> held() { return state().playback->snapshot().setlist; }
  std::optional<kiv_shared::SongId> selected() { return state().playback->snapshot().song; }

  // The messages logged at warning level under `target`.
  std::vector<std::string> warnings(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& e : log->events()) {
      if (e.target == target && e.level == kiv_shared::log::Level::Warn) out.push_back(e.message);
    }
    return out;
  }

  kiv_shared::SetlistId encore, drills;
};

}  // namespace desktop_testing
