// The page side of the shell: the injected interface, calls with promised answers, events.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "apps/desktop/shell/tests/support/support.hpp"
#include "apps/desktop/shell/tests/support/test_commands.hpp"
#include "desktop/shell/config.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;

TEST(ShellPageOnDisplay, BothWindowsGetTheInterfaceWithTheirOwnLabel) {
  ShellUnderTest t({}, [](ShellOptions& o) { o.media_base = "http://127.0.0.1:40123/s3cr3t/"; });
  t.open(test_window("main"));
  t.open(test_window("stage-video", "video"));
  // Each pair is a window's label and the hash its page must have; the main window has none.
  for (auto [label, hash] : {std::pair{"main", ""}, std::pair{"stage-video", "#video"}}) {
    auto r =
        run_js(t.view(label),
               "const s = window.__TESKA_SHELL__;"
               "return {label: s.label, name: s.shell.name, version: s.shell.version, media: s.mediaBase,"
               " hash: location.hash, href: location.href, frozen: Object.isFrozen(s),"
               " kinds: [typeof s.invoke, typeof s.listen, typeof s.emit, typeof s.openExternal]};");
    ASSERT_TRUE(r.has_value()) << r.error();
    auto j = Json::parse(*r);
    EXPECT_EQ(j["label"].str(), label);
    EXPECT_EQ(j["name"].str(), "WebKitGTK");
    EXPECT_EQ(j["version"].str(), t.shell->version());
    // The page gets the whole base, path and final slash included, not just its origin.
    EXPECT_EQ(j["media"].str(), "http://127.0.0.1:40123/s3cr3t/");
    EXPECT_EQ(j["hash"].str(), hash);
    // An empty hash starts with the terminating zero, so *hash is false for the main window. The
    // fragment is passed without the "#" that location.hash shows.
    EXPECT_EQ(j["href"].str(), page_address(*hash ? "video" : ""));
    // Object.isFrozen looks at the top level only, so this says nothing about objects inside, such
    // as s.shell.
    EXPECT_TRUE(j["frozen"].boolean());
    EXPECT_EQ(j["kinds"].text(), R"(["function","function","function","function"])");
  }
}

TEST(ShellPageOnDisplay, InvokeResolvesWithTheAnswerAndRejectsWithThePlainMessage) {
  ShellUnderTest t([](Call call, Reply reply) {
    // "silent" forgets to answer: the page still hears back.
    if (call.command != "silent") answer_test_command(std::move(call), std::move(reply));
  });
  t.open(test_window("main"));
  // outcome turns a rejection into an ordinary value, so a call that fails does not end the script
  // and all six results come back together.
  auto r = run_js(t.view("main"),
                  "const s = window.__TESKA_SHELL__;"
                  "const outcome = (p) => p.then((v) => ({ok: v}), (e) => ({err: e, type: typeof e}));"
                  "return {"
                  " echo: await outcome(s.invoke('echo', {songId: 'a\"b', n: 1.5, list: [1, null, 'x']})),"
                  " none: await outcome(s.invoke('echo')),"
                  " fail: await outcome(s.invoke('fail', {})),"
                  " later: await outcome(s.invoke('later', {n: 7})),"
                  " silent: await outcome(s.invoke('silent', {})),"
                  " missing: await outcome(s.invoke('no_such_command', {}))};");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  EXPECT_EQ(j["echo"]["ok"]["songId"].str(), "a\"b");
  EXPECT_EQ(j["echo"]["ok"]["n"].num(), 1.5);
  EXPECT_EQ(j["echo"]["ok"]["list"].text(), R"([1,null,"x"])");
  // A call without arguments reaches the handler as an empty object, not as null or an empty text.
  EXPECT_EQ(j["none"]["ok"].text(), "{}");
  EXPECT_EQ(j["fail"]["err"].str(), "the song is missing");
  // The rejection is a plain string and not an Error object, so page code must not look for a
  // message property on it.
  EXPECT_EQ(j["fail"]["type"].str(), "string");
  EXPECT_EQ(j["later"]["ok"]["n"].num(), 7);
  // The handler returned without using its Reply, and the page got this text instead of a promise
  // that never settles.
  EXPECT_EQ(j["silent"]["err"].str(), "the command gave no answer");
  EXPECT_EQ(j["missing"]["err"].str(), "Command no_such_command not found");

  // Held to the end of the test, because first refers into the recorded calls and another call
  // being added could invalidate it.
  std::lock_guard lock(t.seen->mutex);
  ASSERT_FALSE(t.seen->calls.empty());
  const auto& first = *std::find_if(t.seen->calls.begin(), t.seen->calls.end(),
                                    [](const Call& c) { return c.command == "echo"; });
  EXPECT_EQ(first.label, "main");
  // Handlers get the arguments as JSON text, with the page's key order and the escaped quote kept.
  EXPECT_EQ(first.args, R"({"songId":"a\"b","n":1.5,"list":[1,null,"x"]})");
}

TEST(ShellPageOnDisplay, EventsReachEveryListeningWindowInOrderAndStopWhenUnlistened) {
  ShellUnderTest t;
  t.open(test_window("main"));
  t.open(test_window("stage-video", "video"));
  // The page's record is not cleared during the test, so the counts waited for below add up: 50,
  // 51, 52 and 54 for the main window, 50, 51 and 53 for the stage. A script that fails gives -1,
  // which matches none of them, and the wait tries again.
  auto count = [&](const char* label) {
    auto r = run_js(t.view(label), "return window.__record.shellEvents.length;");
    return r ? std::stoi(*r) : -1;
  };
  // Emitted from another thread, as the event bridge does.
  std::thread([&] {
    for (int n = 0; n < 50; ++n) t.shell->emit("test://ping", "{\"n\":" + std::to_string(n) + "}");
    t.shell->emit("test://other", "{}");  // nobody listens: not a failure
  }).join();
  ASSERT_TRUE(pump_until([&] { return count("main") == 50 && count("stage-video") == 50; }));
  for (const char* label : {"main", "stage-video"}) {
    auto r = run_js(t.view(label),
                    "return window.__record.shellEvents.map((e) => e.event + ':' + e.payload.n).join(',');");
    ASSERT_TRUE(r);
    // run_js answers in JSON, so the quotes around the joined text are part of the result.
    // Comparing the whole text checks the order of the numbers 0 to 49 as well as how many came.
    std::string expected = "\"";
    for (int n = 0; n < 50; ++n) expected += (n ? ",test://ping:" : "test://ping:") + std::to_string(n);
    EXPECT_EQ(*r, expected + "\"") << label;
  }

  // To one window only.
  t.shell->emit_to("stage-video", "test://ping", "{\"n\":50}");
  // That the main window did not get this event shows further down: its entry at index 50 must be
  // the next event sent to it, not this one.
  ASSERT_TRUE(pump_until([&] { return count("stage-video") == 51; }));

  // A hostile name and a payload that is not JSON never run as code.
  t.shell->emit("x\"); window.__hacked = 1; (\"", "1); window.__hacked = 2; (1");
  // Follows the hostile event, so once the page has counted this one, the other has had its chance
  // to run.
  t.shell->emit_to("main", "test://ping", "{\"n\":\"</script>\\u2028\"}");
  ASSERT_TRUE(pump_until([&] { return count("main") == 51; }));
  auto hacked = run_js(t.view("main"),
                       "return [window.__hacked === undefined, window.__record.shellEvents[50].payload.n];");
  ASSERT_TRUE(hacked);
  EXPECT_EQ(*hacked, "[true,\"</script>\xe2\x80\xa8\"]");

  // Unlistened: no more events reach that handler.
  auto r =
      run_js(t.view("main"),
             "const got = [];"
             "const stop = await window.__TESKA_SHELL__.listen('test://once', (payload) => got.push(payload));"
             "window.__stopOnce = stop; window.__gotOnce = got; return true;");
  // The script keeps stop and got on window because its own constants are out of reach for the
  // next run_js call.
  ASSERT_TRUE(r);
  t.shell->emit_to("main", "test://once", "1");
  ASSERT_TRUE(pump_until(
      [&] { return run_js(t.view("main"), "return window.__gotOnce.length;").value_or("") == "1"; }));
  ASSERT_TRUE(run_js(t.view("main"), "window.__stopOnce(); return true;"));
  t.shell->emit_to("main", "test://once", "2");
  t.shell->emit_to("main", "test://ping", "{\"n\":52}");
  ASSERT_TRUE(pump_until([&] { return count("main") == 52; }));
  EXPECT_EQ(run_js(t.view("main"), "return window.__gotOnce;").value_or(""), "[1]");

  // Several at once, to every window in one script: in their order; one that is not JSON is left
  // out and never runs as code, and the ones after it still come.
  const std::vector<std::string> batch{"{\"n\":53}", "1); window.__hacked = 3; (1", "{\"n\":54}"};
  t.shell->emit_all("test://ping", batch);
  // Both windows grow by two, not three, as the entry that is not JSON is left out: 52 to 54 and
  // 51 to 53.
  ASSERT_TRUE(pump_until([&] { return count("main") == 54 && count("stage-video") == 53; }));
  // slice(52) skips what was counted before the batch and leaves its two valid entries.
  EXPECT_EQ(run_js(t.view("main"),
                   "return [window.__hacked === undefined, "
                   "window.__record.shellEvents.slice(52).map((e) => e.payload.n)];")
                .value_or(""),
            "[true,[53,54]]");
}

TEST(ShellPageOnDisplay, AClosingStageWindowNeverCutsTheMainWindowOff) {
  ShellUnderTest t;
  t.open(test_window("main"));
  t.open(test_window("stage-video", "video"));
  auto count = [&] {
    auto r = run_js(t.view("main"), "return window.__record.shellEvents.length;");
    return r ? std::stoi(*r) : -1;
  };
  // Events emitted while the stage window goes, and after it has gone.
  t.shell->emit("test://ping", "{\"n\":1}");
  // Comes straight after an event to both windows, so the stage page may still have that one under
  // way when it goes.
  ASSERT_TRUE(t.shell->destroy_window("stage-video"));
  t.shell->emit("test://ping", "{\"n\":2}");
  // The window is already gone, so this event has nowhere to go; it must neither disturb the next
  // one nor land in the main window.
  t.shell->emit_to("stage-video", "test://ping", "{\"n\":3}");
  t.shell->emit("test://ping", "{\"n\":4}");
  // Three of the four events: numbers 1, 2 and 4. Number 3 was addressed to the stage window
  // alone.
  ASSERT_TRUE(pump_until([&] { return count() == 3; }));
  EXPECT_FALSE(t.shell->has_window("stage-video"));
  EXPECT_TRUE(t.saw(WindowEventKind::Destroyed, "stage-video"));
  // A window the program destroys itself reports Destroyed without a CloseRequested before it, so
  // cleanup must not depend on the request.
  EXPECT_FALSE(t.saw(WindowEventKind::CloseRequested, "stage-video"));
}
