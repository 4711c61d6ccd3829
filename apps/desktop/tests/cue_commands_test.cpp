// The timeline cue commands: times turned into frames, the order of cues on a song, the checks
// before the Show Mode check, and moving a device's cues to another device.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/desktop/tests/device_app.hpp"
#include "desktop/commands/cues.hpp"

namespace kiv_desktop {
namespace {

using kiv_shared::Frames;
using Strings = std::vector<std::string>;

// Shared setup for the cue tests. The constructor edits the songs before a test calls
// open_library(); after that, changes go through the commands and are read back from
// state().project. The helpers build JSON arguments and read back what the project and the store
// now hold, so a test can check the answer, the stored cues, the saves and the events separately.
class CueCommands : public desktop_testing::DeviceApp {
 public:
  std::string alpha, bravo, charlie;
  // Nothing here saves a device under this id, and song_cue_add accepts it all the same. The usage
  // and move tests rely on that: for them it stands for a device that was removed while its cues
  // stayed behind.
  std::string mask = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a51";
  std::string glow = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a52";

  CueCommands() {
    auto& songs = library.project.songs;
    // Alpha is measured: 10 s at 44.1 kHz. Bravo knows its rate only; Charlie nothing yet.
    songs.at(library.alpha).song.sample_rate = 44100;
    // 441000 / 44100 = 10 s. A cue can only be refused as past the end when the song has a
    // duration, so the rows about the end of the song use Alpha.
    songs.at(library.alpha).song.duration = Frames{441000};
    songs.at(library.bravo).song.sample_rate = 48000;
    alpha = library.alpha.to_string();
    bravo = library.bravo.to_string();
    charlie = library.charlie.to_string();
  }

  // The seconds are pasted in as raw JSON text, so "-0.0", "1e308" or "12" reach the command
  // exactly as written. An empty signal means glow.
  std::string add(const std::string& song, const std::string& seconds, const std::string& signal = "") {
    return R"({"songId":")" + song + R"(","seconds":)" + seconds + R"(,"deviceId":")" + mask +
           R"(","signalId":")" + (signal.empty() ? glow : signal) + R"("})";
  }
  // The song's cues as "position" each, in order.
  std::string positions(const kiv_shared::SongId& song) {
    std::string out;
    auto access = state().project->lock();
    // Positions are joined in stored order without sorting, so a wrong order shows up in the
    // string. A space follows each one, the last included, and expected values need it too.
    for (const auto& e : access->project.find_song(song)->song.timeline.events)
      out += std::to_string(e.position.value) + " ";
    return out;
  }
  // Returns a copy made under the lock: a result kept in a variable still shows the old cues after
  // a later command, so call it again after each edit.
  std::vector<kiv_core::TimelineEvent> cues(const kiv_shared::SongId& song) {
    auto access = state().project->lock();
    return access->project.find_song(song)->song.timeline.events;
  }
  // Counts only song writes. Opening the library and earlier edits may have saved too, so tests
  // compare the count before and after a step.
  std::vector<std::string> saves() {
    std::vector<std::string> out;
    for (const auto& call : store->calls())
      if (call.starts_with("save_song")) out.push_back(call);
    return out;
  }
};

TEST_F(CueCommands, ATimeBecomesFramesAtTheSongsRateOrIsRefused) {
  open_library();
  const auto big = std::to_string(std::numeric_limits<double>::max());
  // Seconds times rate gives the frame: 1.5 * 44100 = 66150. Exactly 10 s is still allowed, while
  // 10.0000227 s comes to about 441001, one frame too far. Bravo has no duration to check against,
  // so 1e308 is capped at the largest 64-bit value. Charlie at -1 shows that the sign is checked
  // before the missing rate.
  const struct {
    std::string song, seconds, answer;  // the new cue's position, or the refusal
  } cases[] = {
      {alpha, "1.5", "66150"},
      {alpha, "0", "0"},
      {alpha, "-0.0", "0"},
      {alpha, "10", "441000"},
      {alpha, "10.0000227", "that time is past the end of the song"},
      {alpha, "1e308", "that time is past the end of the song"},
      {bravo, "1e308", std::to_string(std::numeric_limits<std::uint64_t>::max())},
      {bravo, "3600", "172800000"},
      {alpha, "-0.5", "a cue needs a time of 0:00 or later"},
      {charlie, "-1", "a cue needs a time of 0:00 or later"},
      {charlie, "1", "TESKA doesn't know this song's sample rate yet \u2014 play it once, then add cues"},
      {"6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b", "1", "that song is no longer in the library"},
  };
  for (const auto& c : cases) {
    const auto answer = call("song_cue_add", add(c.song, c.seconds));
    std::string got;
    if (answer) {
      // The answer is a JSON string, so its quotes are cut off before parsing. The cue is then
      // found by id because Alpha gathers cues from row to row, two of them at frame 0. If none
      // matches, got stays empty and the row fails.
      const auto id = *kiv_shared::TimelineEventId::parse(answer->substr(1, answer->size() - 2));
      for (const auto& e : cues(*kiv_shared::SongId::parse(c.song)))
        if (e.id == id) got = std::to_string(e.position.value);
    } else {
      got = answer.error();
    }
    EXPECT_EQ(got, c.answer) << c.song << " at " << c.seconds;
  }
  // Not a finite number at all is refused by the body too.
  for (double seconds : {std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(validate_cue(state(), library.alpha, seconds),
              std::unexpected(std::string("a cue needs a time of 0:00 or later")));
  // A null is turned down while the arguments are being read, so the message differs from the one
  // for a bad time.
  EXPECT_EQ(refused("song_cue_add", R"({"songId":")" + alpha + R"(","seconds":null,"deviceId":")" + mask +
                                        R"(","signalId":")" + glow + R"("})"),
            "invalid args `seconds` for command `song_cue_add`: invalid type: unit value, expected f64");
  // 36 characters of UUID plus the two quotes.
  EXPECT_EQ(ok("song_cue_add", add(bravo, "12")).size(), 38u)
      << "a whole number of seconds reads as a number";
}

TEST_F(CueCommands, CuesStayInPositionOrderAndEqualTimesInTheOrderTheyCame) {
  open_library();
  // The ids kept here still carry their JSON quotes. That is why early is pasted after "cueId":
  // without any, and why quotes are added around the stored ids below.
  const auto first = ok("song_cue_add", add(alpha, "2"));
  const auto second = ok("song_cue_add", add(alpha, "2"));
  const auto early = ok("song_cue_add", add(alpha, "1"));
  EXPECT_EQ(positions(library.alpha), "44100 88200 88200 ");
  // Moved onto the time of the others, a cue goes after them.
  ok("song_cue_update", R"({"songId":")" + alpha + R"(","cueId":)" + early + R"(,"seconds":2})");
  const auto now = cues(library.alpha);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ("\"" + now[0].id.to_string() + "\"", first);
  EXPECT_EQ("\"" + now[1].id.to_string() + "\"", second);
  EXPECT_EQ("\"" + now[2].id.to_string() + "\"", early);
}

TEST_F(CueCommands, UpdatingAndDeletingACue) {
  open_library();
  const auto cue = ok("song_cue_add", add(alpha, "1"));
  const std::string other_signal = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a53";
  const std::string other_device = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a54";
  // Left without its closing brace so that each case can append its own fields; with just "}"
  // added it is the full argument of song_cue_delete.
  const auto base = R"({"songId":")" + alpha + R"(","cueId":)" + cue;
  // Only a signal: the device stays.
  ok("song_cue_update", base + R"(,"signalId":")" + other_signal + R"("})");
  EXPECT_EQ(cues(library.alpha)[0].kind.device_id.to_string(), mask);
  EXPECT_EQ(cues(library.alpha)[0].kind.signal_id.to_string(), other_signal);
  // A null signal counts as not given, and a new device can't keep the signal chosen for the old
  // one, so the pair has to change together.
  EXPECT_EQ(refused("song_cue_update", base + R"(,"deviceId":")" + other_device + R"(","signalId":null})"),
            "choose one of that device's signals");
  ok("song_cue_update", base + R"(,"deviceId":")" + other_device + R"(","signalId":")" + glow + R"("})");
  EXPECT_EQ(cues(library.alpha)[0].kind.device_id.to_string(), other_device);
  // Everything null: written and announced unchanged.
  drain();
  EXPECT_EQ(ok("song_cue_update", base + R"(,"seconds":null,"deviceId":null,"signalId":null})"), "null");
  EXPECT_EQ(drain_names(), Strings{"ProjectChanged"});
  EXPECT_EQ(ok("song_cue_delete", base + "}"), "null");
  EXPECT_TRUE(cues(library.alpha).empty());
  drain();
  // A cue that is gone: the song is still written and announced, then the answer says so.
  const auto saves_before = saves().size();
  EXPECT_EQ(refused("song_cue_delete", base + "}"), "that cue is no longer on this song");
  EXPECT_EQ(refused("song_cue_update", base + R"(,"seconds":1})"), "that cue is no longer on this song");
  EXPECT_EQ(saves().size(), saves_before + 2);
  EXPECT_EQ(drain_names(), (Strings{"ProjectChanged", "ProjectChanged"}));
}

TEST_F(CueCommands, InShowModeTheArgumentsAreCheckedFirstThenTheEditIsRefused) {
  open_library();
  // The cue has to exist before the switch to Show Mode, since adding one afterwards is refused.
  const auto cue = ok("song_cue_add", add(alpha, "1"));
  ok("set_mode", R"({"mode":"show"})");
  // Clears the events of the setup, so the empty list at the end speaks for the refused commands
  // alone.
  drain();
  const std::string locked = "edit song is locked because Show Mode is active";
  EXPECT_EQ(refused("song_cue_add", add(alpha, "-0.5")), "a cue needs a time of 0:00 or later");
  EXPECT_EQ(refused("song_cue_add", add(alpha, "1")), locked);
  EXPECT_EQ(refused("song_cue_delete", R"({"songId":")" + alpha + R"(","cueId":)" + cue + "}"), locked);
  EXPECT_EQ(refused("song_cue_update",
                    R"({"songId":")" + alpha + R"(","cueId":)" + cue + R"(,"deviceId":")" + mask + R"("})"),
            "choose one of that device's signals");
  // No setlist is selected in this test, and the play head check answers before the Show Mode
  // check does.
  EXPECT_EQ(refused("song_cue_add_at_playhead", R"({"songId":")" + alpha + R"(","deviceId":")" + mask +
                                                    R"(","signalId":")" + glow + R"("})"),
            "load this song first; the play head is on another one");
  EXPECT_EQ(cues(library.alpha).size(), 1u);
  EXPECT_TRUE(drain_names().empty());
}

TEST_F(CueCommands, AtThePlayheadOnlyForTheLoadedSongWithoutATimeCheck) {
  open_library();
  ok("engine_dispatch",
     R"({"command":{"type":"SelectSetlist","setlistId":")" + library.main.to_string() + R"("}})");
  // No seconds here: the position comes from the playback.
  const auto args = [&](const std::string& song) {
    return R"({"songId":")" + song + R"(","deviceId":")" + mask + R"(","signalId":")" + glow + R"("})";
  };
  EXPECT_EQ(refused("song_cue_add_at_playhead", args(bravo)),
            "load this song first; the play head is on another one");
  // Alpha is loaded; the silent engine's play head is where a seek put it, past the song's stored
  // length: no time check here.
  ASSERT_TRUE(state().playback->seek(Frames{500000}).has_value());
  ok("song_cue_add_at_playhead", args(alpha));
  // 500000 is 59000 frames beyond Alpha's 441000; song_cue_add would refuse that time.
  EXPECT_EQ(positions(library.alpha), "500000 ");
}

TEST_F(CueCommands, UsageCountsTheSavedSignalsAndEveryCueOnTheDevice) {
  open_library();
  ok("song_cue_add", add(alpha, "1"));
  ok("song_cue_add", add(alpha, "2"));
  ok("song_cue_add", add(bravo, "1"));
  // Alpha holds two of the cues but counts once as a song: 2 songs, 3 cues. No signals, since the
  // device isn't saved.
  EXPECT_EQ(ok("device_usage", R"({"deviceId":")" + mask + R"("})"), R"({"signals":0,"songs":2,"cues":3})")
      << "a removed device is still counted in its songs";
  const auto id = saved("FOG", "AA:01");
  ok("device_signal_save",
     R"({"deviceId":")" + id + R"(","draft":{"name":"Puff","characteristic":"fa02","hex":"01"}})");
  EXPECT_EQ(ok("device_usage", R"({"deviceId":")" + id + R"("})"), R"({"signals":1,"songs":0,"cues":0})");
}

TEST_F(CueCommands, MovingADevicesCuesRepointsThePairedSignalsSongBySong) {
  // fog is a bare id, while puff below is the command's answer with its quotes still on; the
  // strings built from them differ accordingly.
  const auto fog = saved("FOG", "AA:01");
  const auto puff =
      ok("device_signal_save",
         R"({"deviceId":")" + fog + R"(","draft":{"name":"Puff","characteristic":"fa02","hex":"01"}})");
  const std::string other = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a53";
  open_library();
  ok("song_cue_add", add(alpha, "1"));
  ok("song_cue_add", add(alpha, "2", other));
  ok("song_cue_add", add(bravo, "1"));
  ok("song_cue_add", add(bravo, "2"));
  drain();
  const auto move = [&](const std::string& from, const std::string& to, const std::string& map) {
    return R"({"from":")" + from + R"(","to":")" + to + R"(","signals":)" + map + "}";
  };
  const std::string pair = "{\"" + glow + "\":" + puff + "}";
  const std::string stranger = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b";
  // The stranger isn't saved either, so this answer shows that the same-device check comes before
  // the lookup.
  EXPECT_EQ(refused("device_cues_move", move(stranger, stranger, pair)),
            "choose another device to move the cues to");
  // Only the target has to be saved: mask isn't, and its cues still move further down.
  EXPECT_EQ(refused("device_cues_move", move(mask, stranger, pair)), "that device is no longer saved");
  EXPECT_EQ(refused("device_cues_move", move(mask, fog, "{\"" + glow + "\":\"" + other + "\"}")),
            "FOG has no such signal (" + other + "); pick one of its own");
  EXPECT_EQ(ok("device_cues_move", move(mask, fog, "{}")), "0");
  EXPECT_TRUE(drain_names().empty()) << "nothing to move: nothing written";
  const auto saves_before = saves().size();
  // Three cues use glow, one on Alpha and two on Bravo. Alpha's cue at 2 s uses the other signal
  // and isn't in the map.
  EXPECT_EQ(ok("device_cues_move", move(mask, fog, pair)), "3");
  EXPECT_EQ(saves().size(), saves_before + 2) << "one write per song";
  EXPECT_EQ(drain_names(), (Strings{"ProjectChanged", "ProjectChanged"}));
  const auto a = cues(library.alpha);
  EXPECT_EQ(a[0].kind.device_id.to_string(), fog);
  EXPECT_EQ("\"" + a[0].kind.signal_id.to_string() + "\"", puff);
  EXPECT_EQ(a[1].kind.device_id.to_string(), mask) << "an unpaired signal stays on the old device";
  EXPECT_EQ(a[0].position.value, 44100u) << "positions never change";
  // In Show Mode with nothing to move the answer is still 0; with something to move, the refusal.
  ok("set_mode", R"({"mode":"show"})");
  // The glow cues have already left mask, so the same pair finds nothing. The other signal still
  // has one cue there, which makes the next call a real edit.
  EXPECT_EQ(ok("device_cues_move", move(mask, fog, pair)), "0");
  EXPECT_EQ(refused("device_cues_move", move(mask, fog, "{\"" + other + "\":" + puff + "}")),
            "edit song is locked because Show Mode is active");
  // A malformed key is refused as an argument even in Show Mode. Just the first 62 characters are
  // compared, leaving the detail of the parse error open.
  EXPECT_EQ(refused("device_cues_move", move(mask, fog, R"({"not-a-uuid":)" + puff + "}")).substr(0, 62),
            "invalid args `signals` for command `device_cues_move`: UUID pa");
}

}  // namespace
}  // namespace kiv_desktop
