/*
 * Builds the application for tests from fakes and runs commands against it. The constructor fills
 * `parts`, the first state() call turns them into the state and an event subscription, and the
 * first dispatcher() call puts the dispatcher on top. ok() and refused() go through call(), so any
 * of them can trigger that building. A test must therefore replace a part before its first
 * command, drain() or settle().
 */
#include "apps/desktop/tests/desktop_fixture.hpp"

#include <chrono>
#include <future>
#include <memory>

#include "bluetooth/no_adapter_hub.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "core/null_audio_engine.hpp"

namespace desktop_testing {
namespace {

// Both paths are dereferenced unchecked, so `folder` must parse as a relative path.
kiv_core::SongEntry song_entry(std::string name, std::string_view folder) {
  auto song = kiv_core::Song::create(std::move(name));
  song.set_audio(kiv_shared::TrackRole::Backing, *kiv_shared::RelativePath::parse("assets/backing.wav"));
  return kiv_core::SongEntry{*kiv_shared::RelativePath::parse(folder), std::move(song)};
}

kiv_core::SetlistEntry line_of(const kiv_shared::SongId& song) {
  return kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), song, std::nullopt, "", {}};
}

}  // namespace

Library::Library() {
  project.show.id = kiv_shared::ShowId::generate();
  project.show.name = "Summer tour";
  auto a = song_entry("Alpha", "alpha");
  auto b = song_entry("Bravo", "bravo");
  auto c = song_entry("Charlie", "charlie");
  // The ids are copied out before the entries are moved into the map, and each entry is keyed by
  // its own song's id.
  alpha = a.song.id;
  bravo = b.song.id;
  charlie = c.song.id;
  project.songs.emplace(alpha, std::move(a));
  project.songs.emplace(bravo, std::move(b));
  project.songs.emplace(charlie, std::move(c));
  main = project.insert_setlist(kiv_core::Setlist{kiv_shared::SetlistId::generate(),
                                                  "Main",
                                                  "",
                                                  false,
                                                  {line_of(alpha), line_of(bravo), line_of(charlie)}},
                                kiv_core::SetlistScope::Backstage);
}

HeadlessApp::HeadlessApp() {
  audio->devices = std::vector<kiv_core::AudioDeviceInfo>{interface_named("pa", "PA", 2, true)};
  midi->listed = std::vector<kiv_controllers::MidiPortInfo>{};
  parts.audio_backend = audio;
  parts.midi_backend = midi;
  // A factory, so each start gets a new silent engine.
  parts.start_audio_engine = [] { return std::make_shared<kiv_core::NullAudioEngine>(); };
  parts.settings_folder = folder / "config" / "TESKA";
  // A machine without Bluetooth, whatever the test machine's system bus holds.
  parts.bluetooth_hub = kiv_bluetooth::no_adapter_hub();
}

kiv_desktop::AppState& HeadlessApp::state() {
  if (!state_) {
    state_ = kiv_desktop::AppState::create(kiv_desktop::LogSink{}, parts);
    // The subscription needs the engine's bus, so it can only follow create().
    listener_.emplace(state_->engine->events().subscribe());
  }
  return *state_;
}

kiv_desktop::Dispatcher& HeadlessApp::dispatcher() {
  if (!dispatcher_) {
    kiv_desktop::AppState& s = state();
    // The pointer passed on shares ownership with `state_`.
    dispatcher_ = std::make_unique<kiv_desktop::Dispatcher>(
        kiv_desktop::program_commands(), std::shared_ptr<kiv_desktop::AppState>(state_, &s), s.tasks,
        kiv_desktop::AppInfo{"1.1.0", "2.50.6"});
  }
  return *dispatcher_;
}

kiv_desktop::Answer HeadlessApp::call(std::string_view name, std::string_view args) {
  return dispatcher().call("main", name, args);
}

std::string HeadlessApp::ok(std::string_view name, std::string_view args) {
  auto answer = call(name, args);
  EXPECT_TRUE(answer.has_value()) << name << " " << args << " refused: " << answer.error();
  return answer.value_or("");
}

std::string HeadlessApp::refused(std::string_view name, std::string_view args) {
  auto answer = call(name, args);
  EXPECT_FALSE(answer.has_value()) << name << " " << args << " answered: " << answer.value_or("");
  return answer ? std::string() : answer.error();
}

// The store is built from `library.project`, so a test shapes the library before this call. A
// failed ASSERT leaves this function only; the test itself runs on.
void HeadlessApp::open_library(std::string songs_root) {
  store = std::make_shared<teska_testing::MemoryProjectStore>(library.project, std::move(songs_root));
  ASSERT_TRUE(state().project->open_project(store).has_value());
}

void HeadlessApp::settle() {
  // The promise is shared with the submitted step, so it still exists if the lane reaches that
  // step after the wait has timed out.
  auto done = std::make_shared<std::promise<void>>();
  auto settled = done->get_future();
  state().lane->submit({"the test's turn", [done](std::uint64_t) { done->set_value(); }, {}});
  ASSERT_EQ(settled.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the transport's lane took its turn";
}

std::vector<kiv_events::Event> HeadlessApp::drain() {
  // Makes sure `listener_` exists. The loop below takes what is queued and does not wait, so
  // events from work on the lane need settle() first.
  state();
  std::vector<kiv_events::Event> events;
  while (true) {
    auto next = listener_->try_recv();
    if (!next) break;
    events.push_back(std::move(next->event));
  }
  return events;
}

// Reads the same subscription as drain(), so events taken by one are gone for the other.
std::vector<std::string> HeadlessApp::drain_names() {
  std::vector<std::string> names;
  for (const auto& e : drain()) names.push_back(std::string(kiv_events::event_name(e)));
  return names;
}

}  // namespace desktop_testing
