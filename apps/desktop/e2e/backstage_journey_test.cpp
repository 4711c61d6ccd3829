// A musician preparing a show in Backstage, on the real program: a setlist made on the page, two
// audio files dragged onto the window from the desktop, the two lines put in the other order by
// dragging one by its handle, the first song renamed in its details, two section markers set and
// the song played from its second section, heard on the PA sink. Afterwards the library folder
// holds exactly that: the setlist and its order, the songs with their new name, rates, lengths and
// markers, and the audio bytes as they were dropped.
//
// The page is driven through WebDriver (clicks and typed keys); the file drop and the line's drag
// go through the X server's pointer, as a person's hand would.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/shell/tests/support/drag.hpp"
#include "project/store.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
using namespace kiv_desktop::shell::testing;
namespace fs = std::filesystem;

namespace {


Json answer(Driver& driver, const std::string& command, const std::string& args = "{}") {
  auto text = driver.invoke(command, args);
  EXPECT_TRUE(text.has_value()) << command << ": " << text.error();
  return Json::parse(text.value_or("null"));
}

// The setlist of the library view with that name, if there is one.
std::optional<Json> setlist_named(Driver& driver, const std::string& name) {
  const auto setlists = answer(driver, "library_snapshot")["setlists"];
  for (int i = 0; i < setlists.length(); ++i)
    if (setlists[i]["name"].str() == name) return setlists[i];
  return std::nullopt;
}

// The titles of that setlist's lines, in order.
std::vector<std::string> titles(Driver& driver, const std::string& setlist) {
  std::vector<std::string> out;
  const auto found = setlist_named(driver, setlist);
  if (!found) return out;
  const auto entries = (*found)["entries"];
  for (int i = 0; i < entries.length(); ++i) out.push_back(entries[i]["title"].str());
  return out;
}

// Whether the page's script answers true, within the bound.
bool page_holds(Driver& driver, const std::string& condition, std::chrono::milliseconds bound = 20s) {
  return pump_until([&] { return driver.page("return " + condition + ";").value_or("") == "true"; }, bound);
}

std::string css_string(const std::string& text) {
  return json_string(text);  // CSS takes the same quoting for the texts used here
}

// The middle of the element that `css` finds, on the X screen: the page's box over the window's
// place (the web view fills the window).
bool middle_on_screen(Driver& driver, pid_t program, const std::string& css, int* x, int* y, double* bottom) {
  int wx = 0, wy = 0, ww = 0, wh = 0;
  bool mapped = false;
  if (!window_frame_in_role(program, "main", &wx, &wy, &ww, &wh, &mapped) || !mapped) return false;
  auto box = driver.page(
      "const r = document.querySelector(" + json_string(css) +
      ").getBoundingClientRect(); return [r.x, r.y, r.width, r.height, innerWidth, innerHeight];");
  if (!box) return false;
  const auto b = Json::parse(*box);
  EXPECT_EQ(b[4].num(), ww) << "the web view is not as wide as the window";
  EXPECT_EQ(b[5].num(), wh) << "the web view is not as high as the window";
  *x = wx + static_cast<int>(b[0].num() + b[2].num() / 2);
  *y = wy + static_cast<int>(b[1].num() + b[3].num() / 2);
  if (bottom) *bottom = wy + b[1].num() + b[3].num();
  return true;
}

// A WAV of `seconds` of one tone, then as long of another: the second part is heard only when the
// song plays from there.
void two_tones(const fs::path& file, int rate, int seconds, int first_hz, int second_hz) {
  const auto a = file.string() + ".a.wav", b = file.string() + ".b.wav";
  const auto tone = [&](const std::string& out, int hz) {
    return "sox -R -n -r " + std::to_string(rate) + " -c 2 -b 16 '" + out + "' synth " +
           std::to_string(seconds) + " sine " + std::to_string(hz) + " gain -6";
  };
  ASSERT_TRUE(teska_testing::run_command(tone(a, first_hz) + " && " + tone(b, second_hz) + " && sox -R '" + a +
                                         "' '" + b + "' '" + file.string() + "' && rm '" + a + "' '" + b +
                                         "'"));
}

}  // namespace

TEST(BackstageJourneyOnDisplay, ASetMadeDroppedIntoReorderedRenamedMarkedAndPlayedIsWhatTheLibraryHolds) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Home home;
  const fs::path music = home.path() / "music";
  fs::create_directories(music);
  const auto light = music / "01 - First Light.wav", wind = music / "02_Second_Wind.wav";
  ASSERT_NO_FATAL_FAILURE(two_tones(light, 44100, 10, 330, 550));
  ASSERT_NO_FATAL_FAILURE(two_tones(wind, 48000, 20, 440, 880));

  Driver driver(home);
  auto pid = driver.start_program();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));

  // A setlist made on the page; the page selects it, so the drop lands in it.
  const std::string set = "Friday Late";
  ASSERT_TRUE(driver.click(R"(section[aria-label="Setlists"] button[aria-expanded])").has_value());
  auto typed = driver.type_into(R"(input[aria-label="New setlist name"])", set + kEnter);
  ASSERT_TRUE(typed.has_value()) << typed.error();
  ASSERT_TRUE(pump_until([&] { return setlist_named(driver, set).has_value(); }))
      << "no setlist was made; the field holds "
      << driver.page("return document.querySelector('input[aria-label=\"New setlist name\"]')?.value;")
             .value_or("?");
  const std::string set_id = (*setlist_named(driver, set))["id"].str();
  ASSERT_TRUE(pump_until([&] { return answer(driver, "engine_snapshot")["setlist"].str() == set_id; }))
      << "the new setlist is not the shown one";

  // Two files dropped on the window from the desktop become its two lines, in the order dropped.
  ASSERT_NO_FATAL_FAILURE(drop_on_program({light, wind}));
  ASSERT_TRUE(home.wait_for_log("audio imported"));
  ASSERT_EQ(titles(driver, set), (std::vector<std::string>{"First Light", "Second Wind"}));
  ASSERT_TRUE(page_holds(driver, "document.querySelectorAll('[data-entry]').length === 2"));

  // The first line dragged by its handle below the second.
  {
    int from_x = 0, from_y = 0, to_x = 0, to_y = 0;
    double row_bottom = 0;
    ASSERT_TRUE(middle_on_screen(driver, *pid, R"(button[aria-label="Reorder First Light"])", &from_x,
                                 &from_y, nullptr));
    const std::string second_row =
        "[data-entry=" + css_string((*setlist_named(driver, set))["entries"][1]["id"].str()) + "]";
    ASSERT_TRUE(middle_on_screen(driver, *pid, second_row, &to_x, &to_y, &row_bottom));
    Pointer pointer;
    pointer.move(from_x, from_y);
    ASSERT_TRUE(page_holds(
        driver, "document.querySelector('[aria-label=\"Reorder First Light\"]').matches(':hover')"));
    pointer.button(true);
    ASSERT_TRUE(page_holds(driver, "document.querySelector('[data-entry].opacity-40') !== null"))
        << "pressing the handle did not pick the line up";
    const int below = static_cast<int>(row_bottom) - 4;
    for (int step = 1; step <= 8; ++step) pointer.move(from_x, from_y + (below - from_y) * step / 8);
    ASSERT_TRUE(page_holds(driver,
                           "[...document.querySelectorAll('[data-entry]')[1].querySelectorAll('span')]"
                           ".some((s) => s.classList.contains('-bottom-px'))"))
        << "the gap below the last line never showed";
    pointer.button(false);
  }
  ASSERT_TRUE(pump_until([&] {
    return titles(driver, set) == std::vector<std::string>{"Second Wind", "First Light"};
  })) << "the core never took the new order";
  ASSERT_TRUE(
      page_holds(driver,
                 "[...document.querySelectorAll('[data-testid=line-title]')].map((t) => t.textContent)"
                 ".join('|') === 'Second Wind|First Light'"));

  // The first song's details: its name changed, kept when the field is left.
  const auto first = (*setlist_named(driver, set))["entries"][0];
  const std::string song = first["song"].str(), line = first["id"].str();
  ASSERT_TRUE(driver.click(R"(button[aria-label="Details for Second Wind"])").has_value());
  typed = driver.type_into(R"(input[aria-label="Song name"])", std::string("Second Wind (live)") + kTab);
  ASSERT_TRUE(typed.has_value()) << typed.error();
  ASSERT_TRUE(pump_until([&] { return titles(driver, set).front() == "Second Wind (live)"; }))
      << "the new name never reached the core; the field holds "
      << driver.page("return document.querySelector('input[aria-label=\"Song name\"]')?.value;")
             .value_or("?");

  // Loaded, then two markers: the intro at the start, the chorus where the second tone begins.
  ASSERT_TRUE(
      driver.click("[data-entry=" + css_string(line) + "] button[title^=\"Click to load\"]").has_value());
  ASSERT_TRUE(pump_until([&] { return answer(driver, "engine_snapshot")["song"].str() == song; }));
  const std::string strip = R"x([aria-label="Sections of Second Wind (live)"])x";
  ASSERT_TRUE(page_holds(driver, "document.querySelector(" + json_string(strip) + ") !== null"));
  ASSERT_TRUE(driver.click(R"(button[aria-label="Add section marker"])").has_value());
  ASSERT_TRUE(
      page_holds(driver, "document.querySelector('form[aria-label=\"New section marker\"]') !== null"));
  typed = driver.type_into(R"(input[aria-label="Marker name"])", std::string("Intro") + kEnter);
  ASSERT_TRUE(typed.has_value()) << typed.error();
  ASSERT_TRUE(
      page_holds(driver, "document.querySelector('[aria-label=\"Take it from Intro, at 0:00\"]') !== null"));

  ASSERT_TRUE(driver.click(R"(button[aria-label="Add section marker"])").has_value());
  ASSERT_TRUE(
      page_holds(driver, "document.querySelector('form[aria-label=\"New section marker\"]') !== null"));
  ASSERT_TRUE(driver.click(R"(select[aria-label="Marker part"] option[value="chorus"])").has_value());
  ASSERT_TRUE(driver.type_into(R"(input[aria-label="Marker time"])", "0:20").has_value());
  ASSERT_TRUE(
      driver.type_into(R"(input[aria-label="Marker name"])", std::string("Chorus") + kEnter).has_value());
  const std::string chorus = strip + R"( button[aria-label="Take it from Chorus, at 0:20"])";
  ASSERT_TRUE(page_holds(driver, "document.querySelector(" + json_string(chorus) + ") !== null"))
      << "the second marker never reached the strip";
  EXPECT_TRUE(driver.screenshot(artifacts() / "backstage-journey-sections.png"));

  // Played from the second section: the play head there, and its tone on the PA sink.
  ASSERT_TRUE(driver.click(chorus).has_value());
  const std::uint64_t rate = 48000;
  ASSERT_TRUE(pump_until([&] {
    const auto s = answer(driver, "engine_snapshot");
    return s["context"].str() == "playing" && s["position"].num() >= 20.0 * rate;
  })) << "the song did not play from its second section";
  EXPECT_TRUE(page_holds(
      driver,
      "document.querySelector('[aria-label=\"Playing now\"]')?.textContent.includes('Chorus') === true"));
  const fs::path recording = home.path() / "pa.raw";
  ASSERT_TRUE(
      teska_testing::run_command("timeout 3 parec --device=pa.monitor --format=s16le --rate=48000 "
                                 "--channels=2 --raw > '" +
                                 recording.string() + "'; true"));
  const auto heard = listen(recording);
  RecordProperty("pa_sink_hz", std::to_string(heard.hz));
  EXPECT_GT(heard.rms, 0.1) << "the PA sink stayed silent";
  EXPECT_NEAR(heard.hz, 880.0, 20.0) << "not the second section's tone";
  EXPECT_TRUE(driver.screenshot(artifacts() / "backstage-journey-playing.png"));
  ASSERT_TRUE(driver.invoke("engine_dispatch", R"({"command": {"type": "Stop"}})").has_value());

  // Closed as the desktop closes it; then the library folder is read as it lies on disk.
  ASSERT_TRUE(close_like_the_desktop(*pid));
  ASSERT_TRUE(pump_until([&] { return process_gone(*pid); }, std::chrono::seconds(20)));
  driver.end_session();

  const kiv_project::ProjectPaths paths(home.library());
  auto stored = kiv_project::FolderProjectStore(paths).load_show();
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_TRUE(stored->problems.empty());
  std::vector<std::string> names;
  const kiv_core::Setlist* friday = nullptr;
  for (const auto& [id, s] : stored->setlists) {
    names.push_back(s.name);
    if (s.name == set) friday = &s;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Friday Late", "Set 1"}));
  ASSERT_NE(friday, nullptr);
  EXPECT_EQ(friday->id.to_string(), set_id);
  ASSERT_EQ(friday->entries.size(), 2u);
  ASSERT_EQ(stored->songs.size(), 2u);

  const auto* live = stored->find_song(friday->entries[0].song);
  const auto* opener = stored->find_song(friday->entries[1].song);
  ASSERT_TRUE(live && opener);
  EXPECT_EQ(live->song.id.to_string(), song);
  EXPECT_EQ(live->song.name, "Second Wind (live)");
  EXPECT_EQ(opener->song.name, "First Light");
  EXPECT_EQ(live->folder.as_str(), "second-wind");
  EXPECT_EQ(opener->folder.as_str(), "first-light");
  EXPECT_EQ(live->song.sample_rate, 48000u);
  EXPECT_EQ(live->song.duration, kiv_shared::Frames{40 * 48000});
  EXPECT_EQ(opener->song.sample_rate, 44100u);
  EXPECT_EQ(opener->song.duration, kiv_shared::Frames{20 * 44100});
  ASSERT_EQ(live->song.markers.entries.size(), 2u);
  EXPECT_EQ(live->song.markers.entries[0].position, kiv_shared::Frames{0});
  EXPECT_EQ(live->song.markers.entries[0].kind, kiv_core::MarkerKind::Intro);
  EXPECT_EQ(live->song.markers.entries[0].label, "Intro");
  EXPECT_EQ(live->song.markers.entries[1].position, kiv_shared::Frames{20 * rate});
  EXPECT_EQ(live->song.markers.entries[1].kind, kiv_core::MarkerKind::Chorus);
  EXPECT_EQ(live->song.markers.entries[1].label, "Chorus");
  EXPECT_TRUE(opener->song.markers.entries.empty());
  EXPECT_EQ(read_file(home.library() / "songs" / "second-wind" / "assets" / "02_Second_Wind.wav"),
            read_file(wind));
  EXPECT_EQ(read_file(home.library() / "songs" / "first-light" / "assets" / "01 - First Light.wav"),
            read_file(light));
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(home.library() / "songs"))
    folders.push_back(e.path().filename());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"first-light", "second-wind"}))
      << "only the two songs' folders";
}
