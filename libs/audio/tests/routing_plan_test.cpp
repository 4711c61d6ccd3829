// The routing plan: which interfaces a song plays on, the channels each stream needs, where every
// track channel goes, and the problems and notices the musician reads.
#include "audio/routing_plan.hpp"

#include <gtest/gtest.h>

#include "audio_files.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_audio;
using kiv_shared::AudioDeviceId;
using kiv_shared::Mix;
using kiv_shared::MixSettings;
using kiv_shared::OutputTarget;

namespace {

// The order Backing, Click, Guide matters: the expected role lists below follow it. The cases copy
// the array as the pointer range kAll to kAll + 3, so a fourth role would need that 3 changed as
// well.
constexpr TrackRole kAll[] = {TrackRole::Backing, TrackRole::Click, TrackRole::Guide};

// An empty name becomes the id plus " interface", so device("A", 2) is called "A interface". A
// case passes its own name, such as "Desk", where the expected problem text must show the name
// instead of the id.
AudioDeviceInfo device(std::string id, std::uint16_t outputs, bool is_default = false,
                       std::string name = "") {
  return AudioDeviceInfo{AudioDeviceId{id}, name.empty() ? id + " interface" : name, outputs, 48000,
                         is_default};
}

// Channels are zero-based here, while the problem texts count from one: {2, 3} asks for what the
// musician reads as outputs 3 and 4.
OutputTarget target(std::string id, std::vector<std::uint16_t> channels) {
  return OutputTarget{AudioDeviceId{std::move(id)}, std::move(channels)};
}

// Plan order is kept, so comparing with {"A", "E"} also checks that the PA's interface comes
// before the one for the monitors.
std::vector<std::string> ids(const RoutePlan& plan) {
  std::vector<std::string> out;
  for (const auto& o : plan.outputs) out.push_back(o.device.id.value);
  return out;
}

std::vector<std::string> texts(const RoutePlan& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan.problems) out.push_back(p.text());
  return out;
}

}  // namespace

// OutputMissing holds a zero-based channel and the interface's output count, so {4, 4} reads as
// output 5 on an interface that has 4. Channel 65535 is the edge: its text stays at 65535, neither
// wrapping to 0 nor going on to 65536.
TEST(RoutingProblems, TextsNameTheMixAndOneBasedOutputs) {
  using P = RoutingProblem;
  const std::pair<RoutingProblem, std::string> cases[] = {
      {P{P::NoMonitorOutput{}}, "The band monitors have no output assigned"},
      {P{P::DeviceMissing{"usb-B", Mix::Pa}}, "The PA is routed to usb-B, which is not connected"},
      {P{P::DeviceMissing{"usb-B", Mix::Monitors}},
       "The band monitors are routed to usb-B, which is not connected"},
      {P{P::PlayingElsewhere{"usb-E", "Desk", Mix::Monitors}},
       "The band monitors are routed to usb-E, but audio is playing through Desk"},
      {P{P::OutputMissing{2, 2, Mix::Monitors}},
       "The band monitors are routed to output 3, and this interface has 2"},
      {P{P::OutputMissing{4, 4, Mix::Pa}}, "The PA is routed to output 5, and this interface has 4"},
      {P{P::OutputMissing{65535, 8, Mix::Pa}}, "The PA is routed to output 65535, and this interface has 8"},
  };
  for (const auto& [problem, text] : cases) EXPECT_EQ(problem.text(), text);
  // NoMonitorOutput carries no mix of its own, unlike the other problems, so mix() has to supply
  // Monitors for it.
  EXPECT_EQ(P{P::NoMonitorOutput{}}.mix(), Mix::Monitors);
}

// Each row resolves one mix against a list of interfaces and checks four results together: the
// interfaces chosen, the roles on each, whether the PA fell back, and the problem texts. A problem
// does not stop the plan: playback goes ahead on what is there and the text tells the musician
// what differs.
TEST(ResolveOutputs, PlacesEachRoleAndNamesWhatWillNotBeHeard) {
  struct Case {
    const char* name;
    MixSettings mix;
    std::vector<TrackRole> roles;
    std::vector<AudioDeviceInfo> devices;
    std::optional<AudioDeviceId> preferred;
    std::vector<std::string> outputs;
    // Runs parallel to outputs: entry i lists the roles expected on interface i. An empty entry
    // means the interface is opened although no track of the song plays on it.
    std::vector<std::vector<TrackRole>> roles_per_output;
    bool pa_fallback;
    std::vector<std::string> problems;
  };
  // Default settings have no target for either mix, with click and guide switched into the
  // monitors and backing left out of them. The cases below change only what they need from this.
  MixSettings defaults;
  MixSettings no_monitors;
  // With no role left in the monitors, their missing target is no longer a problem, and click and
  // guide disappear from the plan because the PA does not take them over.
  no_monitors.monitor_click = no_monitors.monitor_guide = false;
  MixSettings stage;
  stage.pa = target("A", {0, 1});
  stage.monitors = target("A", {2, 3});
  MixSettings pa_b = defaults;
  pa_b.pa = target("B", {0, 1});
  // Both channels lie past a four-output interface, yet one problem is expected, naming the first:
  // channel 4, read as output 5. The PA then falls back. In the stage layout on two outputs it is
  // the monitors that do not fit, so the PA keeps its target and pa_fallback stays false.
  MixSettings pa_high;
  pa_high.pa = target("A", {4, 5});
  MixSettings split;
  split.pa = target("A", {0, 1});
  split.monitors = target("E", {0, 1});
  MixSettings backing_too = split;
  backing_too.monitor_backing = true;
  MixSettings same_interface = stage;
  same_interface.monitor_backing = true;

  // Device order is part of the cases. In "PA on an interface that is gone", Z is listed first but
  // A is the default, so falling back to the first entry would fail. A preferred interface that is
  // listed takes all roles and reports both mixes as playing elsewhere; one that is not listed is
  // ignored without a problem.
  const Case cases[] = {
      {"defaults on the default interface",
       defaults,
       {kAll, kAll + 3},
       {device("A", 2, true)},
       std::nullopt,
       {"A"},
       {{TrackRole::Backing, TrackRole::Click, TrackRole::Guide}},
       true,
       {"The band monitors have no output assigned"}},
      {"no role in the monitors",
       no_monitors,
       {kAll, kAll + 3},
       {device("A", 2, true)},
       std::nullopt,
       {"A"},
       {{TrackRole::Backing}},
       true,
       {}},
      {"stage layout on four outputs",
       stage,
       {kAll, kAll + 3},
       {device("A", 4)},
       std::nullopt,
       {"A"},
       {{TrackRole::Backing, TrackRole::Click, TrackRole::Guide}},
       false,
       {}},
      {"stage layout on two outputs",
       stage,
       {kAll, kAll + 3},
       {device("A", 2)},
       std::nullopt,
       {"A"},
       {{TrackRole::Backing, TrackRole::Click, TrackRole::Guide}},
       false,
       {"The band monitors are routed to output 3, and this interface has 2"}},
      {"PA on an interface that is gone",
       pa_b,
       {TrackRole::Backing},
       {device("Z", 2), device("A", 2, true)},
       std::nullopt,
       {"A"},
       {{TrackRole::Backing}},
       true,
       {"The PA is routed to B, which is not connected"}},
      {"PA beyond the outputs",
       pa_high,
       {TrackRole::Backing},
       {device("A", 4)},
       std::nullopt,
       {"A"},
       {{TrackRole::Backing}},
       true,
       {"The PA is routed to output 5, and this interface has 4"}},
      {"monitors on another interface",
       split,
       {kAll, kAll + 3},
       {device("A", 2), device("E", 2)},
       std::nullopt,
       {"A", "E"},
       {{TrackRole::Backing}, {TrackRole::Click, TrackRole::Guide}},
       false,
       {}},
      {"a song without backing keeps the PA interface",
       split,
       {TrackRole::Click, TrackRole::Guide},
       {device("A", 2), device("E", 2)},
       std::nullopt,
       {"A", "E"},
       {{}, {TrackRole::Click, TrackRole::Guide}},
       false,
       {}},
      {"backing in the monitors too",
       backing_too,
       {kAll, kAll + 3},
       {device("A", 2), device("E", 2)},
       std::nullopt,
       {"A", "E"},
       {{TrackRole::Backing}, {TrackRole::Backing, TrackRole::Click, TrackRole::Guide}},
       false,
       {}},
      {"monitors on the PA's interface",
       same_interface,
       {kAll, kAll + 3},
       {device("A", 4)},
       std::nullopt,
       {"A"},
       {{TrackRole::Backing, TrackRole::Click, TrackRole::Guide}},
       false,
       {}},
      {"preferred interface takes everything",
       split,
       {kAll, kAll + 3},
       {device("A", 2), device("D", 2, false, "Desk"), device("E", 2)},
       AudioDeviceId{"D"},
       {"D"},
       {{TrackRole::Backing, TrackRole::Click, TrackRole::Guide}},
       true,
       {"The PA is routed to A, but audio is playing through Desk",
        "The band monitors are routed to E, but audio is playing through Desk"}},
      {"preferred interface that is not listed",
       split,
       {kAll, kAll + 3},
       {device("A", 2), device("E", 2)},
       AudioDeviceId{"D"},
       {"A", "E"},
       {{TrackRole::Backing}, {TrackRole::Click, TrackRole::Guide}},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = resolve_outputs(c.mix, c.roles, c.devices, c.preferred);
    // The fatal check guards the dereferences below, which need a plan. It ends the whole test, so
    // later cases do not run after it fails.
    ASSERT_TRUE(plan);
    EXPECT_EQ(ids(*plan), c.outputs);
    // The sizes must agree before the loop, which indexes roles_per_output by the plan's own
    // count.
    ASSERT_EQ(plan->outputs.size(), c.roles_per_output.size());
    for (std::size_t i = 0; i < plan->outputs.size(); ++i)
      EXPECT_EQ(plan->outputs[i].roles, c.roles_per_output[i]);
    // Only the first output is asked about the fallback, since the PA's interface leads the plan
    // even when it has no roles.
    EXPECT_EQ(plan->outputs.front().pa_fallback, c.pa_fallback);
    EXPECT_EQ(texts(*plan), c.problems);
  }
  EXPECT_FALSE(resolve_outputs(defaults, kAll, {}, std::nullopt)) << "no interface, no plan";
}

// Each output is named to the desktop's mixer by what the audience or the band hears on it.
TEST(OutputLabel, NamesWhatEachOutputCarries) {
  struct Case {
    const char* name;
    MixSettings mix;
    std::vector<AudioDeviceInfo> devices;
    std::vector<std::string> labels;
  };
  MixSettings apart;
  apart.pa = target("desk", {0, 1});
  apart.monitors = target("iem", {0, 1});
  MixSettings stage;
  // The default layout puts both mixes on the one interface, which is why a single output carries
  // the joint label "PA and Monitors".
  stage.default_layout(AudioDeviceId{"box"});
  // Click and guide are still switched into the monitors here, but without a target no output may
  // be labelled for them.
  MixSettings no_monitors;
  no_monitors.pa = target("desk", {0, 1});
  MixSettings backing_only = stage;
  backing_only.monitor_click = backing_only.monitor_guide = backing_only.monitor_backing = false;
  const Case cases[] = {
      {"the PA and the monitors apart", apart, {device("desk", 2), device("iem", 2)}, {"PA", "Monitors"}},
      {"both on one interface", stage, {device("box", 4)}, {"PA and Monitors"}},
      {"no monitors to go to", no_monitors, {device("desk", 2)}, {"PA"}},
      {"the monitors hear nothing", backing_only, {device("box", 4)}, {"PA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = resolve_outputs(c.mix, kAll, c.devices, std::nullopt);
    ASSERT_TRUE(plan.has_value());
    std::vector<std::string> labels;
    // The last argument tells output_label whether this is the plan's first output, and it is
    // found by comparing addresses. The loop must therefore bind by reference: a copy would never
    // have the address of front().
    for (const auto& output : plan->outputs)
      if (!output.roles.empty()) labels.push_back(output_label(c.mix, output, &output == &plan->outputs.front()));
    EXPECT_EQ(labels, c.labels);
  }
}

// The count is the highest channel index plus one, raised to two if lower: {7, 2} gives 7 + 1 = 8
// whatever the order, and {0} gives 1, raised to 2. An interface that no mix targets also gets 2.
TEST(NeededChannels, OnePastTheHighestStoredChannelInUseAtLeastTwo) {
  MixSettings stage;
  stage.pa = target("A", {0, 1});
  stage.monitors = target("A", {2, 3});
  const std::vector<TrackRole> all(kAll, kAll + 3);
  const std::vector<TrackRole> backing{TrackRole::Backing};
  EXPECT_EQ(needed_output_channels(stage, all, AudioDeviceId{"A"}), 4);
  EXPECT_EQ(needed_output_channels(stage, backing, AudioDeviceId{"A"}), 2)
      << "the monitors' channels do not count without a role in them";
  EXPECT_EQ(needed_output_channels(stage, all, AudioDeviceId{"B"}), 2);
  MixSettings mono;
  mono.pa = target("A", {0});
  EXPECT_EQ(needed_output_channels(mono, backing, AudioDeviceId{"A"}), 2);
  MixSettings far;
  far.pa = target("A", {7, 2});
  EXPECT_EQ(needed_output_channels(far, backing, AudioDeviceId{"A"}), 8);
  // One past 65535 does not fit in 16 bits, so the count has to stop at 65535; wrapping would give
  // 0.
  far.pa = target("A", {65535});
  EXPECT_EQ(needed_output_channels(far, backing, AudioDeviceId{"A"}), 65535);
}

// A route reads as gain, source channel, output channel, role. A mono source goes to each output
// of its target at full level. With more source channels than outputs they take turns, and the
// gain is outputs over sources: six channels on a pair give 2/6 = 1/3, with source 4 landing on
// output 4 mod 2 = 0.
TEST(PlanRoleOutputs, SpreadsEachTracksChannelsOverItsOutputs) {
  using R = ChannelRoute;
  MixSettings stage;
  stage.pa = target("A", {0, 1});
  stage.monitors = target("A", {2, 3});
  const AudioDeviceId a{"A"};
  struct Case {
    const char* name;
    MixSettings mix;
    std::uint16_t outputs;
    std::vector<RouteSource> sources;
    bool pa_fallback;
    std::vector<ChannelRoute> routes;
  };
  // Backing reaches outputs 0 and 1 through both mixes here. Each pair of source and output
  // channel must appear once, or the backing would play at double level.
  MixSettings both_same = stage;
  both_same.monitors = target("A", {0, 1});
  both_same.monitor_backing = true;
  MixSettings on_one;
  on_one.pa = target("A", {3});
  MixSettings on_four;
  on_four.pa = target("A", {0, 1, 2, 3});
  const Case cases[] = {
      {"stereo backing and mono click on the stage layout",
       stage,
       4,
       {{TrackRole::Backing, 2}, {TrackRole::Click, 1}},
       false,
       {R{1, 0, 0, TrackRole::Backing}, R{1, 1, 1, TrackRole::Backing}, R{1, 0, 2, TrackRole::Click},
        R{1, 0, 3, TrackRole::Click}}},
      {"PA and monitors on the same outputs play the backing once",
       both_same,
       2,
       {{TrackRole::Backing, 2}},
       false,
       {R{1, 0, 0, TrackRole::Backing}, R{1, 1, 1, TrackRole::Backing}}},
      {"a stereo file on one output at half level each",
       on_one,
       4,
       {{TrackRole::Backing, 2}},
       false,
       {R{0.5f, 0, 3, TrackRole::Backing}, R{0.5f, 1, 3, TrackRole::Backing}}},
      {"six channels on a pair, a third each",
       MixSettings{target("A", {0, 1}), {}, false, true, true},
       2,
       {{TrackRole::Backing, 6}},
       false,
       {R{1.0f / 3, 0, 0, TrackRole::Backing}, R{1.0f / 3, 1, 1, TrackRole::Backing},
        R{1.0f / 3, 2, 0, TrackRole::Backing}, R{1.0f / 3, 3, 1, TrackRole::Backing},
        R{1.0f / 3, 4, 0, TrackRole::Backing}, R{1.0f / 3, 5, 1, TrackRole::Backing}}},
      {"a stereo file on four outputs uses the first two",
       on_four,
       4,
       {{TrackRole::Backing, 2}},
       false,
       {R{1, 0, 0, TrackRole::Backing}, R{1, 1, 1, TrackRole::Backing}}},
      {"fallback to the first two outputs",
       MixSettings{},
       2,
       {{TrackRole::Backing, 1}},
       true,
       {R{1, 0, 0, TrackRole::Backing}, R{1, 0, 1, TrackRole::Backing}}},
      {"fallback on a one-output interface",
       MixSettings{},
       1,
       {{TrackRole::Backing, 2}},
       true,
       {R{0.5f, 0, 0, TrackRole::Backing}, R{0.5f, 1, 0, TrackRole::Backing}}},
      {"no fallback, no PA target: nothing for the backing",
       MixSettings{},
       2,
       {{TrackRole::Backing, 2}},
       false,
       {}},
      {"the click never goes to the PA",
       MixSettings{target("A", {0, 1}), {}, false, true, true},
       2,
       {{TrackRole::Click, 1}},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto map = plan_role_outputs(c.mix, a, c.outputs, c.sources, c.pa_fallback);
    // The map keeps the interface's full output count even when no route is expected, as in the
    // cases where nothing is heard.
    EXPECT_EQ(map.output_channels, c.outputs);
    EXPECT_EQ(map.routes, c.routes);
  }
}

// One song is checked under three settings. A role counts as a failure only if the mix wants it
// somewhere and no output takes it.
TEST(CheckRoleOutputs, RolesThatFindNoOutputBecomeNotices) {
  teska_testing::TempDir dir("teska-routing");
  auto wav = [&](const char* name, std::uint16_t channels) {
    const auto p = dir / name;
    audio_testing::write_wav16(p, 48000, channels, audio_testing::test_signal(48000, channels, 500));
    return p;
  };
  kiv_core::LoadRequest request;
  request.tracks[TrackRole::Backing] = wav("b.wav", 2);
  request.tracks[TrackRole::Click] = wav("c.wav", 1);
  request.tracks[TrackRole::Guide] = wav("g.wav", 1);
  request.level = 0.7f;

  // Defaults: no targets, click and guide wanted in the monitors, which have no output.
  auto song = prepare_song(request);
  ASSERT_TRUE(song);
  // The last argument allows the PA fallback, so backing finds outputs 0 and 1 without a target
  // and only click and guide are named.
  TrackSet set = check_role_outputs(std::move(*song), AudioDeviceId{"A"}, 2, true);
  EXPECT_EQ(set.failures, (std::vector<std::string>{"Click has no output on this device",
                                                    "Guide has no output on this device"}));
  EXPECT_EQ(set.channels, 2);
  EXPECT_EQ(set.song_level, 0.7f);
  // Tracks without an output stay in the set, enabled and at level 1; the notice does not remove
  // them. The request's 0.7 goes to song_level alone and is not multiplied into the track levels.
  EXPECT_EQ(set.tracks.size(), 3u);
  for (TrackRole role : kAll) {
    EXPECT_TRUE(set.enabled.at(role));
    EXPECT_EQ(set.levels.at(role), 1.0f);
  }

  // Roles switched out of the monitors are not expected anywhere.
  request.mix.monitor_click = false;
  request.mix.monitor_guide = false;
  // The earlier song was moved into the check and was prepared with the old mix, so each change of
  // settings needs a fresh one.
  song = prepare_song(request);
  ASSERT_TRUE(song);
  EXPECT_TRUE(check_role_outputs(std::move(*song), AudioDeviceId{"A"}, 2, true).failures.empty());

  // Without the fallback and without a PA target the backing is named too.
  song = prepare_song(request);
  ASSERT_TRUE(song);
  // Click and guide are still switched out of the monitors from the step before, which leaves
  // backing as the only name in the list.
  EXPECT_EQ(check_role_outputs(std::move(*song), AudioDeviceId{"A"}, 2, false).failures,
            std::vector<std::string>{"Backing has no output on this device"});
}
