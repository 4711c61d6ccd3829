// The dispatcher: exact names, the order of the steps, the calling conventions of synchronous and
// asynchronous commands, and the answers of a call that cannot be run.
#include "desktop/ipc/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "desktop/runtime/tasks.hpp"

namespace kiv_desktop {
namespace {

using desktop_testing::HeadlessApp;

// A table of test commands that count their runs and tell where they ran.
struct Probe {
  // Atomic because a body may run on another thread than the one that reads the count.
  std::atomic<int> runs{0};
  std::mutex mutex;
  std::vector<std::string> order;
  // Plain, not atomic: for a task's body, a test reads it only after getting that command's answer
  // through a future, which orders the write before the read.
  std::thread::id ran_on;
  // Must stand before `opened`, whose initializer takes the future from it; members are
  // initialized in the order they are declared.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::vector<std::function<void()>> later;

  // The bodies capture `this`, so the probe has to outlive the dispatcher that holds the table.
  // The tests declare the probe first for that reason. Each entry gives the name, the mode,
  // whether the state is needed, the argument names it declares and the body; an ordered entry
  // leaves that body empty and gives one that takes a reply instead.
  CommandTable table() {
    CommandTable t;
    t.push_back({"count", CommandMode::Sync, false, {}, [this](const CommandContext&) -> Answer {
                   ++runs;
                   ran_on = std::this_thread::get_id();
                   return answer_null();
                 }});
    t.push_back({"needs_state", CommandMode::Sync, true, {}, [this](const CommandContext&) -> Answer {
                   ++runs;
                   return answer_null();
                 }});
    // Waits for the test to open the gate: a file dialog the musician leaves open.
    t.push_back({"wait", CommandMode::Async, false, {"n"}, [this](const CommandContext& c) -> Answer {
                   auto n = c.args.required("n", read_whole<std::uint32_t>);
                   if (!n) return std::unexpected(n.error());
                   opened.wait();
                   // Locked only after the gate has opened. Held during the wait, the mutex would
                   // block "quick", whose answer the test needs before it opens the gate, and
                   // neither would ever finish.
                   std::lock_guard lock(mutex);
                   order.push_back("wait " + std::to_string(*n));
                   return std::to_string(*n);
                 }});
    t.push_back({"quick", CommandMode::Async, false, {"n"}, [this](const CommandContext& c) -> Answer {
                   // Noted before the argument is read, so that a call refused for a bad argument
                   // still tells which thread it ran on.
                   ran_on = std::this_thread::get_id();
                   auto n = c.args.required("n", read_whole<std::uint32_t>);
                   if (!n) return std::unexpected(n.error());
                   std::lock_guard lock(mutex);
                   order.push_back("quick " + std::to_string(*n));
                   return std::to_string(*n);
                 }});
    // Hands its answer to `later`, as a command carried out in the transport's turn does; "drop"
    // loses it, "twice" answers twice.
    t.push_back(
        {"ordered", CommandMode::Ordered, false, {"n"}, {}, [this](const CommandContext& c, Reply reply) {
           ran_on = std::this_thread::get_id();
           auto n = c.args.required("n", read_text);
           if (!n) return reply(std::unexpected(n.error()));
           // Returning without a call lets go of the reply unused, which is what the dispatcher
           // must notice as a lost answer.
           if (*n == "drop") return;
           // Answers at once and then falls through, so the same reply is queued below for a
           // second use.
           if (*n == "twice") reply(std::string("1"));
           std::lock_guard lock(mutex);
           // Reply and text are captured by value, since the context and the locals are gone when
           // the test runs the closure. The copy also keeps the reply alive, so a waiting command
           // does not count as lost.
           later.push_back([reply, n = *n] { reply("\"" + n + "\""); });
         }});
    t.push_back({"throws", CommandMode::Sync, false, {},
                 [](const CommandContext&) -> Answer { throw std::runtime_error("broken"); }});
    // Reads "m", which its entry does not declare.
    t.push_back({"sloppy", CommandMode::Sync, false, {"n"}, [](const CommandContext& c) -> Answer {
                   auto m = c.args.required("m", read_whole<std::uint32_t>);
                   if (!m) return std::unexpected(m.error());
                   return answer_null();
                 }});
    return t;
  }
};

TEST(Dispatcher, ABodyReadingAnArgumentItsEntryDoesNotDeclareFails) {
  Probe probe;
  Dispatcher dispatcher(probe.table(), nullptr, std::make_shared<TaskRuntime>(), AppInfo{"1.1.0", "2.50.6"});
  // The payload does hold a valid m, so the failure comes from the entry's declaration and not
  // from a missing value.
  EXPECT_EQ(dispatcher.call("main", "sloppy", R"({"m": 1})"),
            std::unexpected(std::string("command sloppy reads the undeclared argument m")));
}

// The near misses differ by case, by a space or newline at either end, by one letter or by a
// prefix, so any trimming, case folding or prefix matching would show here.
TEST(Dispatcher, OnlyTheExactNameRunsAndEverythingElseIsNotFound) {
  Probe probe;
  auto tasks = std::make_shared<TaskRuntime>();
  Dispatcher dispatcher(probe.table(), nullptr, tasks, AppInfo{"1.1.0", "2.50.6"});
  EXPECT_EQ(dispatcher.call("main", "count"), "null");
  EXPECT_EQ(probe.runs, 1);
  for (std::string_view name :
       {"Count", "count ", " count", "coun", "counts", "", "count\n", "plugin:count"}) {
    EXPECT_FALSE(dispatcher.contains(name));
    EXPECT_EQ(dispatcher.call("main", name), std::unexpected("Command " + std::string(name) + " not found"));
  }
  EXPECT_EQ(probe.runs, 1);
  bool responded = false;
  // For an unknown name dispatch returns false and leaves the reply uncalled, so the caller has to
  // answer; only call puts the refusal into words.
  EXPECT_FALSE(
      dispatcher.dispatch("main", "Count", Payload::from_text("{}"), [&](Answer) { responded = true; }));
  EXPECT_FALSE(responded);
}

TEST(Dispatcher, ASynchronousCommandAnswersOnTheCallingThreadBeforeDispatchReturns) {
  Probe probe;
  Dispatcher dispatcher(probe.table(), nullptr, std::make_shared<TaskRuntime>(), AppInfo{});
  std::optional<Answer> answer;
  EXPECT_TRUE(dispatcher.dispatch("main", "count", Payload::from_text("{}"), [&](Answer a) { answer = a; }));
  // Checked with no waiting in between, so an answer given from a task could be missed here.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "null");
  EXPECT_EQ(probe.ran_on, std::this_thread::get_id());
}

// The null pointer given to the dispatcher is the missing state.
TEST(Dispatcher, WithoutTheStateOnlyCommandsThatUseNoneRun) {
  Probe probe;
  Dispatcher dispatcher(probe.table(), nullptr, std::make_shared<TaskRuntime>(), AppInfo{});
  EXPECT_EQ(dispatcher.call("main", "needs_state"),
            std::unexpected(
                std::string("state not managed for field `state` on command `needs_state`. You must call "
                            "`.manage()` before using this command")));
  // Refused before the body was entered; a count of one would mean that it ran without its state.
  EXPECT_EQ(probe.runs, 0);
  EXPECT_EQ(dispatcher.call("main", "count"), "null");
}

// The runtime has to carry both tasks at the same time: if "quick" queued behind the blocked
// "wait", this test would hang.
TEST(Dispatcher, AsynchronousCommandsRunAsTasksAndMayAnswerInReverseOrder) {
  Probe probe;
  Dispatcher dispatcher(probe.table(), nullptr, std::make_shared<TaskRuntime>(), AppInfo{});
  std::promise<Answer> first, second;
  ASSERT_TRUE(dispatcher.dispatch("main", "wait", Payload::from_text(R"({"n":1})"),
                                  [&](Answer a) { first.set_value(std::move(a)); }));
  ASSERT_TRUE(dispatcher.dispatch("main", "quick", Payload::from_text(R"({"n":2})"),
                                  [&](Answer a) { second.set_value(std::move(a)); }));
  // The first still waits on its gate while the second and a synchronous call are answered.
  EXPECT_EQ(second.get_future().get(), "2");
  // Has to come before the call to "count", which overwrites ran_on with this thread's id.
  EXPECT_NE(probe.ran_on, std::this_thread::get_id());
  EXPECT_EQ(dispatcher.call("main", "count"), "null");
  probe.gate.set_value();
  EXPECT_EQ(first.get_future().get(), "1");
  // Readable without the lock, because both bodies add their entry before they return and both
  // answers have arrived by now.
  EXPECT_EQ(probe.order, (std::vector<std::string>{"quick 2", "wait 1"}));
}

// An ordered command starts on the calling thread and is answered once, from wherever its answer
// was handed (the transport's lane): a bad argument at once, a lost answer with the words that say
// so, a second answer never.
TEST(Dispatcher, AnOrderedCommandIsAnsweredOnceFromWhereItsAnswerWasHanded) {
  Probe probe;
  Dispatcher dispatcher(probe.table(), nullptr, std::make_shared<TaskRuntime>(), AppInfo{});
  std::vector<Answer> answers;
  const auto call = [&](std::string_view args) {
    return dispatcher.dispatch("main", "ordered", Payload::from_text(args),
                               [&answers](Answer a) { answers.push_back(std::move(a)); });
  };
  ASSERT_TRUE(call(R"({"n":"a"})"));
  EXPECT_EQ(probe.ran_on, std::this_thread::get_id());
  EXPECT_TRUE(answers.empty()) << "not answered before its turn";
  // A number where the command reads text.
  ASSERT_TRUE(call(R"({"n":2})"));
  ASSERT_EQ(answers.size(), 1u) << "a bad argument is answered at once";
  EXPECT_FALSE(answers[0]);
  ASSERT_TRUE(call(R"({"n":"drop"})"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::unexpected(std::string("the command ordered could not be carried out")));
  // The "1" arrives during the call. The second use of the reply now waits in `later` behind the
  // one for "a", so two closures are queued.
  ASSERT_TRUE(call(R"({"n":"twice"})"));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2], "1");
  std::thread lane([&] {
    for (auto& answer : probe.later) answer();
  });
  // Joined before the answers are read, since the lane adds to a vector that has no lock.
  lane.join();
  // Two closures ran but only one answer was added, the one for "a"; the second reply of "twice"
  // was ignored. Comparing the first two with themselves leaves the length and the last two as the
  // real check.
  EXPECT_EQ(answers, (std::vector<Answer>{answers[0], answers[1], "1", "\"a\""}));
  // The direct call gets the same words for a lost answer instead of waiting for one.
  EXPECT_EQ(dispatcher.call("main", "ordered", R"({"n":"drop"})"),
            std::unexpected(std::string("the command ordered could not be carried out")));
}

TEST(Dispatcher, AnAsynchronousCommandsBadArgumentIsAnsweredFromItsTask) {
  Probe probe;
  Dispatcher dispatcher(probe.table(), nullptr, std::make_shared<TaskRuntime>(), AppInfo{});
  std::promise<Answer> answered;
  ASSERT_TRUE(dispatcher.dispatch("main", "quick", Payload::from_text(R"({"n":2.5})"),
                                  [&](Answer a) { answered.set_value(std::move(a)); }));
  EXPECT_EQ(
      answered.get_future().get(),
      std::unexpected(std::string("invalid args `n` for command `quick`: invalid type: floating point `2.5`, "
                                  "expected u32")));
  EXPECT_NE(probe.ran_on, std::this_thread::get_id());
}

// The exception stops at the dispatcher: its text ends the answer, and the log entry carries the
// command's name.
TEST(Dispatcher, ABodyThatThrowsIsAnsweredAndLogged) {
  teska_testing::ScopedCaptureLog log;
  Probe probe;
  Dispatcher dispatcher(probe.table(), nullptr, std::make_shared<TaskRuntime>(), AppInfo{});
  EXPECT_EQ(dispatcher.call("main", "throws"),
            std::unexpected(std::string("the command throws failed: broken")));
  ASSERT_EQ(log->with_message("a command failed unexpectedly").size(), 1u);
  EXPECT_EQ(log->with_message("a command failed unexpectedly")[0].field("command"), "throws");
}

// ---- The program's table ----------------------------------------------------------------------

class ProgramTable : public HeadlessApp {};

TEST_F(ProgramTable, HoldsTheCommandsWhoseBodiesExistAndNoOthers) {
  for (std::string_view name :
       {"engine_dispatch", "engine_snapshot", "transport_seek", "transport_play_from", "set_mode",
        "idle_loop_set", "audio_devices", "midi_ports", "app_info", "library_failure", "app_settings", "app_set_theme",
        "app_set_keybinding", "app_reset_keybindings", "devices", "bluetooth_scan", "bluetooth_scan_state",
        "device_add", "device_connect", "device_disconnect", "device_forget", "device_replace", "device_usage",
        "device_signal_hex", "device_signal_save", "device_signal_test", "device_signal_rename",
        "device_signal_move", "device_signal_delete", "device_signal_load_file", "song_cue_add",
        "song_cue_add_at_playhead", "song_cue_update", "song_cue_delete", "device_cues_move"}) {
    EXPECT_TRUE(dispatcher().contains(name)) << name;
  }
  // A name that is no command is not found, as the shell answers it: a saved signal is sent as the
  // musician's command through engine_dispatch, never by a command of its own.
  EXPECT_EQ(call("device_signal_send", "{}"),
            std::unexpected(std::string("Command device_signal_send not found")));
}

// Each call mends the fault named before it. With both arguments wrong only `song` is named, and
// `position` is reached once the song is a well-formed UUID.
TEST_F(ProgramTable, ArgumentsAreReadInTheCommandsOrderAndTheFirstFaultIsNamed) {
  EXPECT_EQ(refused("transport_play_from", "{}"),
            "invalid args `song` for command `transport_play_from`: command transport_play_from missing "
            "required key "
            "song");
  EXPECT_EQ(refused("transport_play_from", R"({"song":1,"position":-1})"),
            "invalid args `song` for command `transport_play_from`: invalid type: integer `1`, expected a "
            "formatted "
            "UUID string");
  EXPECT_EQ(
      refused("transport_play_from", R"({"song":"6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b","position":-1})"),
      "invalid args `position` for command `transport_play_from`: invalid value: integer `-1`, expected u64");
  // A refused call changes nothing and publishes nothing.
  drain();
  // The repeated key is what gets reported, although the first value also carries an extra member.
  EXPECT_EQ(refused("engine_dispatch", R"({"command":{"type":"Play","extra":1},"command":{"type":"Stop"}})"),
            "invalid args `command` for command `engine_dispatch`: duplicate field `command`");
  // The drain before the call removed the earlier events, so anything found here would come from
  // the refused command.
  EXPECT_TRUE(drain().empty());
}

// Even text that is not JSON is accepted, so a payload cannot make a command fail that reads
// nothing from it.
TEST_F(ProgramTable, CommandsWithoutArgumentsTakeAnyPayload) {
  for (std::string_view payload : {"{}", "[]", "null", "not json", R"({"anything":[1,2,3]})"}) {
    EXPECT_EQ(ok("app_info", payload), R"({"version":"1.1.0","shellVersion":"2.50.6"})") << payload;
    // Only success is checked here, while app_info above is compared word for word.
    EXPECT_TRUE(call("engine_snapshot", payload).has_value()) << payload;
  }
}

}  // namespace
}  // namespace kiv_desktop
