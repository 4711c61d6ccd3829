// A project service over an in-memory store, with a listener on its bus, for the project tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/lockdown.hpp"
#include "core/project_service.hpp"
#include "events/bus.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/memory_project_store.hpp"

namespace project_testing {

using kiv_core::Project;
using kiv_core::Setlist;
using kiv_core::SetlistEntry;
using kiv_core::SetlistScope;
using kiv_core::Song;
using kiv_core::SongEntry;
using kiv_shared::RelativePath;
using kiv_shared::SetlistEntryId;
using kiv_shared::SetlistId;
using kiv_shared::SongId;
using Op = teska_testing::MemoryProjectStore::Op;

inline RelativePath path(std::string_view text) {
  return *RelativePath::parse(text);
}

inline SongEntry song_entry(std::string name, std::string folder) {
  auto song = Song::create(std::move(name));
  song.set_audio(kiv_shared::TrackRole::Backing, path("assets/backing.wav"));
  return SongEntry{path(folder), std::move(song)};
}

inline SetlistEntry line_of(const SongId& song) {
  return SetlistEntry{SetlistEntryId::generate(), song, std::nullopt, "", {}};
}

inline kiv_core::StoreError save_error(std::string path) {
  return kiv_core::StoreError{
      kiv_core::StoreError::Save{std::move(path), "No space left on device (os error 28)"}};
}

// A small library: songs A and B, the Backstage setlists Main (A, B, A) and Encore (B) in that
// stored order, and the Practice setlist Drills (A).
struct Library {
  Project project;
  SongId a, b;
  SetlistId main, encore, drills;

  Library() {
    project.show.id = kiv_shared::ShowId::generate();
    project.show.name = "Summer tour";
    auto sa = song_entry("Alpha", "alpha");
    auto sb = song_entry("Bravo", "bravo");
    a = sa.song.id;
    b = sb.song.id;
    project.songs.emplace(a, std::move(sa));
    project.songs.emplace(b, std::move(sb));
    main = project.insert_setlist(
        Setlist{SetlistId::generate(), "Main", "", false, {line_of(a), line_of(b), line_of(a)}},
        SetlistScope::Backstage);
    encore = project.insert_setlist(Setlist{SetlistId::generate(), "Encore", "", false, {line_of(b)}},
                                    SetlistScope::Backstage);
    drills = project.insert_setlist(Setlist{SetlistId::generate(), "Drills", "", false, {line_of(a)}},
                                    SetlistScope::Practice);
  }
};

class ProjectServiceTest : public ::testing::Test {
 public:
  ProjectServiceTest()
      : bus(256),
        lockdown(std::make_shared<kiv_core::Lockdown>()),
        store(std::make_shared<teska_testing::MemoryProjectStore>(library.project)),
        service(bus, lockdown),
        listener(bus.subscribe()) {}

  // Opens the library and forgets what opening did, so a test sees only its own edit.
  void open() {
    ASSERT_TRUE(service.open_project(store));
    store->clear_calls();
    drain();
  }

  void show_mode(bool on) { lockdown->swap(on); }

  // Every event published since the last call.
  std::vector<kiv_events::Event> drain() {
    std::vector<kiv_events::Event> events;
    while (true) {
      auto next = listener.try_recv();
      if (!next) break;
      events.push_back(std::move(next->event));
    }
    return events;
  }

  // The variant names of the events published since the last call.
  std::vector<std::string> drain_names() {
    std::vector<std::string> names;
    for (const auto& e : drain()) {
      names.push_back(
          std::string(std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::kName; }, e)));
    }
    return names;
  }

  // The events since the last call as short texts: the variant name, and for the events the
  // project service fills, their field ("OutputChanged click", "ProjectSaveFailed could not ...").
  // Texts rather than events: comparing and printing vectors of the whole event variant costs the
  // compiler gigabytes.
  std::vector<std::string> drain_described() {
    std::vector<std::string> out;
    for (const auto& e : drain()) {
      std::string text(std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::kName; }, e));
      if (const auto* o = std::get_if<kiv_events::OutputChanged>(&e)) {
        text += " " + std::string(kiv_shared::track_role_key(o->role));
      } else if (const auto* f = std::get_if<kiv_events::ProjectSaveFailed>(&e)) {
        text += " " + f->reason;
      }
      out.push_back(std::move(text));
    }
    return out;
  }

  // A copy of the project in memory.
  Project snapshot() {
    auto access = service.lock();
    return access->project;
  }

  Library library;
  kiv_events::EventBus bus;
  std::shared_ptr<kiv_core::Lockdown> lockdown;
  std::shared_ptr<teska_testing::MemoryProjectStore> store;
  kiv_core::ProjectService service;
  kiv_events::Subscription listener;
  teska_testing::ScopedCaptureLog log;
};

}  // namespace project_testing
