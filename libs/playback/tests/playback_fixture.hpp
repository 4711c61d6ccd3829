// A playback service over a scripted engine, a driven clock and a real project service holding a
// small library, with a listener on the bus that writes every event down as a short line of text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/lockdown.hpp"
#include "core/project_service.hpp"
#include "events/bus.hpp"
#include "playback/clock.hpp"
#include "playback/service.hpp"
#include "playback/tests/scripted_engine.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/memory_project_store.hpp"

namespace playback_testing {

using kiv_core::Project;
using kiv_core::Setlist;
using kiv_core::SetlistEntry;
using kiv_core::SetlistScope;
using kiv_core::Song;
using kiv_core::SongEntry;
using kiv_core::TimelineEvent;
using kiv_playback::PlaybackService;
using kiv_playback::SelectionPolicy;
using kiv_shared::DeviceId;
using kiv_shared::IdleLoop;
using kiv_shared::SetlistEntryId;
using kiv_shared::SetlistId;
using kiv_shared::SignalId;
using kiv_shared::SongId;
using kiv_shared::TimelineEventId;
using kiv_shared::TrackRole;
using kiv_shared::TransportContext;
using namespace std::chrono_literals;

// A clock that moves only when the test moves it.
class DrivenClock final : public kiv_playback::Clock {
 public:
  kiv_playback::MonotonicTime now() const override { return now_; }
  void advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  kiv_playback::MonotonicTime now_{std::chrono::seconds(1000)};
};

// Lead times by signal; an unknown signal leads by nothing.
class FixedCueLead final : public kiv_core::CueLead {
 public:
  std::string debug_form() const override { return "FixedCueLead"; }
  std::chrono::nanoseconds lead(DeviceId, SignalId signal) const override {
    const auto found = leads.find(signal);
    return found != leads.end() ? found->second : std::chrono::nanoseconds{};
  }
  std::map<SignalId, std::chrono::nanoseconds> leads;
};

inline kiv_shared::RelativePath rel(std::string_view text) {
  return *kiv_shared::RelativePath::parse(text);
}

// A song whose backing track is assets/<name>.wav in the folder <name>, so the scripted engine
// names it by `name`.
inline SongEntry song_named(const std::string& name) {
  auto song = Song::create(name);
  song.set_audio(TrackRole::Backing, rel("assets/" + name + ".wav"));
  song.set_audio(TrackRole::Click, rel("assets/" + name + "-click.wav"));
  return SongEntry{rel(name), std::move(song)};
}

inline SetlistEntry line_of(const SongId& song) {
  return SetlistEntry{SetlistEntryId::generate(), song, std::nullopt, "", {}};
}

// The songs alpha, bravo and charlie; the setlist "main" plays them in that order, "encore" plays
// charlie then alpha, "empty" has no lines, and "silent" holds the song "mute", which has no audio.
struct Library {
  Project project;
  SongId alpha, bravo, charlie, mute;
  SetlistId main, encore, empty, silent;

  Library() {
    project.show.id = kiv_shared::ShowId::generate();
    project.show.name = "Summer tour";
    alpha = add(song_named("alpha"));
    bravo = add(song_named("bravo"));
    charlie = add(song_named("charlie"));
    auto unplayable = SongEntry{rel("mute"), Song::create("mute")};
    mute = add(std::move(unplayable));
    main = setlist("main", {alpha, bravo, charlie});
    encore = setlist("encore", {charlie, alpha});
    empty = setlist("empty", {});
    silent = setlist("silent", {mute});
  }
  SongId add(SongEntry entry) {
    const auto id = entry.song.id;
    project.songs.emplace(id, std::move(entry));
    return id;
  }
  SetlistId setlist(const std::string& name, const std::vector<SongId>& songs) {
    Setlist list{SetlistId::generate(), name, "", false, {}};
    for (const auto& song : songs) list.entries.push_back(line_of(song));
    return project.insert_setlist(std::move(list), SetlistScope::Backstage);
  }
};

// The engine's answer for a song of known length.
inline LoadedSong loaded(std::uint64_t duration, kiv_shared::SampleRate rate = 48000,
                         std::string device = "pa") {
  return LoadedSong{Frames{duration}, {}, {}, AudioDeviceId{std::move(device)}, rate};
}

class PlaybackTest : public ::testing::Test {
 public:
  PlaybackTest()
      : bus(4096),
        store(std::make_shared<teska_testing::MemoryProjectStore>(library.project)),
        project(std::make_shared<kiv_core::ProjectService>(bus, std::make_shared<kiv_core::Lockdown>())),
        engine(std::make_shared<ScriptedEngine>()),
        clock(std::make_shared<DrivenClock>()),
        cue_lead(std::make_shared<FixedCueLead>()),
        listener(bus.subscribe()) {
    name(library.alpha, "alpha");
    name(library.bravo, "bravo");
    name(library.charlie, "charlie");
    name(library.mute, "mute");
    name(library.main, "main");
    name(library.encore, "encore");
    name(library.empty, "empty");
    name(library.silent, "silent");
  }

  void SetUp() override {
    store->set_library(library.project);
    ASSERT_TRUE(project->open_project(store));
    service = std::make_unique<PlaybackService>(bus, policy);
    service->attach_sources(project, project);
    service->set_audio_engine(engine);
    service->set_clock(clock);
    service->set_cue_lead(cue_lead);
    drain();
  }

  // Gives an id a readable name in the event lines.
  template <class Id>
  void name(const Id& id, std::string text) {
    names[id.uuid] = std::move(text);
  }
  std::string name_of(const kiv_shared::Uuid& uuid) const {
    const auto found = names.find(uuid);
    return found != names.end() ? found->second : uuid.to_string();
  }

  // One line per event: its name, then its fields.
  std::string describe(const kiv_events::Event& event) const {
    namespace ev = kiv_events;
    const auto device = [](const std::optional<AudioDeviceId>& d) {
      return d ? d->value : std::string("none");
    };
    return std::visit(
        [&](const auto& e) -> std::string {
          using E = std::remove_cvref_t<decltype(e)>;
          std::string line(E::kName);
          if constexpr (std::is_same_v<E, ev::SetlistSelected>) {
            line += " " + name_of(e.setlist_id.uuid);
          } else if constexpr (std::is_same_v<E, ev::SongSelected>) {
            line += " " + name_of(e.song_id.uuid) + " " + std::to_string(e.index);
          } else if constexpr (std::is_same_v<E, ev::PlaybackPaused> ||
                               std::is_same_v<E, ev::PlaybackResumed>) {
            line += " " + name_of(e.song_id.uuid) + " " + std::to_string(e.position.value);
          } else if constexpr (std::is_same_v<E, ev::PlaybackPositionChanged>) {
            line += " " + name_of(e.song_id.uuid) + " " + std::to_string(e.position.value) + "/" +
                    std::to_string(e.duration.value);
          } else if constexpr (std::is_same_v<E, ev::SongStarted> || std::is_same_v<E, ev::SongFinished> ||
                               std::is_same_v<E, ev::PlaybackStopped> ||
                               std::is_same_v<E, ev::PreloadCompleted> ||
                               std::is_same_v<E, ev::PracticeLoopWrapped>) {
            line += " " + name_of(e.song_id.uuid);
          } else if constexpr (std::is_same_v<E, ev::PreloadFailed>) {
            line += " " + name_of(e.song_id.uuid) + ": " + e.reason;
          } else if constexpr (std::is_same_v<E, ev::TrackEnabledChanged>) {
            line += " " + std::string(kiv_shared::track_role_key(e.role)) + (e.enabled ? " true" : " false");
          } else if constexpr (std::is_same_v<E, ev::MetronomeBeat>) {
            line += " " + std::to_string(e.beat) + " " + std::to_string(e.bpm);
          } else if constexpr (std::is_same_v<E, ev::AudioDeviceChanged>) {
            line += " " + device(e.device);
          } else if constexpr (std::is_same_v<E, ev::AudioDeviceLost>) {
            line += " " + e.device.value;
          } else if constexpr (std::is_same_v<E, ev::TimelineCueReached>) {
            line += " " + name_of(e.song_id.uuid) + " " + name_of(e.event_id.uuid);
          } else if constexpr (std::is_same_v<E, ev::IdleLoopChanged>) {
            line += " " + std::string(kiv_shared::idle_loop_key(e.idle));
          } else if constexpr (std::is_same_v<E, ev::EngineFault>) {
            line += ": " + e.reason;
          } else if constexpr (std::is_same_v<E, ev::TrackFileChanged>) {
            const auto frames = [](const std::optional<Frames>& f) {
              return f ? std::to_string(f->value) : std::string("?");
            };
            line += " " + name_of(e.song_id.uuid) + " " + std::string(kiv_shared::track_role_key(e.role)) + " " +
                    e.file + " " + e.change + " at " + std::to_string(e.at.value) + " lasts " + frames(e.lasts) +
                    " song " + frames(e.song_lasts) + (e.playing ? " playing" : "");
          }
          return line;
        },
        event);
  }

  // Every event published since the last call, described.
  std::vector<std::string> drain() {
    std::vector<std::string> lines;
    while (true) {
      auto next = listener.try_recv();
      if (!next) break;
      lines.push_back(describe(next->event));
    }
    return lines;
  }

  // Forgets the events and the engine calls so far, so that a test sees only what its next step does.
  void forget() {
    drain();
    engine->clear_calls();
  }

  // Puts a cue on a song's timeline in the open library and answers its id, named `label`.
  TimelineEventId add_cue(const SongId& song, std::uint64_t position, DeviceId device, SignalId signal,
                          const std::string& label) {
    TimelineEvent event{TimelineEventId::generate(), kiv_shared::Frames{position}, {device, signal}};
    name(event.id, label);
    auto access = project->lock();
    return access->project.find_song(song)->song.timeline.insert(event);
  }

  // Makes the engine play `frames` further and runs one tick.
  void play_on(std::uint64_t frames) {
    engine->advance(frames);
    service->tick();
  }

  SelectionPolicy policy = SelectionPolicy::AdvanceSelection;
  Library library;
  kiv_events::EventBus bus;
  std::shared_ptr<teska_testing::MemoryProjectStore> store;
  std::shared_ptr<kiv_core::ProjectService> project;
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<DrivenClock> clock;
  std::shared_ptr<FixedCueLead> cue_lead;
  kiv_events::Subscription listener;
  std::unique_ptr<PlaybackService> service;
  std::map<kiv_shared::Uuid, std::string> names;
  teska_testing::ScopedCaptureLog log;
};

}  // namespace playback_testing
