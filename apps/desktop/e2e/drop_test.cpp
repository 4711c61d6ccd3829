// Files dragged from the desktop onto the program's window, as a file manager drags them: a real
// drag source in a window of its own, the pointer driven through the X server's test extension.
// The dropped audio files become songs on the shown setlist, named from their files; the first
// plays on the PA sink; the library still holds them after a restart; a text file dropped is
// refused in words the page shows, and a folder, a FIFO or a file that does not play dropped beside
// a song is named in the skip report and never copied. The page never navigates to a dropped file.
// An MP3 damaged in the middle, dropped, is told in the library's problems on the page and on its
// line once it has been read through.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/shell/tests/support/drag.hpp"
#include "audio/decode.hpp"
#include "project/store.hpp"
#include "shared/json.hpp"
#include "shared/measures.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
using namespace kiv_desktop::shell::testing;
namespace fs = std::filesystem;
namespace json = kiv_shared::json;

namespace {

// The lines of the setlist the transport shows, as the library view gives them: {song, title}.
std::vector<std::pair<std::string, std::string>> shown_lines(Driver& driver) {
  const auto engine = parse(driver.invoke("engine_snapshot").value_or("{}"));
  const auto view = parse(driver.invoke("library_snapshot").value_or("{}"));
  std::vector<std::pair<std::string, std::string>> lines;
  const auto* setlists = view.find("setlists");
  if (!setlists || setlists->kind() != json::Kind::Array) return lines;
  for (const auto& s : setlists->as_array()) {
    if (str(s, "id") != str(engine, "setlist")) continue;
    for (const auto& e : s.find("entries")->as_array()) lines.emplace_back(str(e, "song"), str(e, "title"));
  }
  return lines;
}

}  // namespace

TEST(ProgramDropOnDisplay, DroppedAudioBecomesSongsThatPlayAndStayAndATextFileIsRefused) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Home home;
  const fs::path music = home.path() / "music";
  fs::create_directories(music);
  const auto opener = music / "01 - Opening_Song.wav", second = music / "02. Second   Song.flac",
             third = music / "03 Third.mp3", notes = music / "notes.txt";
  ASSERT_TRUE(teska_testing::run_command("sox -R -n -r 48000 -c 2 -b 16 '" + opener.string() +
                                         "' synth 30 sine 440 gain -6"));
  ASSERT_TRUE(teska_testing::run_command("sox -R -n -r 44100 -c 2 '" + second.string() + "' synth 5 sine 660"));
  ASSERT_TRUE(teska_testing::run_command("sox -R -n -r 44100 -c 2 -t wav - synth 5 sine 880 | lame --quiet - '" +
                                         third.string() + "'"));
  std::ofstream(notes) << "the set list, typed out\n";

  Driver driver(home);
  auto pid = driver.start_program();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));

  ASSERT_NO_FATAL_FAILURE(drop_on_program({opener, second, third}));
  auto log = home.wait_for_log("audio imported");
  ASSERT_TRUE(log) << "the drop never became an import";
  EXPECT_NE(log->find("INFO kiv_desktop::drops: files dropped on the window files=3"), std::string::npos);
  EXPECT_NE(log->find("INFO kiv_desktop::library: audio imported added=3 skipped=0"), std::string::npos);
  const auto lines = shown_lines(driver);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, "Opening Song");
  EXPECT_EQ(lines[1].second, "Second Song");
  EXPECT_EQ(lines[2].second, "Third");
  EXPECT_EQ(driver.url(), "app://localhost/index.html") << "the page never opens a dropped file";

  // The first plays on the PA sink.
  auto selected = driver.invoke(
      "engine_dispatch", R"({"command": {"type": "SelectSong", "songId": ")" + lines[0].first + "\"}}");
  ASSERT_EQ(selected.value_or(selected.error()), R"({"accepted":true})");
  auto played = driver.invoke("engine_dispatch", R"({"command": {"type": "Play"}})");
  ASSERT_EQ(played.value_or(played.error()), R"({"accepted":true})");
  const fs::path recording = home.path() / "pa.raw";
  ASSERT_TRUE(
      teska_testing::run_command("timeout 4 parec --device=pa.monitor --format=s16le --rate=48000 "
                                 "--channels=2 --raw > '" +
                                 recording.string() + "'; true"));
  const auto heard = listen(recording);
  RecordProperty("pa_sink_rms", std::to_string(heard.rms));
  EXPECT_GT(heard.rms, 0.1) << "the PA sink stayed silent";
  EXPECT_NEAR(heard.hz, 440.0, 20.0);
  ASSERT_TRUE(driver.invoke("engine_dispatch", R"({"command": {"type": "Stop"}})").has_value());

  // A text file alone is refused, in words the page shows.
  ASSERT_NO_FATAL_FAILURE(drop_on_program({notes}));
  EXPECT_TRUE(home.wait_for_log("a drop was refused"));
  EXPECT_TRUE(driver.page_shows("nothing there is audio this build can play (notes.txt)"));
  EXPECT_TRUE(driver.screenshot(artifacts() / "drop-refused.png"));
  EXPECT_EQ(shown_lines(driver).size(), 3u);

  // A folder, a FIFO and five gigabytes of nothing named as a song, dropped with a song: each is
  // named in the answer, none is opened for long or copied, and the song comes in.
  const auto album = music / "Album", pipe = music / "pipe", huge = music / "Huge Song.wav",
             fourth = music / "04 Fourth.wav";
  fs::create_directories(album);
  ASSERT_TRUE(teska_testing::run_command("sox -R -n -r 48000 -c 2 -b 16 '" + (album / "01 Intro.wav").string() +
                                         "' synth 1 sine 330"));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  { std::ofstream(huge) << ""; }
  fs::resize_file(huge, 5'000'000'000ull);
  ASSERT_TRUE(teska_testing::run_command("sox -R -n -r 48000 -c 2 -b 16 '" + fourth.string() + "' synth 2 sine 550"));
  ASSERT_NO_FATAL_FAILURE(drop_on_program({album, pipe, huge, fourth}));
  EXPECT_TRUE(driver.page_shows("skipped Album, pipe, Huge Song.wav"));
  EXPECT_EQ(shown_lines(driver).size(), 4u);
  EXPECT_FALSE(fs::exists(home.library() / "songs" / "huge-song")) << "nothing of what does not play is copied";
  EXPECT_FALSE(fs::exists(home.library() / "songs" / "album"));
  EXPECT_TRUE(driver.screenshot(artifacts() / "drop-skipped.png"));

  // After a restart the library still holds the three songs, their files beside them.
  ASSERT_TRUE(close_like_the_desktop(*pid));
  ASSERT_TRUE(pump_until([&] { return process_gone(*pid); }, std::chrono::seconds(20)));
  driver.end_session();
  auto again = driver.start_program();
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const auto again_lines = shown_lines(driver);
  ASSERT_EQ(again_lines.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(again_lines[i], lines[i]);
  EXPECT_EQ(again_lines[3].second, "Fourth");
  for (const auto& [folder, file] :
       {std::pair{"opening-song", "01 - Opening_Song.wav"},
        std::pair{"second-song", "02. Second   Song.flac"}, std::pair{"third", "03 Third.mp3"}}) {
    EXPECT_EQ(read_file(home.library() / "songs" / folder / "assets" / file), read_file(music / file))
        << folder;
  }
  driver.end_session();
}

// Every 7th byte of 4 KB in the middle of a 12-second MP3 inverted, as a bad copy does: dropped on
// the window, the song comes in at its whole length at once; the file is read through after the
// drop, and where silence plays is told where the musician looks for problems: the library's
// problems on the page, at the file, and the song's line, in the words the song gives it.
TEST(ProgramDropOnDisplay, ADamagedMp3DroppedIsToldInTheLibrarysProblemsAndOnItsLine) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Home home;
  const fs::path music = home.path() / "music", damaged = music / "Damaged.mp3";
  fs::create_directories(music);
  ASSERT_TRUE(
      teska_testing::run_command("sox -R -n -r 44100 -c 2 -t wav - synth 12 sine 440 gain -6 | "
                                 "lame --quiet -b 160 - '" +
                                 damaged.string() + "'"));
  std::string bytes = read_file(damaged);
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4096; i += 7)
    bytes[i] = static_cast<char>(~bytes[i]);
  std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
  const auto check = kiv_audio::check_audio_file(damaged);
  ASSERT_TRUE(check.has_value());
  ASSERT_EQ(check->damaged.size(), 1u);
  auto clock = [&](std::uint64_t f) {
    return kiv_shared::clock_text(kiv_shared::Frames{f}, check->sample_rate);
  };
  const std::string told = "The backing of Damaged (Damaged.mp3) is damaged from " +
                           clock(check->damaged[0].from) + " to " + clock(check->damaged[0].to) +
                           "; TESKA plays silence there";

  Page page(home);
  ASSERT_TRUE(page.start_program().has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_NO_FATAL_FAILURE(drop_on_program({damaged}));
  ASSERT_TRUE(home.wait_for_log("audio imported"));
  const auto lines = shown_lines(page);
  ASSERT_EQ(lines.size(), 1u) << "the damaged song comes in";
  EXPECT_EQ(lines[0].second, "Damaged");

  // In the library's problems on the page, at the file: "{where} — {what}".
  const auto view = parse(page.invoke("library_snapshot").value_or("{}"));
  const std::string folder = str(view.find("songs")->as_array().at(0), "folder");
  const std::string listed = folder + "/assets/Damaged.mp3 — " + told;
  EXPECT_EQ(page.waits_for("library-problems", "1 problem" + listed), "1 problem" + listed)
      << "where the musician looks for problems";
  EXPECT_TRUE(page.page_shows(told)) << "and on the song's line";
  EXPECT_TRUE(page.screenshot(artifacts() / "drop-damaged.png"));
  const auto log = home.wait_for_log("a track's file plays with a problem");
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find(told), std::string::npos) << "and the log says it";
  EXPECT_FALSE(home.wait_for_log("a drop was refused", 1s).has_value())
      << "a drop that came in is not refused";
  page.end_session();
}
