// The program's state as on stage, for the benchmarks of what reaches it: the silent audio engine,
// no MIDI system, and a twelve-song setlist selected.
#pragma once

#include <memory>
#include <string>

#include "core/model/project.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "core/null_audio_engine.hpp"
#include "desktop/state.hpp"
#include "tests/support/memory_project_store.hpp"
#include "tests/support/no_midi.hpp"
#include "tests/support/temp_dir.hpp"

namespace teska_bench {

// Builds an application state ready for use: the parts are filled in first, the state is created
// from them, then an in-memory project is opened and its one setlist selected.
struct DesktopStage {
  // Declared before `state`, so it is built first and destroyed after it: the settings path handed
  // to the state lies inside this folder.
  teska_testing::TempDir folder;
  std::shared_ptr<kiv_desktop::AppState> state;

  explicit DesktopStage(const char* folder_name) : folder{folder_name} {
    kiv_desktop::AppParts parts;
    parts.midi_backend = std::make_shared<teska_testing::NoMidi>();
    parts.start_audio_engine = [] { return std::make_shared<kiv_core::NullAudioEngine>(); };
    parts.settings_folder = folder / "TESKA";
    state = kiv_desktop::AppState::create(kiv_desktop::LogSink{}, parts);

    kiv_core::Project project;
    project.show.id = kiv_shared::ShowId::generate();
    kiv_core::Setlist setlist{kiv_shared::SetlistId::generate(), "Main", "", false, {}};
    for (int i = 0; i < 12; ++i) {
      auto song = kiv_core::Song::create("Song " + std::to_string(i));
      // Copied out now, because the song is moved into the map below and the setlist entry still
      // needs its id.
      const auto id = song.id;
      project.songs.emplace(
          id, kiv_core::SongEntry{*kiv_shared::RelativePath::parse("song" + std::to_string(i)), std::move(song)});
      setlist.entries.push_back(
          kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), id, std::nullopt, "", {}});
    }
    // The setlist needs its twelve entries before this move. Its id is kept for the selection,
    // which follows the opening of the project.
    const auto id = project.insert_setlist(std::move(setlist), kiv_core::SetlistScope::Backstage);
    (void)state->project->open_project(std::make_shared<teska_testing::MemoryProjectStore>(std::move(project)));
    (void)state->playback->select_setlist(id);
  }
};

}  // namespace teska_bench
