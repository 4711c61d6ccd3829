// The controller commands, the bindings installed at library opening and the mapping saver.
#include "desktop/commands/controllers.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "apps/desktop/tests/library_on_disk.hpp"
#include "desktop/startup/setup.hpp"
#include "project/atomic_write.hpp"
#include "project/controllers.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv_core::MidiTrigger;

// Answers an empty string for a file that is missing, so callers cannot tell that from an empty
// file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A control change on channel 0 (0xB0), controller 64, value 127; it matches
// MidiTrigger::control_change(0, 64) in the tests below.
const std::vector<std::uint8_t> kPedal{0xB0, 64, 127};

class ControllerCommands : public desktop_testing::HeadlessApp {
 public:
  kiv_controllers::ControllerService& controllers() { return *state().controllers; }
};

TEST_F(ControllerCommands, TheMappingIsListedInTriggerOrder) {
  EXPECT_EQ(ok("controller_mapping"), "[]");
  // The control change is given first and on the lower channel, yet the note is listed first: the
  // kind of trigger counts before the channel.
  controllers().replace_bindings(
      {{MidiTrigger::control_change(0, 20), kiv_core::Stop{}},
       {MidiTrigger::note(1, 36), kiv_core::SetTrackVolume{kiv_shared::TrackRole::Click, 0.5f}}});
  EXPECT_EQ(
      ok("controller_mapping"),
      R"([{"trigger":{"kind":"note","channel":1,"note":36},"command":{"type":"SetTrackVolume","role":"click","level":0.5}},)"
      R"({"trigger":{"kind":"controlChange","channel":0,"controller":20},"command":{"type":"Stop"}}])");
}

TEST_F(ControllerCommands, UnbindReadsEveryTriggerFormAndAnswersTheRemovedCommand) {
  controllers().replace_bindings({{MidiTrigger::control_change(0, 64), kiv_core::Play{}}});
  // Clears the event of the setup, so that the check at the end sees only what the unbinding
  // published.
  drain();
  // Channel 16 and note 200 lie outside MIDI's ranges but fit in eight bits, so they read and
  // simply match nothing; 256 does not fit and is refused. The one row that matches the binding
  // comes last, in the list form, so the rows before it also show that they removed nothing.
  const struct {
    std::string args;
    std::optional<std::string> answer;  // none: refused with `refusal`
    std::string refusal;
  } cases[] = {
      {R"({"trigger":{"kind":"note","channel":0,"note":64}})", "null", ""},
      {R"({"trigger":{"kind":"note","channel":16,"note":200}})", "null", ""},
      {R"({"trigger":{"kind":"note","channel":256,"note":1}})", std::nullopt,
       "invalid args `trigger` for command `controller_unbind`: invalid value: integer `256`, expected u8"},
      {R"({"trigger":{"kind":"note","channel":-1,"note":1}})", std::nullopt,
       "invalid args `trigger` for command `controller_unbind`: invalid value: integer `-1`, expected u8"},
      // An integer beyond 64 bits is an integer too large too, not a fraction.
      {R"({"trigger":{"kind":"note","channel":99999999999999999999,"note":1}})", std::nullopt,
       "invalid args `trigger` for command `controller_unbind`: invalid value: integer `99999999999999999999`, "
       "expected u8"},
      {R"({"trigger":{"kind":"note","channel":0,"note":-99999999999999999999}})", std::nullopt,
       "invalid args `trigger` for command `controller_unbind`: invalid value: integer `-99999999999999999999`, "
       "expected u8"},
      {R"({"trigger":{"kind":"note","channel":1.0,"note":1}})", std::nullopt,
       "invalid args `trigger` for command `controller_unbind`: invalid type: floating point `1.0`, expected u8"},
      {R"({"trigger":{"kind":0,"channel":0,"note":1}})", std::nullopt,
       "invalid args `trigger` for command `controller_unbind`: invalid type: integer `0`, expected variant "
       "identifier"},
      {R"({"trigger":{"kind":"Note","channel":0,"note":1}})", std::nullopt,
       "invalid args `trigger` for command `controller_unbind`: unknown variant `Note`, expected one of "
       "`note`, "
       "`controlChange`, `programChange`"},
      {R"({"trigger":{"channel":0,"note":1}})", std::nullopt,
       "invalid args `trigger` for command `controller_unbind`: missing field `kind`"},
      {R"({})", std::nullopt,
       "invalid args `trigger` for command `controller_unbind`: command controller_unbind missing required "
       "key trigger"},
      {R"({"trigger":["controlChange",0,64]})", R"({"type":"Play"})", ""},
  };
  for (const auto& c : cases) {
    auto answer = call("controller_unbind", c.args);
    if (c.answer) {
      EXPECT_EQ(answer, *c.answer) << c.args;
    } else {
      EXPECT_EQ(answer, std::unexpected(c.refusal)) << c.args;
    }
  }
  // One event for the whole table: neither a refusal nor an unbind that finds nothing announces a
  // change.
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ControllerMappingChanged"});
}

TEST_F(ControllerCommands, LearnIsReadAndDrivenThroughTheCommands) {
  EXPECT_EQ(ok("controller_learn_state"), R"({"state":"idle"})");
  EXPECT_EQ(
      refused("controller_learn_start", R"({"command":"Play"})"),
      "invalid args `command` for command `controller_learn_start`: invalid type: string \"Play\", expected "
      "internally tagged enum Command");
  // A start that was refused leaves learning idle.
  EXPECT_EQ(ok("controller_learn_state"), R"({"state":"idle"})");
  EXPECT_EQ(ok("controller_learn_start", R"({"command":{"type":"NextSong"}})"), "null");
  EXPECT_EQ(ok("controller_learn_state"), R"({"state":"listening","command":{"type":"NextSong"}})");
  // Acknowledging ends a captured state only; while still listening it leaves the state as it was.
  EXPECT_EQ(ok("controller_learn_acknowledge"), "null");
  EXPECT_EQ(ok("controller_learn_state"), R"({"state":"listening","command":{"type":"NextSong"}})");
  // The press is what captures the trigger and makes the binding. The acknowledgement afterwards
  // only returns the state to idle.
  controllers().handle_midi_message("fs", kPedal);
  EXPECT_EQ(
      ok("controller_learn_state"),
      R"({"state":"captured","command":{"type":"NextSong"},"trigger":{"kind":"controlChange","channel":0,"controller":64}})");
  EXPECT_EQ(ok("controller_learn_acknowledge"), "null");
  EXPECT_EQ(ok("controller_learn_state"), R"({"state":"idle"})");
  EXPECT_EQ(ok("controller_learn_start", R"({"command":{"type":"Panic"}})"), "null");
  EXPECT_EQ(ok("controller_learn_cancel"), "null");
  EXPECT_EQ(ok("controller_learn_state"), R"({"state":"idle"})");
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"MidiLearnStateChanged", "MidiLearnStateChanged",
                                                     "MidiLearnStateChanged", "ControllerMappingChanged",
                                                     "MidiLearnStateChanged", "MidiLearnStateChanged",
                                                     "MidiLearnStateChanged"}));
}

TEST_F(ControllerCommands, ALearnedSwitchSelectsTheNextSongThroughTheEngine) {
  open_library();
  ASSERT_TRUE(state().playback->select_setlist(library.main).has_value());
  ok("controller_learn_start", R"({"command":{"type":"NextSong"}})");
  // This press is used up by learning: the song is still alpha afterwards, so the command it was
  // bound to did not run.
  controllers().handle_midi_message("fs", kPedal);
  ok("controller_learn_acknowledge");
  settle();
  EXPECT_EQ(state().playback->snapshot().song, library.alpha);
  // The same message now goes through the new binding and moves the engine from alpha to bravo.
  // settle() comes before each look at the snapshot, so that the engine has dealt with the press.
  controllers().handle_midi_message("fs", kPedal);
  settle();
  EXPECT_EQ(state().playback->snapshot().song, library.bravo);
  controllers().handle_midi_message("fs", kPedal);  // a bounce: ignored
  settle();
  EXPECT_EQ(state().playback->snapshot().song, library.bravo);
}

TEST_F(ControllerCommands, TheTwoPressOptionIsStoredInTheShowThenSetAndDisarmed) {
  EXPECT_EQ(ok("controller_confirm_panic"), "false");
  EXPECT_EQ(refused("controller_set_confirm_panic", R"({"confirm":true})"), "no project is open");
  // A wrong type is refused as such even with no project open, so the arguments are read before
  // the project is asked for.
  EXPECT_EQ(refused("controller_set_confirm_panic", R"({"confirm":1})"),
            "invalid args `confirm` for command `controller_set_confirm_panic`: invalid type: integer `1`, "
            "expected "
            "a boolean");
  open_library();
  controllers().replace_bindings({{MidiTrigger::control_change(0, 64), kiv_core::Panic{}}});
  EXPECT_EQ(ok("controller_set_confirm_panic", R"({"confirm":true})"), "null");
  EXPECT_EQ(ok("controller_confirm_panic"), "true");
  // The option has to reach the show as well as the service, since opening a library sets the
  // service from the show.
  EXPECT_TRUE(state().project->lock()->project.show.confirm_panic);
  drain();
  controllers().handle_midi_message("fs", kPedal);  // arms
  EXPECT_EQ(drain_names(), std::vector<std::string>{"PanicArmed"});
  EXPECT_EQ(ok("controller_set_confirm_panic", R"({"confirm":true})"), "null");  // unchanged, yet disarms
  // The time is given one second ahead so that the press is not dropped as a bounce of the one
  // before. Had the option call not disarmed, this would count as the second press and trigger the
  // panic.
  controllers().handle_midi_message("fs", kPedal, kiv_controllers::ControllerService::Clock::now() + 1s);
  auto names = drain_names();
  // Looks for the names one by one because the option call may have published events of its own
  // since the last drain.
  EXPECT_NE(std::find(names.begin(), names.end(), "PanicArmed"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "PanicTriggered"), names.end());

  ok("set_mode", R"({"mode":"show"})");
  EXPECT_EQ(refused("controller_set_confirm_panic", R"({"confirm":false})"),
            "change the panic confirmation is locked because Show Mode is active");
  // The refused change left the option as it was.
  EXPECT_EQ(ok("controller_confirm_panic"), "true");
  // Learning and unbinding work in Show Mode.
  EXPECT_EQ(ok("controller_learn_start", R"({"command":{"type":"Play"}})"), "null");
  EXPECT_EQ(ok("controller_unbind", R"({"trigger":{"kind":"controlChange","channel":0,"controller":64}})"),
            R"({"type":"Panic"})");
}

// ---- The library opening and the mapping saver, on disk ------------------------------------------

class ControllerMapping : public desktop_testing::HeadlessApp {
 public:
  fs::path app_data() { return folder / "data" / "app.teska.desktop"; }
  fs::path root() { return library_folder(app_data()); }
  fs::path file() { return root() / "controllers.json"; }

  // Starts the saver, as the setup hook does before the library opens, and starts counting what it
  // writes: every change the saver hears, and every controllers.json it puts in place (a rename of
  // a temporary file of a name of its own, seen through inotify: two renames onto the same name in
  // a row would reach the watch as one).
  void start_saver() {
    // The folder must exist before the watch, as inotify can only watch a path that is there.
    std::filesystem::create_directories(root());
    // Non-blocking, so that the reading loop in settled() ends when no event is left instead of
    // hanging there.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_, 0);
    // IN_MOVED_FROM reports the name a file had before its rename, which is the temporary one. A
    // failed assertion here leaves only this function, not the test that called it.
    ASSERT_GE(inotify_add_watch(watch_, root().c_str(), IN_MOVED_FROM), 0);
    // The test's own subscription is made before the saver's and before any change, so both hear
    // the same changes and the counts can be compared.
    changes_.emplace(state().engine->events().subscribe());
    // Points at the fixture's state without owning it: the empty first argument means that no
    // count is kept and nothing is deleted. The saver must therefore end before the fixture does,
    // which the destructor sees to.
    shared_ = std::shared_ptr<AppState>(std::shared_ptr<AppState>{}, &state());
    saver_ = start_controller_mapping_saver(shared_, state().engine->events().subscribe());
    ASSERT_TRUE(saver_.has_value());
  }
  // Waits until the saver has written once for every change published so far, so that no write
  // is still on its way when a test looks at the file. Answers the file.
  std::string settled() {
    // Both counts run from start_saver() on and are never reset, so a write that comes too late
    // for one call is still counted by the next.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      while (auto next = changes_->try_recv()) {
        if (std::holds_alternative<kiv_events::ControllerMappingChanged>(next->event)) ++published_;
      }
      // Aligned for inotify_event because the records are read in place through a cast pointer.
      alignas(inotify_event) char buffer[4096];
      for (ssize_t n; (n = ::read(watch_, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if (event->len > 0 && std::string_view(event->name).starts_with(".controllers.json.tmp-")) ++written_;
          // Records vary in length: the fixed head is followed by `len` bytes of name, so the next
          // record starts after both.
          at += sizeof(inotify_event) + event->len;
        }
      }
      if (written_ >= published_ || std::chrono::steady_clock::now() >= deadline) break;
      // Sleeps until the watch has something, for at most 50 ms, so that the deadline and newly
      // published changes are looked at again.
      pollfd wait{watch_, POLLIN, 0};
      ::poll(&wait, 1, 50);
    }
    // Fails on a write that never came before the deadline, and also on more writes than changes.
    EXPECT_EQ(written_, published_) << "the saver did not write once for each change";
    return read_file(file());
  }
  // Publishes a marker binding (a program change on channel 256, which no controller sends) and
  // answers the file once everything published up to it has been written.
  std::string saved() {
    auto map = state().controllers->bindings();
    // Takes out the marker of the call before, so that the map holds one at a time. Channel 255
    // here is the 256th, counted from zero.
    std::erase_if(map, [](const auto& b) { return b.first.channel == 255; });
    // A new number for each call makes the map differ from the last one, and finding that number
    // in the file shows that the text is not from an earlier save.
    const auto mark = static_cast<std::uint8_t>(++marks_);
    map.emplace(MidiTrigger::program_change(255, mark), kiv_core::Play{});
    state().controllers->replace_bindings(map);
    const auto text = settled();
    EXPECT_NE(text.find("\"program\": " + std::to_string(mark)), std::string::npos) << text;
    return text;
  }
  // Runs before the base class takes down the state that the saver's pointer borrows, so the
  // thread is stopped and joined here. Tests that never called start_saver() have no thread and a
  // watch of -1, and both steps are skipped.
  ~ControllerMapping() override {
    if (saver_) {
      saver_->request_stop();
      saver_->join();
    }
    if (watch_ >= 0) ::close(watch_);
  }

 private:
  std::shared_ptr<AppState> shared_;
  std::optional<std::jthread> saver_;
  std::optional<kiv_events::Subscription> changes_;
  int watch_ = -1;
  int published_ = 0;
  int written_ = 0;
  int marks_ = 0;
};

TEST_F(ControllerMapping, OpeningInstallsTheSavedMapAndTheOptionAndWritesItBackInOrder) {
  library.project.show.confirm_panic = true;
  desktop_testing::write_library(root(), library.project);
  // The bindings stand out of order and in mixed forms: an object, a list for a trigger, a list
  // for a command, and a key that is not known. All three are expected to read. The temporary
  // stream closes at the end of the statement, so the file is complete before the opening reads
  // it.
  std::ofstream(file()) << R"({"schemaVersion": 0, "bindings": [
      {"trigger": {"kind": "programChange", "channel": 0, "program": 5}, "command": {"type": "Panic"}},
      {"trigger": ["note", 1, 36], "command": {"type": "NextSong"}, "old": true},
      {"trigger": {"kind": "controlChange", "channel": 0, "controller": 64}, "command": [17]}]})";
  // The saver has to listen before the opening, whose announcement of the bindings is what makes
  // it write the file back.
  start_saver();
  ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
  EXPECT_EQ(state().controllers->bindings().size(), 3u);
  EXPECT_TRUE(state().controllers->confirm_panic());
  // The expected text comes from the installed bindings. The saver writes on its own thread, so
  // the loop below reads the file again until it matches or ten seconds are over.
  const auto written = kiv_project::write_controllers_document(state().controllers->bindings());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_file(file()) != written && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(read_file(file()), written);
  // The file gave program change, note, control change; written back, they come as note, control
  // change, program change.
  EXPECT_LT(written.find("\"note\": 36"), written.find("\"controller\": 64"));
  EXPECT_LT(written.find("\"controller\": 64"), written.find("\"program\": 5"));
}

TEST_F(ControllerMapping, ATriggerBoundTwiceStopsTheOpeningNamingTheTriggerAndTheFile) {
  desktop_testing::write_library(root(), library.project);
  // Both entries are alike down to the command, and that is still refused. The file counts
  // channels from 0 and the message from 1, so channel 9 is named as channel 10.
  std::ofstream(file()) << R"({"schemaVersion": 1, "bindings": [
      {"trigger": {"kind": "note", "channel": 9, "note": 36}, "command": {"type": "Play"}},
      {"trigger": {"kind": "note", "channel": 9, "note": 36}, "command": {"type": "Play"}}]})";
  // A binding from before the opening, there to show that the failed opening does not clear or
  // replace it.
  state().controllers->replace_bindings({{MidiTrigger::note(0, 1), kiv_core::Stop{}}});
  auto opened = open_library_at_start(state(), app_data());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "could not read " + file().string() +
                                ": Note 36 on channel 10 appears more than once in the saved mapping");
  EXPECT_EQ(log->with_message("the library could not be opened").at(0).field("error"), opened.error());
  // Nothing was installed: the service keeps what it had.
  EXPECT_EQ(state().controllers->bindings(),
            (kiv_core::BindingMap{{MidiTrigger::note(0, 1), kiv_core::Stop{}}}));
}

TEST_F(ControllerMapping, LearningWritesTheFileAndAnUnbindOfNothingWritesNothing) {
  desktop_testing::write_library(root(), library.project);
  start_saver();
  ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
  // This first save also waits for the write made by the opening, so that it cannot be taken for
  // one caused by the learning.
  EXPECT_EQ(saved().find("\"controller\": 64"), std::string::npos);
  ok("controller_learn_start", R"({"command":{"type":"NextSong"}})");
  // The learned binding is stored without an acknowledgement: the capture alone is a change that
  // the saver writes.
  state().controllers->handle_midi_message("fs", kPedal);
  const auto after = saved();
  EXPECT_NE(after.find("\"controller\": 64"), std::string::npos) << after;
  // An unbind of nothing publishes nothing, so nothing is written for it.
  const auto mtime = fs::last_write_time(file());
  drain();
  EXPECT_EQ(ok("controller_unbind", R"({"trigger":{"kind":"note","channel":3,"note":3}})"), "null");
  EXPECT_TRUE(drain().empty());
  // The two counts must still agree here, which a write without a published change would break.
  settled();
  EXPECT_EQ(fs::last_write_time(file()), mtime);
  EXPECT_TRUE(log->with_message("the controller mapping could not be saved").empty());
}

TEST_F(ControllerMapping, WithoutALibraryAChangeWritesNothingAndSaysNothing) {
  save_controller_mapping(state());
  state().controllers->replace_bindings({{MidiTrigger::note(0, 1), kiv_core::Stop{}}});
  // Tried again with a binding in place, so it is the lack of an open library, not an empty map,
  // that keeps the file from being made.
  save_controller_mapping(state());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(log->with_message("the controller mapping could not be saved").empty());
}

TEST_F(ControllerMapping, AFailedSaveIsAWarningAndTheBindingsStay) {
  desktop_testing::write_library(root(), library.project);
  ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
  fs::remove(file());
  // A directory under the file's name makes the save fail, because a file cannot be renamed onto a
  // directory.
  fs::create_directory(file());
  state().controllers->replace_bindings({{MidiTrigger::note(0, 1), kiv_core::Stop{}}});
  // Called directly, with no saver thread, so the log line is there when the call returns.
  save_controller_mapping(state());
  const auto lines = log->with_message("the controller mapping could not be saved");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "kiv_desktop::controllers");
  EXPECT_NE(lines[0].field("error").find("controllers.json"), std::string::npos);
  EXPECT_EQ(state().controllers->bindings().size(), 1u);
}

// The opening writes the bindings back in their written form. On a full disk that write fails, but
// nobody changed anything and the file still holds them: nothing is unsaved, and the log says why.
// A change made then is kept, and written once the disk takes it.
TEST_F(ControllerMapping, AWriteBackThatFailsLeavesNothingUnsavedAndAChangeThenIsKept) {
  desktop_testing::write_library(root(), library.project);
  std::ofstream(file()) << R"({"schemaVersion": 0, "bindings": [
      {"trigger": {"kind": "programChange", "channel": 0, "program": 5}, "command": {"type": "Panic"}}]})";
  ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
  // From here on each fsync reports a full disk. The hook that was in place is kept, to be put
  // back further down.
  auto* fsync = kiv_project::test_hooks::exchange_fsync([](int) {
    errno = ENOSPC;
    return -1;
  });
  save_controller_mapping(state());  // as the saver does on the opening's announcement
  EXPECT_TRUE(state().unsaved->list().empty());
  EXPECT_EQ(log->with_message("controllers.json could not be written again; it holds these bindings already")
                .size(),
            1u);
  EXPECT_TRUE(log->with_message("the controller mapping could not be saved").empty());

  // Now the bindings differ from those in the file, so the same failure counts as unsaved work and
  // is listed with its reason.
  state().controllers->replace_bindings({{MidiTrigger::note(0, 1), kiv_core::Stop{}}});
  save_controller_mapping(state());
  const auto unsaved = state().unsaved->list();
  ASSERT_EQ(unsaved.size(), 1u);
  EXPECT_EQ(unsaved[0].name, "the controller bindings");
  EXPECT_EQ(unsaved[0].reason, "the disk is full");

  kiv_project::test_hooks::exchange_fsync(fsync);
  // With the real fsync back, the retry leaves nothing on the list, and reading the file again
  // gives the bindings held in memory.
  EXPECT_TRUE(state().unsaved->save_now().empty());
  EXPECT_EQ(kiv_project::read_controllers(root()).value(), state().controllers->bindings());
}

TEST_F(ControllerMapping, AFileMarkedUnreadableIsKeptAsideBeforeTheSaveReplacesIt) {
  desktop_testing::write_library(root(), library.project);
  ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
  // Puts the current bindings on disk first, so there is a known text to compare with the copy set
  // aside.
  save_controller_mapping(state());
  const auto before = read_file(file());
  ASSERT_FALSE(before.empty());
  state().controllers_file_guard.mark_unreadable();
  state().controllers->replace_bindings({{MidiTrigger::note(0, 1), kiv_core::Stop{}}});
  save_controller_mapping(state());
  // The copy's name ends in a part the test does not know, so it is found by its beginning.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    if (e.path().filename().string().starts_with("controllers.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  // The old text must survive in the copy, while the file itself now holds the new binding.
  EXPECT_EQ(read_file(aside[0]), before);
  EXPECT_NE(read_file(file()), before);
}

// A damaged mapping stops the opening, so nothing is ever saved over it.
TEST_F(ControllerMapping, ADamagedFileStopsTheOpeningAndStaysAsItWas) {
  desktop_testing::write_library(root(), library.project);
  {
    // The text breaks off in the middle of a key. The block closes the stream, so the bytes are on
    // disk before the opening reads them.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << "{\"version\": 1, \"bind";
  }
  EXPECT_FALSE(open_library_at_start(state(), app_data()).has_value());
  state().controllers->replace_bindings({{MidiTrigger::note(0, 1), kiv_core::Stop{}}});
  // There is a changed binding to save, but the opening failed, so the call must leave the damaged
  // text byte for byte.
  save_controller_mapping(state());
  EXPECT_EQ(read_file(file()), "{\"version\": 1, \"bind");
}

}  // namespace
}  // namespace kiv_desktop
