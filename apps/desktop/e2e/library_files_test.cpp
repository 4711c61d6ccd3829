// The real program bringing files into its library and sets out of it, as the musician meets it:
// the import of many audio files through the dialog beside `cp` and `sync` of the same files, and
// the program killed (SIGKILL) at random points of imports, exports and packing, then started
// again: nothing half-made may stay behind.
//
// By hand, the import figure (100 files of 10 MB, about 1 GB) and the kill loop's 60 rounds:
//   TESKA_IMPORT_FIGURE_FILES=100 TESKA_IMPORT_FIGURE_MB=10 TESKA_KILL_ROUNDS=60 kiv_desktop_e2e_tests
//     --gtest_filter='LibraryFilesOnDisplay.*'
// (TESKA_KILL_SEED repeats a run's kill points.) The CI's short form imports 10 files of 1 MB and
// kills 3 times, once in each kind of work. Nothing here asserts a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <iostream>

#include "apps/desktop/e2e/program_support.hpp"
#include "project/archive.hpp"
#include "project/store.hpp"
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

std::string text_of(const json::Value& v, const char* key) {
  const auto* found = v.find(key);
  return found && found->kind() == json::Kind::String ? found->as_string() : std::string();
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
  const std::string setlist = text_of(engine, "setlist");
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

namespace {

// The folders under songs/ that hold their metadata.json: the finished songs.
std::set<std::string> finished_songs(const fs::path& library) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(library / "songs", ec), end; !ec && it != end; it.increment(ec))
    if (fs::is_regular_file(it->path() / "metadata.json")) out.insert(it->path().filename().string());
  return out;
}

// Everything half-made in and around the library, by name; empty when there is nothing. The
// program `running` on it may be in the middle of a write of its own (the crash-recovery snapshot
// every second): its temporary files, named with its process id, are its own business.
std::vector<std::string> half_made(const fs::path& library, const fs::path& tmpdir, pid_t running = -1) {
  const std::string own = ".tmp-" + std::to_string(running) + "-";
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(library / "songs", ec), end; !ec && it != end; it.increment(ec))
    if (!fs::is_regular_file(it->path() / "metadata.json")) found.push_back("a song folder without its document: " + it->path().string());
  for (fs::recursive_directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (it->path().lexically_relative(library).string().starts_with("logs")) continue;
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos && name.find(own) == std::string::npos)
      found.push_back("a temporary file: " + it->path().string());
  }
  for (fs::directory_iterator it(library / "cache" / "work", ec), end; !ec && it != end; it.increment(ec))
    found.push_back("a work folder: " + it->path().string());
  for (fs::directory_iterator it(tmpdir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(".tmp") || name.find("teskaset") != std::string::npos) found.push_back("in $TMPDIR: " + name);
  }
  return found;
}

// The fields of the opening's line about what an earlier run left: work folders, archives, song
// folders. Zeros when the line is not there.
std::array<std::size_t, 3> removed_at_opening(const std::string& log) {
  std::array<std::size_t, 3> counts{};
  const auto at = log.find("what an earlier run's exports and imports left was removed");
  if (at == std::string::npos) return counts;
  const auto line = log.substr(at, log.find('\n', at) - at);
  const char* keys[] = {"work_folders=", "archives=", "song_folders="};
  for (int k = 0; k < 3; ++k) {
    const auto p = line.find(keys[k]);
    if (p != std::string::npos) counts[k] = std::strtoull(line.c_str() + p + std::strlen(keys[k]), nullptr, 10);
  }
  return counts;
}

}  // namespace

// The program killed at random points of its work on files, again and again: the audio import of
// 20 files of 8 MB, the export of a set (staged, then packed beside the chosen file, over last week's
// archive of the same name) and the import of a set (unpacked, then its songs copied in). After
// every kill the program starts again on the same library, which must open with every song that
// was finished and nothing half-made in the library, in $TMPDIR or in the folder the archive was
// chosen in; last week's archive is never touched (or, when an export finished, replaced whole).
TEST(LibraryFilesOnDisplay, KillsDuringImportExportAndPackLeaveNothingHalfMade) {
  const std::size_t rounds = env_count("TESKA_KILL_ROUNDS", 3);
  // The same kill points every run; other seeds by hand.
  const auto seed = static_cast<std::uint32_t>(env_count("TESKA_KILL_SEED", 20261217));
  RecordProperty("seed", std::to_string(seed));
  std::cout << "kill loop: " << rounds << " rounds, TESKA_KILL_SEED=" << seed << "\n";
  std::mt19937 random(seed);

  Home home;
  const fs::path tmpdir = home.path() / "tmp";
  fs::create_directories(tmpdir);
  home.set_env("TMPDIR", tmpdir.string());
  const fs::path script = home.path() / "dialogs.json";
  home.set_env("TESKA_TEST_DIALOGS", script.string());
  const fs::path music = home.path() / "music", exports = home.path() / "exports", sets = home.path() / "sets";
  // The audio import's 20 takes, large enough that much of its time is the copying; the exported
  // setlist's 10 songs, small enough that an export is over in about a second.
  std::vector<fs::path> files, small;
  for (int i = 0; i < 20; ++i) {
    files.push_back(music / ("Take " + std::to_string(i + 1) + ".wav"));
    write_wav(files.back(), 8, static_cast<std::uint32_t>(i));
  }
  for (int i = 0; i < 10; ++i) {
    small.push_back(music / ("Song " + std::to_string(i + 1) + ".wav"));
    write_wav(small.back(), 2, static_cast<std::uint32_t>(100 + i));
  }
  fs::create_directories(exports);
  const fs::path archive = exports / "Friday.teskaset";

  // The library made once: a setlist of 10 songs to export, another to import into, and last
  // week's archive of the set.
  std::string exported, target;
  {
    Driver driver(home);
    ASSERT_TRUE(driver.start_program());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    exported = text_of(parse(driver.invoke("engine_snapshot").value_or("{}")), "setlist");
    ASSERT_FALSE(exported.empty());
    script_dialogs(script, json::Value::array({paths_answer(small)}));
    ASSERT_TRUE(driver.invoke("setlist_add_files", R"({"setlist": ")" + exported + "\"}").has_value());
    auto made = driver.invoke("setlist_create", R"({"name": "Imports"})");
    ASSERT_TRUE(made.has_value()) << made.error();
    target = parse(*made).as_string();
    script_dialogs(script, json::Value::array({json::Value::string(archive.string())}));
    ASSERT_TRUE(driver.invoke("setlist_export", R"({"setlist": ")" + exported + "\"}").has_value());
    driver.end_session();
  }
  ASSERT_TRUE(fs::exists(archive));
  std::string last_week = read_file(archive);

  // How long each kind of work takes here, so that the kills fall all along it.
  enum Kind { AudioImport, Export, SetImport };
  const char* kind_names[] = {"audio import", "export", "set import"};
  std::array<double, 3> takes_ms{};
  // Per kind of work: rounds killed before they answered, rounds that answered first, and of the
  // killed ones those that left something the next opening had to remove.
  std::array<std::size_t, 3> killed{}, finished{}, left_something{};
  std::array<std::size_t, 3> removed{};
  std::optional<Kind> last_killed;
  int set_number = 0;
  auto start = [&](Driver& driver) -> pid_t {
    auto pid = driver.start_program();
    EXPECT_TRUE(pid.has_value());
    EXPECT_TRUE(home.wait_for_log("the page is up and following the engine"));
    return pid.value_or(-1);
  };
  // What the work needs made ready before it starts (and before the clock does): the dialog's
  // answer, and for a set import a set of songs the library does not have yet.
  auto prepare = [&](Kind kind) {
    switch (kind) {
      case AudioImport:
        script_dialogs(script, json::Value::array({paths_answer(files)}));
        break;
      case Export:
        script_dialogs(script, json::Value::array({json::Value::string(archive.string())}));
        break;
      case SetImport: {
        const fs::path set = sets / ("set-" + std::to_string(++set_number) + ".teskaset");
        fs::create_directories(sets);
        foreign_set(set, home.path() / "scratch", 5, [&](const fs::path& backing, int i) {
          write_wav(backing, 2, static_cast<std::uint32_t>(set_number) * 31 + static_cast<std::uint32_t>(i));
        });
        script_dialogs(script, json::Value::array({json::Value::string(set.string())}));
        break;
      }
    }
  };
  auto work = [&](Driver& driver, Kind kind) {
    switch (kind) {
      case AudioImport:
        return driver.invoke("setlist_add_files", R"({"setlist": ")" + target + "\"}");
      case Export:
        return driver.invoke("setlist_export", R"({"setlist": ")" + exported + "\"}");
      case SetImport:
        return driver.invoke("setlist_import", "{}");
    }
    return std::expected<std::string, std::string>(std::unexpected(std::string("no such work")));
  };
  {
    Driver driver(home);
    start(driver);
    for (Kind kind : {AudioImport, Export, SetImport}) {
      prepare(kind);
      const auto t = Clock::now();
      auto done = work(driver, kind);
      ASSERT_TRUE(done.has_value()) << kind_names[kind] << ": " << done.error();
      takes_ms[kind] = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    }
    last_week = read_file(archive);
    driver.end_session();
  }

  for (std::size_t round = 0; round < rounds; ++round) {
    const auto kind = static_cast<Kind>(round % 3);
    // Anywhere in the work, and now and then just after it.
    const auto delay = std::chrono::duration<double, std::milli>(
        std::uniform_real_distribution<double>(0.0, takes_ms[kind] * 1.1)(random));
    Driver driver(home);
    const pid_t pid = start(driver);
    ASSERT_GT(pid, 0);
    const auto log_at_start = home.newest_log();
    if (log_at_start) {
      const auto counts = removed_at_opening(read_file(*log_at_start));
      for (int k = 0; k < 3; ++k) removed[k] += counts[k];
      if (last_killed && counts != std::array<std::size_t, 3>{}) ++left_something[*last_killed];
    }
    // The library opened with every song that was finished, and nothing half-made around it.
    const auto problems = half_made(home.library(), tmpdir, pid);
    EXPECT_TRUE(problems.empty()) << "round " << round << ":\n" << [&] {
      std::string all;
      for (const auto& p : problems) all += "  " + p + "\n";
      return all;
    }();
    auto loaded = kiv_project::FolderProjectStore(kiv_project::ProjectPaths(home.library())).load_show();
    ASSERT_TRUE(loaded.has_value()) << "round " << round;
    EXPECT_TRUE(loaded->problems.empty()) << "round " << round << ": " << loaded->problems.front().message;
    std::set<std::string> known;
    for (const auto& [id, entry] : loaded->songs) known.insert(entry.folder.as_str());
    EXPECT_EQ(known, finished_songs(home.library())) << "round " << round;
    // The chosen folder holds last week's archive, whole, and nothing beside it.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(exports)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Friday.teskaset"}) << "round " << round;
    EXPECT_EQ(read_file(archive), last_week) << "round " << round;

    // The work, and the kill somewhere in it.
    prepare(kind);
    const auto songs_before = finished_songs(home.library());
    std::optional<std::expected<std::string, std::string>> answer;
    std::thread worker([&] { answer = work(driver, kind); });
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    worker.join();
    for (const auto until = Clock::now() + 20s; !process_gone(pid) && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(process_gone(pid)) << "round " << round;
    driver.end_session();
    const bool done = answer && answer->has_value();
    ++(done ? finished : killed)[kind];
    last_killed = done ? std::nullopt : std::optional(kind);
    // An export that finished has replaced last week's archive, whole: it unpacks.
    if (read_file(archive) != last_week) {
      EXPECT_TRUE(done || kind == Export) << "round " << round;
      const fs::path check = home.path() / "unpacked";
      fs::remove_all(check);
      fs::create_directories(check);
      auto unpacked = kiv_project::unpack_set(archive, check);
      EXPECT_TRUE(unpacked.has_value()) << "round " << round << ": a replaced archive must be whole: "
                                        << unpacked.error().message();
      fs::remove_all(check);
      last_week = read_file(archive);
    }
    // What was finished before the work stays finished.
    const auto songs_after = finished_songs(home.library());
    EXPECT_TRUE(std::includes(songs_after.begin(), songs_after.end(), songs_before.begin(), songs_before.end()))
        << "round " << round;
  }
  // Once more, to see what the last kill left cleared.
  {
    Driver driver(home);
    const pid_t pid = start(driver);
    if (auto log = home.newest_log()) {
      const auto counts = removed_at_opening(read_file(*log));
      for (int k = 0; k < 3; ++k) removed[k] += counts[k];
      if (last_killed && counts != std::array<std::size_t, 3>{}) ++left_something[*last_killed];
    }
    EXPECT_TRUE(half_made(home.library(), tmpdir, pid).empty());
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(exports)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Friday.teskaset"});
    driver.end_session();
  }

  std::cout << "kill loop: " << rounds << " rounds\n";
  for (int k = 0; k < 3; ++k) {
    std::cout << "  " << kind_names[k] << " (" << takes_ms[k] << " ms unkilled): killed " << killed[k]
              << " (of which " << left_something[k] << " left something to remove), finished before the kill "
              << finished[k] << "\n";
    keep(std::string("kill loop: ") + kind_names[k] + " rounds killed part-way", static_cast<double>(killed[k]));
    keep(std::string("kill loop: ") + kind_names[k] + " rounds whose kill left something to remove",
         static_cast<double>(left_something[k]));
    keep(std::string("kill loop: ") + kind_names[k] + " rounds finished before the kill", static_cast<double>(finished[k]));
  }
  std::cout << "  removed at the next opening: work folders " << removed[0] << ", archives " << removed[1]
            << ", song folders " << removed[2] << "\n";
  keep("kill loop: work folders removed at the next opening", static_cast<double>(removed[0]));
  keep("kill loop: partial archives removed at the next opening", static_cast<double>(removed[1]));
  keep("kill loop: song folders removed at the next opening", static_cast<double>(removed[2]));
}
