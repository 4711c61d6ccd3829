// The real program bringing files into its library and sets out of it, as the musician meets it:
// the import of many audio files through the dialog beside `cp` and `sync` of the same files.
//
// The figure by hand (100 files of 10 MB, about 1 GB):
//   TESKA_IMPORT_FIGURE_FILES=100 TESKA_IMPORT_FIGURE_MB=10 kiv_desktop_e2e_tests
//     --gtest_filter='LibraryFilesOnDisplay.ImportOfManyAudioFilesBesideCpThenSync'
// The CI's short form imports 10 files of 1 MB. Nothing here asserts a time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "apps/desktop/e2e/program_support.hpp"
#include "shared/json.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
namespace json = kiv_shared::json;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  const long v = text ? std::atol(text) : 0;
  return v > 0 ? static_cast<std::size_t>(v) : fallback;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A stereo 16-bit WAV of about `megabytes` MB: two tones and some noise, as hard to pack as music.
void write_wav(const fs::path& file, std::size_t megabytes, std::uint32_t seed) {
  const auto frames = static_cast<std::uint32_t>(megabytes * 1'000'000 / 4);
  std::string s = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  u32(36 + frames * 4);
  s += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(2);
  u32(44100);
  u32(44100 * 4);
  u16(4);
  u16(16);
  s += "data";
  u32(frames * 4);
  s.reserve(s.size() + frames * 4);
  std::uint32_t noise = seed * 2654435761u + 1;
  for (std::uint32_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = i / 44100.0;
    const double v = 8000 * std::sin(2 * M_PI * (220 + seed) * t) + 4000 * std::sin(2 * M_PI * 331 * t) +
                     static_cast<double>(static_cast<std::int32_t>(noise >> 16) - 32768) / 16;
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    u16(sample);
    u16(sample);
  }
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << s;
}

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string str(const json::Value& v, const char* key) {
  const auto* found = v.find(key);
  return found && found->kind() == json::Kind::String ? found->as_string() : std::string();
}

// The dialogs' answers, one per dialog, in the order the program will ask.
void script_dialogs(const fs::path& script, const json::Value& answers) {
  json::Writer w;
  w.value(answers);
  std::ofstream(script) << w.take();
}

json::Value paths_answer(const std::vector<fs::path>& files) {
  json::Array chosen;
  for (const auto& f : files) chosen.push_back(json::Value::string(f.string()));
  return json::Value::array(std::move(chosen));
}

}  // namespace

TEST(LibraryFilesOnDisplay, ImportOfManyAudioFilesBesideCpThenSync) {
  const std::size_t count = env_count("TESKA_IMPORT_FIGURE_FILES", 10);
  const std::size_t megabytes = env_count("TESKA_IMPORT_FIGURE_MB", 1);
  Home home;
  const fs::path music = home.path() / "music";
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(music / ("Track " + std::to_string(i + 1) + ".wav"));
    write_wav(files.back(), megabytes, static_cast<std::uint32_t>(i));
  }
  const fs::path script = home.path() / "dialogs.json";
  home.set_env("TESKA_TEST_DIALOGS", script.string());

  Driver driver(home);
  ASSERT_TRUE(driver.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const auto engine = parse(driver.invoke("engine_snapshot").value_or("{}"));
  const std::string setlist = str(engine, "setlist");
  ASSERT_FALSE(setlist.empty()) << "a new library shows its first setlist";

  // Taken in turns with the control, the same files each time, so that both meet the same load
  // on a shared machine: `cp` into one folder of the same disk and `sync` of the copies, then the
  // import through the dialog (into the same setlist: the second import's songs get folders of
  // their own). The best of each is kept.
  const fs::path copies = home.path() / "copies";
  std::string command = "cp";
  for (const auto& f : files) command += " " + quoted(f);
  command += " " + quoted(copies) + " && sync " + quoted(copies) + "/*";
  double import_ms = 1e18, cp_ms = 1e18;
  for (int run = 0; run < 2; ++run) {
    fs::remove_all(copies);
    fs::create_directories(copies);
    ASSERT_TRUE(teska_testing::run_command("sync"));
    auto t = Clock::now();
    ASSERT_TRUE(teska_testing::run_command(command));
    cp_ms = std::min(cp_ms, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    fs::remove_all(copies);

    ASSERT_TRUE(teska_testing::run_command("sync"));
    script_dialogs(script, json::Value::array({paths_answer(files)}));
    t = Clock::now();
    auto imported = driver.invoke("setlist_add_files", R"({"setlist": ")" + setlist + "\"}");
    import_ms = std::min(import_ms, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    ASSERT_TRUE(imported.has_value()) << imported.error();
    const auto answer = parse(*imported);
    ASSERT_NE(answer.find("added"), nullptr) << *imported;
    EXPECT_EQ(answer.find("added")->as_unsigned(), count) << *imported;
  }
  if (std::getenv("TESKA_IMPORT_FIGURE_LOG")) std::cout << read_file(*home.newest_log());
  driver.end_session();

  RecordProperty("import_ms", std::to_string(import_ms));
  RecordProperty("cp_sync_ms", std::to_string(cp_ms));
  const std::string what = std::to_string(count) + " files of " + std::to_string(megabytes) + " MB";
  keep("import of " + what + " through the dialog (ms)", import_ms);
  keep("cp then sync of " + what + " (ms)", cp_ms);
  keep("import over cp then sync, " + what, import_ms / cp_ms);
}
