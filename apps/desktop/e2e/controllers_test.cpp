// The real program under Xvfb with the JACK dummy server, driven as the musician drives it: Settings
// from Backstage, the Controllers page, a footswitch learned there for Next song drives the set and
// its bounce is ignored, a two-press Panic set and learned there arms then fires and the synth
// receives exactly the panic reset, an unplugged footswitch works again once plugged back, the
// bindings are on the page and in controllers.json after a restart, and Unlearn takes one away.
#include <glib.h>
#include <gtest/gtest.h>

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
using kiv_desktop::shell::testing::json_string;

namespace {

// Three short songs in the library's first setlist, written straight into the folder.
void add_songs(const Home& home) {
  for (const std::string name : {"one", "two", "three"}) add_song_on_disk(home, name, name, sine_backing(440, 5, -12));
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

// What the page's script `body` returns, as text.
std::string page_text(Driver& driver, const std::string& body) {
  const auto answer = driver.page(body);
  if (!answer) return "<" + answer.error() + ">";
  const auto v = kiv_shared::json::parse(*answer);
  if (!v || v->kind() != kiv_shared::json::Kind::String) return "<not text: " + *answer + ">";
  return v->as_string();
}

// Whether the page's text holds `text` now.
bool page_has(Driver& driver, const std::string& text) {
  return driver.page("return document.body.innerText.includes(" + json_string(text) + ");").value_or("") ==
         "true";
}

// Waits until `done` holds, looking every 20 ms.
bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  for (const auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The song the set shows as selected: the title of its line marked as the current one.
std::string selected_song(Driver& driver) {
  return page_text(driver, R"(
      const line = document.querySelector("[data-entry] button[aria-current=true] [data-testid=line-title]");
      return line ? line.textContent : "";)");
}

// The rows of the learned switches as the page draws them, each as its visible lines joined by " | ",
// the rows joined by " / "; "none" when the page has no such list.
std::string learned_rows(Driver& driver) {
  return page_text(driver, R"(
      const list = document.querySelector("[role=dialog] ul[aria-label='Learned switches']");
      if (!list) return "none";
      return [...list.children]
          .map((row) => row.innerText.split("\n").map((t) => t.trim()).filter(Boolean).join(" | "))
          .join(" / ");)");
}

// Whether the switch "Panic needs two presses" announces itself on ("true") or off ("false").
std::string two_presses(Driver& driver) {
  return page_text(driver, R"(
      const toggle = document.querySelector("[role=dialog] [role=switch][aria-label='Panic needs two presses']");
      return toggle ? toggle.getAttribute("aria-checked") : "none";)");
}

// Whether the learn list is drawn (the learn line is idle).
bool learn_list_shown(Driver& driver) {
  return driver
             .page(
                 R"(return document.querySelector("[role=dialog] select[aria-label='Command to learn']") !== null;)")
             .value_or("") == "true";
}

// How light (0 black .. 1 white) the window draws the learn list's face: the pixel just inside its
// left edge, halfway down, where no text is. The window's picture can lag the page on a busy machine
// (one was seen seconds behind), so only a picture that shows the switch "Panic needs two presses"
// turned on (its track in the green of the playing colour) is read; below 0 when none came within
// 10 s.
double learn_list_lightness(Driver& driver) {
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    const auto png = driver.screenshot_png();
    if (png.empty()) return -1;
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    const std::string picture = encoded;
    g_free(encoded);
    const auto answer = driver.page("const picture = " + json_string(picture) + ";" + R"(
        const list = document.querySelector("[role=dialog] select[aria-label='Command to learn']");
        const track = document.querySelector(
            "[role=dialog] [role=switch][aria-label='Panic needs two presses'] > span[aria-hidden]");
        if (!list || !track) return -1;
        const image = new Image();
        image.src = "data:image/png;base64," + picture;
        await image.decode();
        const canvas = document.createElement("canvas");
        canvas.width = image.width;
        canvas.height = image.height;
        const context = canvas.getContext("2d");
        context.drawImage(image, 0, 0);
        const scale = image.width / window.innerWidth;
        const at = (e, dx) => {
          const box = e.getBoundingClientRect();
          return context.getImageData(Math.floor((box.left + dx) * scale), Math.floor((box.top + box.height / 2) * scale), 1, 1).data;
        };
        const [tr, tg, tb] = at(track, 6);
        if (!(tg > 120 && tg > tr + 40 && tg > tb + 40)) return -2;
        const [r, g, b] = at(list, 4);
        return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;)");
    if (!answer) return -1;
    const auto v = kiv_shared::json::parse(*answer);
    if (!v || !v->is_number() || v->as_double() == -1) return -1;
    if (v->as_double() >= 0) return v->as_double();
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

// The settings dialog, to look for its controls in.
constexpr const char* kSettings = R"(document.querySelector("[role=dialog][aria-label='Settings']"))";

// The row of the learned switches whose command reads `label`, to look for its controls in.
std::string learned_row(const std::string& label) {
  return "[...document.querySelectorAll(\"[role=dialog] ul[aria-label='Learned switches'] > "
         "li\")].find((row) => "
         "row.innerText.split(\"\\n\")[0].trim() === " +
         json_string(label) + ")";
}

}  // namespace

TEST(ControllersOnDisplay, ALearnedFootswitchDrivesTheSetAPanicSilencesTheSynthAndTheBindingsStay) {
  Home home;
  // The controller lines are debug lines: the repeat, the armed Panic and the unbound press are read
  // from the log, since the page shows none of them.
  home.set_env("SPDLOG_LEVEL", "info,kiv_desktop=debug,kiv_controllers=debug");
  {
    Process first({TESKA_PROGRAM}, home.env());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(close_like_the_desktop(first.pid()));
    ASSERT_EQ(first.wait_exit(20s), 0);
  }
  add_songs(home);

  auto footswitch = std::make_unique<Footswitch>("teska-footswitch", "out");
  Synth synth("teska-synth", "in");
  const std::string connected = "controller connected port=\"teska-footswitch:out\"";

  Driver driver(home);
  ASSERT_TRUE(driver.start_program().has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_TRUE(log_holds(home, connected, 1)) << "the hub opened the footswitch";
  ASSERT_TRUE(holds_within([&] { return selected_song(driver) == "one"; })) << selected_song(driver);

  // Settings, the Controllers page: nothing learned yet.
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Settings"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Controllers", kSettings));
  ASSERT_TRUE(driver.page_shows("0 bound"));
  ASSERT_TRUE(driver.page_shows("No switches learned yet."));
  EXPECT_EQ(two_presses(driver), "false");

  // Learn a switch for Next song: pick the command, press the switch, OK. The pedal's release
  // (value 0) is no press and is not learned.
  const Bytes pedal{0xB0, 64, 127}, pedal_up{0xB0, 64, 0}, panic_pad{0x99, 36, 100};
  ASSERT_NO_FATAL_FAILURE(choose_entry(driver, "Command to learn", "Next song"));
  ASSERT_TRUE(driver.page_shows("Listening for a switch to run Next song…"));
  ASSERT_TRUE(press_until(*footswitch, {pedal, pedal_up}, [&] {
    return page_has(driver, "Bound CC 64 on channel 1 to Next song.");
  })) << page_text(driver, "return document.body.innerText;");
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "OK", kSettings));
  ASSERT_TRUE(holds_within([&] { return learn_list_shown(driver); })) << "OK brings the learn list back";
  EXPECT_TRUE(driver.page_shows("1 bound"));
  EXPECT_EQ(learned_rows(driver), "Next song | CC 64 on channel 1 | Unlearn");
  EXPECT_EQ(selected_song(driver), "one") << "a learned press runs nothing";

  // Back to the set: a press selects the next song; its bounce, well inside 250 ms, is ignored.
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Close settings"));
  ASSERT_TRUE(press_until(*footswitch, {pedal, pedal}, [&] { return selected_song(driver) == "two"; }));
  EXPECT_TRUE(log_holds(home, "ignored as a repeat of the press that just fired", 1));
  EXPECT_EQ(selected_song(driver), "two");

  // Panic on a second switch, with two presses needed, set on the same page (the dialog opens
  // where it was left).
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Settings"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Panic needs two presses", kSettings));
  ASSERT_TRUE(holds_within([&] { return two_presses(driver) == "true"; })) << two_presses(driver);
  ASSERT_NO_FATAL_FAILURE(choose_entry(driver, "Command to learn", "Panic"));
  ASSERT_TRUE(driver.page_shows("Listening for a switch to run Panic…"));
  ASSERT_TRUE(press_until(*footswitch, {panic_pad},
                          [&] { return page_has(driver, "Bound Note 36 on channel 10 to Panic."); }));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "OK", kSettings));
  ASSERT_TRUE(holds_within([&] { return learn_list_shown(driver); }));
  EXPECT_TRUE(driver.page_shows("2 bound"));
  EXPECT_EQ(learned_rows(driver),
            "Panic | Note 36 on channel 10 | Unlearn / Next song | CC 64 on channel 1 | Unlearn");
  EXPECT_EQ(two_presses(driver), "true");
  // The learn list is drawn in the dark appearance like the page around it, so its light text reads.
  const double face = learn_list_lightness(driver);
  EXPECT_GE(face, 0.0) << "no picture of the page with the switch turned on";
  EXPECT_LT(face, 0.35) << "the learn list is drawn light under light text";
  EXPECT_TRUE(driver.screenshot(artifacts() / "controllers-page-with-learned-switches.png"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Close settings"));

  // The first press arms Panic, the second fires it.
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
  ASSERT_TRUE(press_until(*footswitch, {pedal}, [&] { return selected_song(driver) == "three"; }));
  driver.end_session();

  // After a restart both bindings are in controllers.json and on the page, with two presses for Panic.
  const auto saved = read_file(home.library() / "controllers.json");
  EXPECT_NE(saved.find("\"type\": \"NextSong\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"type\": \"Panic\""), std::string::npos) << saved;
  ASSERT_TRUE(driver.start_program().has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Settings"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Controllers", kSettings));
  ASSERT_TRUE(driver.page_shows("2 bound"));
  EXPECT_EQ(learned_rows(driver),
            "Panic | Note 36 on channel 10 | Unlearn / Next song | CC 64 on channel 1 | Unlearn");
  EXPECT_EQ(two_presses(driver), "true");

  // Unlearn takes the Panic switch away, from the page and from the file; its press runs nothing.
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Unlearn", learned_row("Panic")));
  ASSERT_TRUE(driver.page_shows("1 bound"));
  EXPECT_EQ(learned_rows(driver), "Next song | CC 64 on channel 1 | Unlearn");
  EXPECT_TRUE(holds_within([&] {
    return read_file(home.library() / "controllers.json").find("\"type\": \"Panic\"") == std::string::npos;
  })) << read_file(home.library() / "controllers.json");
  EXPECT_NE(read_file(home.library() / "controllers.json").find("\"type\": \"NextSong\""), std::string::npos);
  ASSERT_TRUE(press_until(*footswitch, {panic_pad}, [&] {
    return log_holds(home, "no command bound trigger=\"Note 36 on channel 10\"", 1, 0ms).has_value();
  })) << read_file(home.newest_log().value_or(fs::path()));
  driver.end_session();
  // Nothing but the one panic reset ever reached the synth.
  EXPECT_EQ(synth.received(), panic_reset());
}
