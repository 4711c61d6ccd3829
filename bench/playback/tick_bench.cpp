// The supervision tick while a song plays, with many timeline cues: the tick runs every 33 ms on
// the ticker thread and must stay far inside that period.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "core/null_audio_engine.hpp"
#include "events/bus.hpp"
#include "playback/service.hpp"

namespace {

using kiv_shared::Frames;

// A silent engine whose play head moves one tick's worth of frames per poll.
class MovingEngine final : public kiv_core::NullAudioEngine {
 public:
  std::string debug_form() const override { return "MovingEngine"; }
  std::string name() const override { return "moving"; }
  std::expected<kiv_core::LoadedSong, kiv_core::EngineError> load_song(
      const kiv_core::LoadRequest&) override {
    return kiv_core::LoadedSong{Frames{48000ull * 3600}, {}, {}, kiv_shared::AudioDeviceId{"pa"}, 48000};
  }
  kiv_core::EngineStatus status() const override {
    return kiv_core::EngineStatus{Frames{position_.fetch_add(1584)}, 0, 0, 0.0f, true, false};
  }

 private:
  mutable std::atomic<std::uint64_t> position_{0};
};

// One setlist of one song whose timeline holds `cues` cues, one every 100 ms.
class OneSong final : public kiv_core::SetlistSource, public kiv_core::SongSource {
 public:
  explicit OneSong(int cues) {
    for (int i = 0; i < cues; ++i) {
      timeline_.push_back(
          kiv_core::TimelineEvent{kiv_shared::TimelineEventId::generate(),
                                  Frames{4800ull * i},
                                  {kiv_shared::DeviceId::generate(), kiv_shared::SignalId::generate()}});
    }
  }
  std::string debug_name() const override { return "OneSong"; }
  std::optional<std::vector<kiv_shared::SongId>> setlist_songs(const kiv_shared::SetlistId&) override {
    return std::vector{song_id};
  }
  std::optional<kiv_shared::SetlistId> first_setlist() override { return setlist; }
  std::optional<kiv_core::LoadRequest> song(const kiv_shared::SongId&) override {
    kiv_core::LoadRequest request;
    request.tracks.emplace(kiv_shared::TrackRole::Backing, "backing.wav");
    return request;
  }
  std::vector<kiv_core::TimelineEvent> timeline(const kiv_shared::SongId&) override { return timeline_; }

  kiv_shared::SongId song_id = kiv_shared::SongId::generate();
  kiv_shared::SetlistId setlist = kiv_shared::SetlistId::generate();

 private:
  std::vector<kiv_core::TimelineEvent> timeline_;
};

void BM_TickWhilePlaying(benchmark::State& state) {
  kiv_events::EventBus bus(256);
  auto listener = bus.subscribe();  // a listener, so every event is really sent
  auto source = std::make_shared<OneSong>(static_cast<int>(state.range(0)));
  kiv_playback::PlaybackService service(bus, kiv_playback::SelectionPolicy::AdvanceSelection);
  service.attach_sources(source, source);
  service.set_audio_engine(std::make_shared<MovingEngine>());
  (void)service.select_setlist(source->setlist);
  (void)service.play();
  for (auto _ : state) {
    service.tick();
    while (listener.try_recv()) {
    }
  }
}
BENCHMARK(BM_TickWhilePlaying)->Arg(0)->Arg(100)->Arg(2000);

}  // namespace
