// The engine and transport commands through the dispatcher, headless, on the silent engine: the
// exact JSON of every answer, the refusals as ordinary answers, and the events they publish.
#include <gtest/gtest.h>

#include <string>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "events/event.hpp"

namespace kiv_desktop {
namespace {

using desktop_testing::HeadlessApp;

// Each test sends commands as JSON text through the fixture's ok and refused, then checks the
// outcome in the answer itself, in the engine_snapshot text and in the events taken with drain.
// Tests that need a song call select_main first, which leaves the first line of a three-song
// setlist selected and nothing playing. Draining takes the events away, so tests that check events
// drain once after their setup and then see only what their own commands published.
class EngineCommands : public HeadlessApp {
 public:
  std::string id(const kiv_shared::SongId& song) { return song.to_string(); }
  // The text is pasted in unquoted, so it must be a complete JSON value, either an object with a
  // type or an array. It goes through ok because a command the transport turns down is still an
  // ordinary answer; one that can't be read has to be sent with refused instead.
  std::string dispatch(std::string_view command_json) {
    return ok("engine_dispatch", "{\"command\":" + std::string(command_json) + "}");
  }
  // A failed ASSERT here returns from this helper only, and the calling test runs on.
  void select_main() {
    open_library();
    // The raw string stops right after the opening quote of the id; the plain literal after it
    // closes that quote and the object.
    ASSERT_EQ(dispatch(R"({"type":"SelectSetlist","setlistId":")" + library.main.to_string() + "\"}"),
              R"({"accepted":true})");
  }
  // Takes all waiting events and keeps just the rejections, in the order they were published.
  // Events of other kinds are lost to the test, so check those before calling this.
  std::vector<kiv_events::CommandRejected> rejections() {
    std::vector<kiv_events::CommandRejected> out;
    for (auto& e : drain()) {
      if (auto* r = std::get_if<kiv_events::CommandRejected>(&e)) out.push_back(*r);
    }
    return out;
  }
};

// The pieces join into one fragment with no comma at either end; the text around it has to supply
// both. The order of the keys counts, because the snapshot is compared as text.
constexpr std::string_view kFeatures =
    R"("features":{"audio":{"state":"available"},"playback":{"state":"available"},)"
    R"("controllers":{"state":"available"},)"
    R"("plugins":{"state":"available"},"devices":{"state":"available"},"video":{"state":"available"},)"
    R"("lyrics":{"state":"notImplemented"},"lighting":{"state":"notImplemented"},)"
    R"("automation":{"state":"notImplemented"},"mixer":{"state":"notImplemented"},)"
    R"("editor":{"state":"notImplemented"}})";

TEST_F(EngineCommands, SnapshotBeforeAnythingIsLoaded) {
  // The whole text is compared, so a new field, another key order or 1 in place of 1.0 fails here.
  // Without a song the identities and the index are null, not left out, while length, position and
  // duration are 0.
  EXPECT_EQ(
      ok("engine_snapshot"),
      std::string(R"({"context":"idle","showMode":false,"mode":"backstage","setlist":null,"song":null,)"
                  R"("nextSong":null,"index":null,"length":0,"position":0,"duration":0,"sampleRate":48000,)"
                  R"("tracks":{"backing":true,"click":true,"guide":true},)") +
          std::string(kFeatures) +
          R"(,"audioBackend":"PulseAudio","midiBackend":"fake","underruns":0,"volume":1.0,)"
          R"("trackVolumes":{"backing":1.0,"click":1.0,"guide":1.0},"idle":"down","idlePress":"ready",)"
          R"("soundServer":"connected","outsideLevels":[],"outputs":[],"routing":[]})");
}

TEST_F(EngineCommands, SnapshotFollowsTheTransport) {
  // Identities are read in any form and always written lower-case.
  open_library();
  std::string upper = library.main.to_string();
  // toupper is undefined for a negative char, hence the step through unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The id is sent in upper case and inside braces; the checks below look for the plain lower-case
  // form.
  ASSERT_EQ(dispatch(R"({"type":"SelectSetlist","setlistId":"{)" + upper + "}\"}"), R"({"accepted":true})");
  EXPECT_EQ(dispatch(R"({"type":"SetVolume","level":0.3})"), R"({"accepted":true})");
  EXPECT_EQ(dispatch(R"({"type":"SetTrackVolume","role":"click","level":0.25})"), R"({"accepted":true})");
  // The guide starts switched on, so one toggle turns it off.
  EXPECT_EQ(dispatch(R"({"type":"ToggleGuide"})"), R"({"accepted":true})");

  const std::string first = ok("engine_snapshot");
  EXPECT_NE(first.find(R"("setlist":")" + library.main.to_string() + R"(","song":")" + id(library.alpha) +
                       R"(","nextSong":")" + id(library.bravo) + R"(","index":0,"length":3,)"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find(R"("tracks":{"backing":true,"click":true,"guide":false})"), std::string::npos)
      << first;
  EXPECT_NE(first.find(R"("volume":0.3,"trackVolumes":{"backing":1.0,"click":0.25,"guide":1.0})"),
            std::string::npos)
      << first;

  // The last line has no next song.
  EXPECT_EQ(dispatch(R"({"type":"SelectSongAt","index":2})"), R"({"accepted":true})");
  const std::string last = ok("engine_snapshot");
  // The index counts from 0, so 2 is the last of 3 lines.
  EXPECT_NE(last.find(R"("song":")" + id(library.charlie) + R"(","nextSong":null,"index":2,"length":3,)"),
            std::string::npos)
      << last;
}

// The next song is the one the transport will play, from its own queue: an edit of the playing
// setlist shows once the transport took the new lines, and not while it keeps its old ones.
TEST_F(EngineCommands, NextSongFollowsTheTransportsQueueWhenTheSetlistIsEditedWhilePlaying) {
  select_main();
  ASSERT_EQ(dispatch(R"({"type":"Play"})"), R"({"accepted":true})");
  const auto& lines = library.project.setlists.at(library.main).entries;
  // The line ids are copied before the edits, since moving and removing entries changes what
  // lines[0] and lines[2] refer to.
  const auto alpha_line = lines[0].id;
  const auto charlie_line = lines[2].id;
  auto next_song = [&] {
    const std::string snap = ok("engine_snapshot");
    const auto at = snap.find(R"("nextSong":)");
    // Cuts from the key to the next comma, giving for example "nextSong":null, which works because
    // neither an id nor null holds a comma. If the key is missing, the whole snapshot comes back
    // and shows up in the failure message.
    return at == std::string::npos ? snap : snap.substr(at, snap.find(',', at) - at);
  };
  auto quoted = [&](const kiv_shared::SongId& song) { return R"("nextSong":")" + id(song) + "\""; };

  // Charlie moves up to the second line and the transport takes the new order.
  ASSERT_TRUE(state().project->move_setlist_entry(library.main, charlie_line, 1));
  // The edit was made on the project, and this call hands it to the transport. The order is now
  // Alpha, Charlie, Bravo, and Alpha keeps playing.
  ASSERT_TRUE(state().playback->reselect_after_edit(library.main));
  EXPECT_EQ(next_song(), quoted(library.charlie));

  // The playing song's line goes: the transport refuses the new lines and keeps playing its queue,
  // so Charlie still comes next although the setlist now starts with it.
  ASSERT_TRUE(state().project->remove_setlist_entry(library.main, alpha_line));
  // Shows that the project did change, so the unchanged answer below can only come from the
  // transport's queue.
  EXPECT_EQ(state().project->setlist_song_ids(library.main),
            (std::vector<kiv_shared::SongId>{library.charlie, library.bravo}));
  EXPECT_FALSE(state().playback->reselect_after_edit(library.main));
  // Reading the edited setlist at index 0 would give Bravo as next, so Charlie tells the two
  // sources apart.
  EXPECT_EQ(next_song(), quoted(library.charlie));
  // The length is the queue's as well: still 3, though the setlist is down to 2 lines.
  EXPECT_NE(ok("engine_snapshot").find(R"("index":0,"length":3,)"), std::string::npos);

  // Stopped, the transport takes the edited lines: Charlie is selected and Bravo follows it.
  ASSERT_EQ(dispatch(R"({"type":"Stop"})"), R"({"accepted":true})");
  ASSERT_TRUE(state().playback->reselect_after_edit(library.main));
  const std::string after = ok("engine_snapshot");
  EXPECT_NE(after.find(R"("song":")" + id(library.charlie) + R"(","nextSong":")" + id(library.bravo) +
                       R"(","index":0,"length":2,)"),
            std::string::npos)
      << after;
}

TEST_F(EngineCommands, OutcomesAreAcceptedOrRefusedWithTheReasonAndRefusalsArePublished) {
  state();
  // Drops whatever was published so far, so that the two refusals below are the only ones counted.
  drain();
  EXPECT_EQ(dispatch(R"({"type":"Pause"})"),
            R"({"accepted":false,"reason":"Pause is not available while idle"})");
  EXPECT_EQ(dispatch(R"({"type":"Play"})"), R"({"accepted":false,"reason":"no song is selected"})");
  const auto rejected = rejections();
  // An ASSERT, because the next lines index both elements.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0], (kiv_events::CommandRejected{"Pause", "Pause is not available while idle"}));
  EXPECT_EQ(rejected[1], (kiv_events::CommandRejected{"Play", "no song is selected"}));

  select_main();
  drain();
  EXPECT_EQ(dispatch(R"({"type":"Play"})"), R"({"accepted":true})");
  // Array form: the name, then the fields. The expected text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string, hence the x delimiter.
  EXPECT_EQ(dispatch(R"(["SelectSongAt",7])"),
            R"x({"accepted":false,"reason":"position 7 is past the end of the setlist (3 songs)"})x");
  // The accepted Play adds no rejection; the one counted belongs to position 7.
  EXPECT_EQ(rejections().size(), 1u);
}

TEST_F(EngineCommands, ACommandThatCannotBeReadRunsNothing) {
  state();
  drain();
  // Names are matched by exact case, so play is not Play.
  EXPECT_EQ(
      refused("engine_dispatch", R"({"command":{"type":"play"}})"),
      "invalid args `command` for command `engine_dispatch`: unknown variant `play`, expected one of `Play`, "
      "`Pause`, `Stop`, `Restart`, `PreviousSong`, `NextSong`, `SelectSong`, `SelectSongAt`, "
      "`SelectSetlist`, "
      "`ToggleClick`, `ToggleGuide`, `SetVolume`, `SetTrackVolume`, `SendDeviceSignal`, `NextDeviceSignal`, "
      "`Panic`, `ReloadAudio`, `EnterShowMode`, `ExitShowMode`");
  // A whole number written with a decimal point is still not taken as an index.
  EXPECT_EQ(refused("engine_dispatch", R"({"command":{"type":"SelectSongAt","index":1.0}})"),
            "invalid args `command` for command `engine_dispatch`: invalid type: floating point `1.0`, "
            "expected usize");
  // The array form of a command: its fields in order, exactly as many as it has.
  for (std::string_view args : {R"({"command":["SelectSongAt"]})", R"({"command":["SelectSongAt",1,2]})",
                                R"({"command":{"type":"SelectSongAt","index":1,"index":2}})",
                                R"({"command":{"type":"SelectSong"}})"}) {
    // The four are a missing field, one too many, a repeated key and a missing key. Just the
    // common start of the text is compared, as the rest differs by case.
    const std::string refusal = refused("engine_dispatch", args);
    EXPECT_TRUE(refusal.starts_with("invalid args `command` for command `engine_dispatch`: ")) << refusal;
  }
  // A command that can't be read publishes no rejection either, unlike one the transport turns
  // down.
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(dispatch(R"(["SetTrackVolume","guide",0.5])"), R"({"accepted":true})");
  // The closing brace ties the match to the end of trackVolumes.
  EXPECT_NE(ok("engine_snapshot").find(R"("guide":0.5})"), std::string::npos);
}

TEST_F(EngineCommands, SetModeSwitchesOnceAndShareTheLockWithTheLibrary) {
  open_library();
  drain();
  EXPECT_EQ(ok("set_mode", R"({"mode":"show"})"), "null");
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"ShowModeEntered"}));
  // The mode may also be written as an object holding null. Show Mode is already on, so the call
  // succeeds without a second event.
  EXPECT_EQ(ok("set_mode", R"({"mode":{"show":null}})"), "null");
  EXPECT_TRUE(drain().empty());
  EXPECT_NE(ok("engine_snapshot").find(R"("showMode":true,"mode":"show")"), std::string::npos);
  // The library's edits see the same lock.
  auto created = state().project->create_setlist("Encore");
  // An ASSERT, because the next line reads the error, which is there only when no value came back.
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "create setlist is locked because Show Mode is active");

  EXPECT_EQ(
      refused("set_mode", R"({"mode":"Show"})"),
      "invalid args `mode` for command `set_mode`: unknown variant `Show`, expected `backstage` or `show`");
  EXPECT_EQ(ok("set_mode", R"({"mode":"backstage"})"), "null");
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"ShowModeExited"}));
}

TEST_F(EngineCommands, LeavingShowModeWhilePlayingIsRefusedAndTheLockStays) {
  select_main();
  ASSERT_EQ(ok("set_mode", R"({"mode":"show"})"), "null");
  ASSERT_EQ(dispatch(R"({"type":"Play"})"), R"({"accepted":true})");
  drain();
  // Here the refusal is the command's error, where engine_dispatch would answer with accepted
  // false. The rejection is published all the same, under the name ExitShowMode.
  EXPECT_EQ(refused("set_mode", R"({"mode":"backstage"})"), "ExitShowMode is not available while playing");
  EXPECT_EQ(rejections(), (std::vector<kiv_events::CommandRejected>{
                              {"ExitShowMode", "ExitShowMode is not available while playing"}}));
  EXPECT_TRUE(state().engine->show_mode());
}

TEST_F(EngineCommands, SeekMovesThePlayHeadOfTheSelectedSong) {
  // Nothing selected: the engine is moved and nothing is announced.
  EXPECT_EQ(ok("transport_seek", R"({"position":1000})"), "null");
  select_main();
  drain();
  // The silent engine reports no duration, so the position is passed on unchanged.
  EXPECT_EQ(ok("transport_seek", R"({"position":18446744073709551615})"), "null");
  EXPECT_NE(ok("engine_snapshot").find(R"("position":18446744073709551615,"duration":0,)"),
            std::string::npos);
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"PlaybackPositionChanged"}));
  // 1e3 is a whole number, but its notation makes it floating point, and the message prints it as
  // 1000.0.
  EXPECT_EQ(refused("transport_seek", R"({"position":1e3})"),
            "invalid args `position` for command `transport_seek`: invalid type: floating point `1000.0`, "
            "expected u64");
}

TEST_F(EngineCommands, PlayFromAnotherSongIsRefusedWithItsOwnText) {
  EXPECT_EQ(refused("transport_play_from", R"({"song":")" + id(library.alpha) + R"(","position":0})"),
            "no song is selected");
  select_main();
  // Alpha is selected, so a marker of Bravo's is turned down, and the context checked next is
  // still idle.
  EXPECT_EQ(refused("transport_play_from", R"({"song":")" + id(library.bravo) + R"(","position":0})"),
            "that marker belongs to a song that is no longer selected");
  EXPECT_NE(ok("engine_snapshot").find(R"("context":"idle")"), std::string::npos);
  EXPECT_EQ(ok("transport_play_from", R"({"song":")" + id(library.alpha) + R"(","position":4800})"), "null");
  const std::string snap = ok("engine_snapshot");
  EXPECT_NE(snap.find(R"("context":"playing")"), std::string::npos) << snap;
  EXPECT_NE(snap.find(R"("position":4800,)"), std::string::npos) << snap;
}

TEST_F(EngineCommands, TheIdleLoopGoesUpAsTheSnapshotAnnounced) {
  select_main();
  // The answer is a JSON string, so its quotes are part of the text. Lowering a loop that is
  // already down is no error.
  EXPECT_EQ(ok("idle_loop_set", R"({"up":false})"), R"("down")");
  EXPECT_NE(ok("engine_snapshot").find(R"("idle":"down","idlePress":"ready",)"), std::string::npos);
  // The same word the snapshot gave as idlePress; the held case below pairs up the same way.
  EXPECT_EQ(ok("idle_loop_set", R"({"up":true})"), R"("ready")");

  // Under way: a song started in Show Mode.
  ASSERT_EQ(ok("set_mode", R"({"mode":"show"})"), "null");
  ASSERT_EQ(dispatch(R"({"type":"Play"})"), R"({"accepted":true})");
  EXPECT_NE(ok("engine_snapshot").find(R"("idlePress":"held",)"), std::string::npos);
  EXPECT_EQ(ok("idle_loop_set", R"({"up":true})"), R"("held")");
  // The number 1 is not read as true.
  EXPECT_EQ(refused("idle_loop_set", R"({"up":1})"),
            "invalid args `up` for command `idle_loop_set`: invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace kiv_desktop
