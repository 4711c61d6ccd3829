// The real program under Xvfb with the JACK dummy server: a footswitch learned for Next song drives
// the set, its bounce is ignored, a two-press Panic arms then fires and the synth receives exactly
// the panic reset, an unplugged footswitch works again once plugged back, and the bindings are
// there after a restart.
//
// The settings dialog that draws the Controllers page is not in this build yet, so learning goes
// through the page's own bridge: the same invoke the page makes, run in the page by WebDriver.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "apps/desktop/e2e/program_support.hpp"
#include "controllers/midi_panic.hpp"
#include "controllers/tests/jack_ports.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "project/store.hpp"
#include "shared/json.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
using controller_testing::Bytes;
using controller_testing::Footswitch;
using controller_testing::Synth;

namespace {

std::string field(const std::string& json, const char* key) {
  auto v = kiv_shared::json::parse(json);
  if (!v) return "<not json>";
  const auto* found = v->find(key);
  if (!found) return "<none>";
  return found->kind() == kiv_shared::json::Kind::String ? found->as_string() : "<not text>";
}

// Three short songs in the library's first setlist, written straight into the folder.
std::vector<std::string> add_songs(const Home& home) {
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
  auto project = store.load_show();
  EXPECT_TRUE(project.has_value());
  auto& setlist = project->setlists.begin()->second;
  std::vector<std::string> ids;
  for (const std::string name : {"one", "two", "three"}) {
    const fs::path assets = home.library() / "songs" / name / "assets";
    fs::create_directories(assets);
    EXPECT_TRUE(teska_testing::run_command("sox -n -r 48000 -c 2 -b 16 '" + (assets / "tone.wav").string() +
                                           "' synth 5 sine 440 gain -12"));
    auto song = kiv_core::Song::create(name);
    song.set_audio(kiv_shared::TrackRole::Backing, *kiv_shared::RelativePath::parse("assets/tone.wav"));
    EXPECT_TRUE(store.save_song(*kiv_shared::RelativePath::parse(name), song).has_value());
    setlist.entries.push_back(
        kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), song.id, std::nullopt, "", {}});
    ids.push_back(song.id.to_string());
  }
  EXPECT_TRUE(store.save_setlist(setlist, false).has_value());
  return ids;
}

// The JSON text with every object's keys sorted: what the page hands back through WebDriver keeps
// the values, not the order of the keys.
void canonical(kiv_shared::json::Writer& w, const kiv_shared::json::Value& v) {
  using kiv_shared::json::Kind;
  switch (v.kind()) {
    case Kind::Object: {
      std::vector<const kiv_shared::json::Member*> members;
      for (const auto& m : v.as_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
      w.begin_object();
      for (const auto* m : members) {
        w.key(m->key);
        canonical(w, m->value);
      }
      w.end_object();
      break;
    }
    case Kind::Array:
      w.begin_array();
      for (const auto& item : v.as_array()) canonical(w, item);
      w.end_array();
      break;
    case Kind::String:
      w.string(v.as_string());
      break;
    case Kind::Bool:
      w.boolean(v.as_bool());
      break;
    case Kind::Null:
      w.null();
      break;
    default:
      w.f64(v.as_double());
      break;
  }
}
std::string canonical(const std::string& text) {
  auto v = kiv_shared::json::parse(text);
  if (!v) return "<not json: " + text + ">";
  kiv_shared::json::Writer w;
  canonical(w, *v);
  return w.take();
}

std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The run's log once it holds `line` at least `times` times; none when the bound passed first.
std::optional<std::string> log_holds(const Home& home, const std::string& line, std::size_t times,
                                     std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto log = home.newest_log()) {
      auto text = read_file(*log);
      if (count_of(text, line) >= times) return text;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string song_now(Driver& driver) {
  return field(driver.invoke("engine_snapshot").value_or("{}"), "song");
}

// Sends `press` (one or more messages, sent together) until `done` holds, a few seconds apart. A
// JACK client that misses a cycle of the server, as happens on a machine busy with other work,
// loses the MIDI of that cycle; messages sent together are lost or delivered together.
bool press_until(Footswitch& footswitch, const std::vector<Bytes>& press, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    for (const auto& message : press) footswitch.send(message);
    for (const auto until = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
  }
  return false;
}

std::vector<Bytes> panic_reset() {
  std::vector<Bytes> out;
  for (const auto& m : kiv_controllers::midi_panic_messages()) out.emplace_back(m.begin(), m.end());
  return out;
}

}  // namespace

TEST(ControllersOnDisplay, ALearnedFootswitchDrivesTheSetAPanicSilencesTheSynthAndTheBindingsStay) {
  Home home;
  // The controller lines are debug lines: the repeat and the armed Panic are read from the log.
  home.set_env("SPDLOG_LEVEL", "info,kiv_desktop=debug,kiv_controllers=debug");
  {
    Process first({TESKA_PROGRAM}, home.env());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(close_like_the_desktop(first.pid()));
    ASSERT_EQ(first.wait_exit(20s), 0);
  }
  const auto songs = add_songs(home);

  auto footswitch = std::make_unique<Footswitch>("teska-footswitch", "out");
  Synth synth("teska-synth", "in");
  const std::string connected = "controller connected port=\"teska-footswitch:out\"";

  Driver driver(home);
  ASSERT_TRUE(driver.start_program().has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_TRUE(log_holds(home, connected, 1)) << "the hub opened the footswitch";
  ASSERT_EQ(song_now(driver), songs[0]);

  // Learn a switch for Next song: pick the command, press the switch, OK.
  const Bytes pedal{0xB0, 64, 127}, pedal_up{0xB0, 64, 0}, panic_pad{0x99, 36, 100};
  auto learn_state = [&] { return driver.invoke("controller_learn_state").value_or(""); };
  ASSERT_EQ(driver.invoke("controller_learn_start", R"({"command":{"type":"NextSong"}})").value_or("refused"),
            "null");
  ASSERT_TRUE(press_until(*footswitch, {pedal, pedal_up},
                          [&] { return field(learn_state(), "state") == "captured"; }));
  ASSERT_EQ(
      canonical(learn_state()),
      canonical(
          R"({"state":"captured","command":{"type":"NextSong"},"trigger":{"kind":"controlChange","channel":0,"controller":64}})"));
  ASSERT_EQ(driver.invoke("controller_learn_acknowledge").value_or("refused"), "null");
  EXPECT_EQ(song_now(driver), songs[0]) << "a learned press runs nothing";

  // A press selects the next song; its bounce, well inside 250 ms, is ignored.
  ASSERT_TRUE(press_until(*footswitch, {pedal, pedal}, [&] { return song_now(driver) == songs[1]; }));
  EXPECT_TRUE(log_holds(home, "ignored as a repeat of the press that just fired", 1));
  EXPECT_EQ(song_now(driver), songs[1]);

  // Panic on a second switch, with two presses needed: the first arms, the second fires.
  ASSERT_EQ(driver.invoke("controller_set_confirm_panic", R"({"confirm":true})").value_or("refused"), "null");
  ASSERT_EQ(driver.invoke("controller_learn_start", R"({"command":{"type":"Panic"}})").value_or("refused"),
            "null");
  ASSERT_TRUE(
      press_until(*footswitch, {panic_pad}, [&] { return field(learn_state(), "state") == "captured"; }));
  ASSERT_EQ(driver.invoke("controller_learn_acknowledge").value_or("refused"), "null");
  const std::string armed = "Panic is armed; press again to silence everything";
  ASSERT_TRUE(press_until(*footswitch, {panic_pad}, [&] {
    return log_holds(home, armed, 1, 0ms).has_value();
  })) << read_file(home.newest_log().value_or(fs::path()));
  EXPECT_TRUE(synth.received().empty()) << "an armed Panic sends nothing";
  // The second press must come after the first one's repeat guard and within 2 s.
  std::this_thread::sleep_for(400ms);
  footswitch->send(panic_pad);
  ASSERT_TRUE(log_holds(home, "panic requested", 1, 5s))
      << "the second press was lost: this run says nothing";
  ASSERT_TRUE(synth.wait_for(32, 10s)) << synth.received().size() << " messages";
  EXPECT_EQ(synth.received(), panic_reset());

  // Unplugged and plugged back, the footswitch works again without a restart.
  footswitch->unplug();
  ASSERT_TRUE(log_holds(home, "controller disconnected port=\"teska-footswitch:out\"", 1));
  footswitch = std::make_unique<Footswitch>("teska-footswitch", "out");
  ASSERT_TRUE(log_holds(home, connected, 2));
  ASSERT_TRUE(press_until(*footswitch, {pedal}, [&] { return song_now(driver) == songs[2]; }));
  driver.end_session();

  // After a restart both bindings are in controllers.json and in the program.
  const auto saved = read_file(home.library() / "controllers.json");
  EXPECT_NE(saved.find("\"type\": \"NextSong\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"type\": \"Panic\""), std::string::npos) << saved;
  ASSERT_TRUE(driver.start_program().has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  EXPECT_EQ(
      canonical(driver.invoke("controller_mapping").value_or("refused")),
      canonical(
          R"([{"trigger":{"kind":"note","channel":9,"note":36},"command":{"type":"Panic"}},)"
          R"({"trigger":{"kind":"controlChange","channel":0,"controller":64},"command":{"type":"NextSong"}}])"));
  EXPECT_EQ(driver.invoke("controller_confirm_panic").value_or("refused"), "true");
  driver.end_session();
  // Nothing but the one panic reset ever reached the synth.
  EXPECT_EQ(synth.received(), panic_reset());
}
