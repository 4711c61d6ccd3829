// A song with cues played through the transport on the silent engine: each cue's signal reaches the
// hub at the cue's time less its lead, in the tick that passes that moment; a cue passed by a seek
// is never sent on its own. And the cue player's handling of cues that are gone, of a bus it fell
// behind and of an engine that refuses.
#include "bluetooth/cue_player.hpp"

#include <gtest/gtest.h>

#include <map>

#include "apps/desktop/tests/device_app.hpp"
#include "core/lockdown.hpp"

namespace kiv_desktop {
namespace {

using kiv_bluetooth::HubRequest;
using kiv_bluetooth::PeripheralId;
using kiv_shared::Frames;
using namespace std::chrono_literals;

// One tick of the transport ticker moves the play head about this far at 48 kHz.
constexpr std::uint64_t kTick = 1600;

kiv_core::Signal signal_of(std::string name, std::optional<std::uint32_t> lead_ms) {
  kiv_core::Signal s;
  s.id = kiv_shared::SignalId::generate();
  s.name = std::move(name);
  s.characteristic = *kiv_shared::Uuid::parse("0000fa02-0000-1000-8000-00805f9b34fb");
  s.bytes = {0x01};
  s.lead_ms = lead_ms;
  return s;
}

class CuesOnStage : public desktop_testing::DeviceApp {
 public:
  kiv_core::Signal own = signal_of("Own lead", 300);
  kiv_core::Signal measured = signal_of("Measured", std::nullopt);
  kiv_core::Signal plain = signal_of("Plain", std::nullopt);
  kiv_core::Device mask{kiv_shared::DeviceId::generate(), "Mask",
                        kiv_core::SignalList{{own, measured, plain}}};
  std::optional<kiv_events::Subscription> bus;
  std::unique_ptr<kiv_bluetooth::CuePlayer> player;
  Frames head{0};

  kiv_shared::TimelineEventId cue(const kiv_core::Signal& signal, double seconds) {
    const auto id = kiv_shared::TimelineEventId::generate();
    library.project.songs.at(library.alpha)
        .song.timeline.insert(kiv_core::TimelineEvent{id, Frames{static_cast<std::uint64_t>(seconds * 48000)},
                                                      kiv_core::DeviceSignalCue{mask.id, signal.id}});
    return id;
  }
  void start() {
    open_library();
    devices().load({mask}, {{mask.id, PeripheralId{"AA:01"}}});
    for (auto d : {100ms, 200ms, 150ms}) hub.record_lead(measured.id, d);
    bus.emplace(state().engine->events().subscribe());
    player = std::make_unique<kiv_bluetooth::CuePlayer>(state().project, state().engine);
    ok("engine_dispatch",
       R"({"command":{"type":"SelectSetlist","setlistId":")" + library.main.to_string() + R"("}})");
    ok("engine_dispatch", R"({"command":{"type":"Play"}})");
    (void)hub.take_requests();
  }
  // Moves the play head to `to`, runs one tick and hands the bus to the cue player as its thread
  // would; answers the names of the signals sent to the hub in that tick.
  std::vector<std::string> tick_at(Frames to) {
    head = to;
    EXPECT_TRUE(state().playback->seek(to).has_value());
    state().playback->tick();
    while (auto next = bus->try_recv()) player->on_event(next->event);
    std::vector<std::string> sent;
    for (const auto& r : hub.take_requests())
      if (const auto* send = std::get_if<HubRequest::Send>(&r.kind)) sent.push_back(send->signal.name);
    return sent;
  }
};

TEST_F(CuesOnStage, EachCueIsSentInTheTickThatPassesItsTimeLessItsLead) {
  cue(own, 2.0);       // fires at 1.7 s: its own 300 ms
  cue(measured, 3.0);  // fires at 2.85 s: the median of 100, 150 and 200 ms
  cue(plain, 4.0);     // fires at 4.0 s: no lead at all
  start();
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sent_between;  // (previous head, head]
  for (std::uint64_t k = 0; k <= 150; ++k) {
    const Frames previous = head;
    for (const auto& name : tick_at(Frames{k * kTick})) {
      EXPECT_FALSE(sent_between.contains(name)) << name << " sent twice";
      sent_between[name] = {previous.value, k * kTick};
    }
  }
  const std::map<std::string, std::uint64_t> fire{
      {"Own lead", 81600}, {"Measured", 136800}, {"Plain", 192000}};
  ASSERT_EQ(sent_between.size(), fire.size());
  for (const auto& [name, at] : fire) {
    const auto [from, to] = sent_between.at(name);
    EXPECT_LE(from, at) << name;
    EXPECT_LT(at, to) << name << ": within the one tick whose window holds the moment";
  }
}

TEST_F(CuesOnStage, ACuePassedByASeekIsNeverSentOnItsOwn) {
  cue(plain, 5.0);
  cue(measured, 6.0);
  cue(own, 9.0);
  start();
  for (std::uint64_t k = 0; k * kTick < 4 * 48000; ++k) EXPECT_TRUE(tick_at(Frames{k * kTick}).empty());
  // A jump past both: the device is told only the last cue it should be showing there.
  EXPECT_EQ(tick_at(Frames{7 * 48000}), std::vector<std::string>{"Measured"});
  std::vector<std::string> later;
  for (std::uint64_t k = 1; k * kTick < 2 * 48000 + 30000; ++k)
    for (auto& name : tick_at(Frames{7 * 48000 + k * kTick})) later.push_back(name);
  EXPECT_EQ(later, std::vector<std::string>{"Own lead"}) << "the 5 s cue never comes, the 9 s one on time";
}

TEST_F(CuesOnStage, ACueThatIsGoneIsDroppedSilentlyAndOneForARemovedDeviceIsStillSent) {
  const auto deleted = cue(plain, 1.0);
  const auto stray = kiv_shared::TimelineEventId::generate();
  library.project.songs.at(library.alpha)
      .song.timeline.insert(kiv_core::TimelineEvent{
          stray, Frames{100}, kiv_core::DeviceSignalCue{kiv_shared::DeviceId::generate(), plain.id}});
  start();
  ok("song_cue_delete",
     R"({"songId":")" + library.alpha.to_string() + R"(","cueId":")" + deleted.to_string() + R"("})");
  drain();
  log->clear();
  player->on_event(kiv_events::TimelineCueReached{library.alpha, deleted});
  player->on_event(kiv_events::TimelineCueReached{kiv_shared::SongId::generate(), stray});
  EXPECT_TRUE(hub.take_requests().empty());
  EXPECT_TRUE(drain().empty());
  // Nothing said of them by the cue player, the device service or the hub (other parts of the
  // program may log meanwhile, on threads of their own).
  for (const auto& e : log->events())
    EXPECT_FALSE(e.target == "kiv_desktop::cues" || e.target == "kiv_desktop::devices" ||
                 e.target.starts_with("kiv_bluetooth"))
        << "logged: " << e.target << ": " << e.message;
  // The cue of a device that is no longer saved goes to the device service, which says so.
  player->on_event(kiv_events::TimelineCueReached{library.alpha, stray});
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<kiv_events::DeviceSignalFailed>(events[0]).reason, "that device is no longer saved");
}

TEST_F(CuesOnStage, InShowModeCuesAreSentAsInBackstage) {
  cue(plain, 0.1);
  start();
  ok("set_mode", R"({"mode":"show"})");
  std::vector<std::string> sent;
  for (std::uint64_t k = 0; k < 10; ++k)
    for (auto& name : tick_at(Frames{k * kTick})) sent.push_back(name);
  EXPECT_EQ(sent, std::vector<std::string>{"Plain"});
}

TEST_F(CuesOnStage, AnEngineThatRefusesAndABusThatRanAheadAreLogged) {
  const auto id = cue(plain, 1.0);
  start();
  // An engine without a device sink fails the command.
  kiv_core::Engine bare(state().engine->events(), state().playback, std::make_shared<kiv_core::Lockdown>(),
                        kiv_core::FeatureRegistry{});
  kiv_bluetooth::CuePlayer refused_player(state().project,
                                          std::shared_ptr<kiv_core::Engine>(&bare, [](auto*) {}));
  refused_player.on_event(kiv_events::TimelineCueReached{library.alpha, id});
  const auto warned = log->with_message("a cue could not be sent");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_FALSE(warned[0].field("error").empty());

  // A listener overtaken by five envelopes on a bus that holds two: one warning with the count,
  // and the cues that are still there are sent.
  kiv_events::Subscription lagging = [&] {
    kiv_events::EventBus small(2);
    auto sub = small.subscribe();
    for (int i = 0; i < 7; ++i) small.publish(kiv_events::TimelineCueReached{library.alpha, id});
    return sub;
  }();
  player->run(lagging, std::stop_token{});
  const auto behind = log->with_message("the cue player fell behind; some cues were missed");
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(behind[0].field("count"), "5");
  EXPECT_EQ(hub.take_requests().size(), 2u);
}

}  // namespace
}  // namespace kiv_desktop
