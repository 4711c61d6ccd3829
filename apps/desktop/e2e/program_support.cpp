/*
 * Runs the desktop program in an isolated home and lets a test act on it and observe it through
 * its log files, its page and the sound it plays. A test builds a Home and hands its env() to a
 * Process or a Driver; songs and setlists are written to disk through the project store while the
 * program is down. Page builds on Driver's page scripts and invoke, whose answers arrive as JSON
 * text and go through parse and the member readers. Waits such as wait_for_log_in and page_shows
 * poll against a steady-clock deadline and report by return value, while the set-up helpers raise
 * gtest failures themselves.
 */
#include "apps/desktop/e2e/program_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/desktop/shell/tests/support/drag.hpp"
#include "apps/desktop/shell/tests/support/figures.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "project/archive.hpp"
#include "project/store.hpp"
#include "tests/support/hearing.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/services.hpp"

namespace teska_e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kiv_desktop::shell::testing::json_string;

Home::Home() {
  for (const char* d : {"data", "config", "cache", "run"}) fs::create_directories(dir_ / d);
  // The XDG base directory rules want the runtime folder open to its owner alone, whatever the
  // umask gave it on creation.
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
}

std::map<std::string, std::string> Home::env() const {
  std::map<std::string, std::string> env{{"HOME", dir_.path().string()},
                                         {"XDG_DATA_HOME", (dir_ / "data").string()},
                                         {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                         {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                         {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                         {"TESKA_AUTOMATION", "1"},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  // Applied last, so a variable given to set_env replaces the default of the same name above.
  for (const auto& [name, value] : extra_) env[name] = value;
  return env;
}

fs::path Home::library() const {
  // Under the same data folder that env() passes as XDG_DATA_HOME; the two have to change
  // together.
  return dir_ / "data" / "app.teska.desktop" / "Library";
}

std::optional<fs::path> Home::newest_log_in(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> logs;
  // The error_code forms keep a folder that does not exist yet from throwing: the loop simply
  // doesn't run and the answer is none, which lets wait_for_log_in call this before the program
  // has made its folder.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".log") logs.push_back(it->path());
  if (logs.empty()) return std::nullopt;
  // Newest means last in path order, not by modification time, so it relies on log names that sort
  // in the order they were written.
  return *std::max_element(logs.begin(), logs.end());
}

std::optional<std::string> Home::wait_for_log_in(const fs::path& folder, const std::string& line,
                                                 std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  for (;;) {
    // Looked up afresh each round, so a log that appears during the wait takes over from an older
    // one. The look comes before the deadline check, so even a zero bound reads the log once.
    if (auto log = newest_log_in(folder)) {
      auto text = read_file(*log);
      if (text.find(line) != std::string::npos) return text;
    }
    if (Clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(5ms);  // polling a file another process writes; the bound decides
  }
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Bytes are kept as they are, since recordings are read through here as well as text. A file that
// cannot be opened reads as an empty string, which the log waits treat as "line not there yet".
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path backing_of(const Home& home, const std::string& folder) {
  return home.library() / "songs" / folder / "assets" / "tone.wav";
}

kiv_shared::SongId add_song_on_disk(const Home& home, const std::string& name, const std::string& folder,
                                    const std::function<void(const fs::path&)>& write,
                                    std::optional<std::uint64_t> measured) {
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
  auto project = store.load_show();
  // A function that returns a value cannot use ASSERT, so failures here are recorded and the code
  // goes on; callers get an id even then.
  EXPECT_TRUE(project.has_value());
  // The writers made by heard_backing and sine_backing create only the file, so its folder has to
  // exist first.
  fs::create_directories(backing_of(home, folder).parent_path());
  write(backing_of(home, folder));
  auto song = kiv_core::Song::create(name);
  // Relative to the song's own folder; it must name the same file as backing_of, which gives the
  // full path.
  song.set_audio(kiv_shared::TrackRole::Backing, *kiv_shared::RelativePath::parse("assets/tone.wav"));
  // Length and rate are set together because a frame count means nothing without its rate: 96000
  // frames at 48000 is 2 seconds.
  if (measured) {
    song.duration = kiv_shared::Frames{*measured};
    song.sample_rate = 48000;
  }
  EXPECT_TRUE(store.save_song(*kiv_shared::RelativePath::parse(folder), song).has_value());
  // Without a loaded show there is no setlist to extend: the song stays on disk, but no entry
  // refers to it.
  if (!project) return song.id;
  // Needs a library that already holds a setlist, such as one the program has made in
  // start_and_close.
  auto& setlist = project->setlists.begin()->second;
  setlist.entries.push_back(
      kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), song.id, std::nullopt, "", {}});
  EXPECT_TRUE(store.save_setlist(setlist, false).has_value());
  return song.id;
}

// The captures are by value because the returned function runs after this call's parameters are
// gone.
std::function<void(const fs::path&)> heard_backing(double seconds, float level) {
  return [=](const fs::path& backing) {
    teska_testing::write_wav16(backing, teska_testing::kSongRate, 2,
                               static_cast<std::size_t>(seconds * teska_testing::kSongRate),
                               [level](std::size_t first, std::vector<float>& chunk) {
                                 // The chunk is interleaved stereo, so it holds size / 2 frames,
                                 // and `first` is the position of its first frame in the whole
                                 // track. With first = 100 and 8 floats, frames 100 to 103 are
                                 // filled, the same value left and right.
                                 for (std::size_t i = 0; i < chunk.size() / 2; ++i)
                                   chunk[2 * i] = chunk[2 * i + 1] = teska_testing::backing_at(first + i, true, level);
                               });
  };
}

std::function<void(const fs::path&)> sine_backing(int hz, int seconds, int gain_db) {
  return [=](const fs::path& backing) {
    // The path stands in single quotes for the shell, so it must not contain one itself. -R keeps
    // sox's dither repeatable, so the same arguments give the same samples.
    EXPECT_TRUE(teska_testing::run_command("sox -R -n -r 48000 -c 2 -b 16 '" + backing.string() + "' synth " +
                                           std::to_string(seconds) + " sine " + std::to_string(hz) + " gain " +
                                           std::to_string(gain_db)));
  };
}

// The ASSERTs end only this function; a caller that must not go on without the archive has to
// check for a fatal failure itself.
void foreign_set(const fs::path& archive, const fs::path& scratch, int songs,
                 const std::function<void(const fs::path&, int)>& write) {
  // The whole folder is packed at the end, so songs left from an earlier call would otherwise end
  // up in the archive. Whatever `scratch` held is lost.
  fs::remove_all(scratch);
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(scratch)};
  kiv_core::Show show;
  show.id = kiv_shared::ShowId::generate();
  show.name = "Borrowed";
  kiv_core::Setlist setlist{kiv_shared::SetlistId::generate(), "Borrowed", "", false, {}};
  show.setlist_order = {setlist.id};
  for (int i = 0; i < songs; ++i) {
    auto song = kiv_core::Song::create("Borrowed " + std::to_string(i + 1));
    const std::string folder = "borrowed-" + std::to_string(i + 1);
    song.set_audio(kiv_shared::TrackRole::Backing,
                   kiv_shared::RelativePath::parse("assets/backing.wav").value());
    fs::create_directories(scratch / "songs" / folder / "assets");
    // `write` counts from 0 while names and folders count from 1: i = 0 makes the track of
    // "Borrowed 1" in borrowed-1.
    write(scratch / "songs" / folder / "assets" / "backing.wav", i);
    setlist.entries.push_back(
        kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), song.id, std::nullopt, "", {}});
    ASSERT_TRUE(store.save_song(kiv_shared::RelativePath::parse(folder).value(), song).has_value());
  }
  // Saved after the loop, once it holds an entry for each song; pack_set comes last because it
  // works from what is on disk.
  ASSERT_TRUE(store.save_setlist(setlist, false).has_value());
  ASSERT_TRUE(store.save_show(show).has_value());
  ASSERT_TRUE(kiv_project::pack_set(scratch, archive).has_value());
}

void script_dialogs(const fs::path& script, const kiv_shared::json::Value& answers) {
  kiv_shared::json::Writer w;
  w.value(answers);
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before a program is started with it.
  std::ofstream(script) << w.take();
}

kiv_shared::json::Value paths_answer(const std::vector<fs::path>& files) {
  kiv_shared::json::Array chosen;
  for (const auto& f : files) chosen.push_back(kiv_shared::json::Value::string(f.string()));
  return kiv_shared::json::Value::array(std::move(chosen));
}

void start_and_close(const Home& home) {
  Process first({TESKA_PROGRAM}, home.env());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_TRUE(close_like_the_desktop(first.pid()));
  // Waiting for the exit, not just asking for the close, leaves the library free for
  // add_song_on_disk, which needs the program stopped.
  ASSERT_EQ(first.wait_exit(20s), 0);
}

kiv_shared::json::Value parse(const std::string& text) {
  auto v = kiv_shared::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : kiv_shared::json::Value();
}

std::string str(const kiv_shared::json::Value& v, const char* key) {
  const auto* found = v.find(key);
  return found && found->kind() == kiv_shared::json::Kind::String ? found->as_string() : std::string("<none>");
}

std::uint64_t num(const kiv_shared::json::Value& v, const char* key) {
  const auto* found = v.find(key);
  // The value passes through a double: whole numbers are exact up to 2^53 and a fraction is
  // dropped, so 2.9 reads as 2.
  return found && found->is_number() ? static_cast<std::uint64_t>(found->as_double()) : 0;
}

bool flag(const kiv_shared::json::Value& v, const char* key) {
  const auto* found = v.find(key);
  return found && found->kind() == kiv_shared::json::Kind::Bool && found->as_bool();
}

std::optional<std::string> Page::text(const std::string& test_id) {
  // The id goes into the selector as it is, so it must hold no quotes or backslashes. A missing
  // element comes back as JSON null and becomes none, while an element without text gives an empty
  // string.
  auto got = page("const e = document.querySelector('[data-testid=\"" + test_id + "\"]');" +
                  "return e ? e.textContent : null;");
  if (!got) return std::nullopt;
  auto v = parse(*got);
  if (v.kind() != kiv_shared::json::Kind::String) return std::nullopt;
  return v.as_string();
}

// Compares the whole text, not a part of it. The last text seen is kept even if the element
// vanishes later, and "<nothing>" means it was never read, so a test comparing the result with
// `want` shows what was there instead.
std::string Page::waits_for(const std::string& test_id, const std::string& want, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  std::string last = "<nothing>";
  while (Clock::now() < until) {
    if (auto t = text(test_id)) {
      last = *t;
      if (last == want) return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

std::string Page::status_item(const std::string& label) {
  auto got = page(R"(const items = [...document.querySelectorAll("footer[role=status] [data-good]")];
      const item = items.find((i) => i.children[1]?.textContent === )" +
                  json_string(label) + R"();
      return item ? item.children[2].textContent + "|" + item.dataset.good : "<none>";)");
  return got ? parse(*got).as_string() : "<none>";
}

void Page::press(const std::string& css) {
  // The polling runs inside the page, 200 tries 50 ms apart or about 10 seconds, so one script
  // call covers the whole wait.
  auto ready = page("const sel = " + json_string(css) + R"(;
      for (let i = 0; i < 200; ++i) {
        const b = document.querySelector(sel);
        if (b && !b.disabled) return true;
        await new Promise((r) => setTimeout(r, 50));
      }
      return false;)");
  ASSERT_EQ(ready.value_or(ready.error()), "true") << css << " is drawn and enabled";
  auto pressed = click(css);
  ASSERT_TRUE(pressed.has_value()) << css << ": " << pressed.error();
}

kiv_shared::json::Value Page::engine() {
  return parse(invoke("engine_snapshot").value_or("{}"));
}

bool Page::engine_reads(const std::string& key, const std::string& want, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (str(engine(), key.c_str()) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

double loudness(const Home& home, const std::string& sink, const std::string& server) {
  const fs::path raw = home.path() / (sink + ".raw");
  // timeout stops parec after a second and reports that as a non-zero status; the closing `true`
  // keeps this normal end from counting as a failed command.
  if (!teska_testing::run_command(
          teska_testing::with_pulse_server(server) + "timeout 1 parec --device=" + sink +
          ".monitor --format=s16le --rate=48000 --channels=2 --raw > '" + raw.string() + "'; true"))
    return -1;
  const auto bytes = read_file(raw);
  // The recording is s16le and is read in place, which takes a little-endian machine.
  const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data());
  const std::size_t count = bytes.size() / 2;
  double sum = 0;
  // Both channels go into one sum, scaled so that full scale is 1: samples all at 16384 are 0.5
  // each and give an RMS of 0.5.
  for (std::size_t i = 0; i < count; ++i) sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
  // An empty recording counts as silence, 0, and stays distinct from the -1 of a command that
  // could not be run.
  return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

fs::path artifacts() {
  return kiv_desktop::shell::testing::artifacts_dir("desktop");
}

void keep(const std::string& name, double value) {
  kiv_desktop::shell::testing::keep_figure(artifacts() / "figures.json", name, value);
}

std::optional<pid_t> program_child_of(pid_t parent, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      // Process folders in /proc are named by their number alone; the other entries are passed
      // over.
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::ifstream stat(it->path() / "stat");
      std::string text;
      // A process can end between the listing and this read, so an unreadable stat is skipped
      // rather than treated as an error.
      if (!std::getline(stat, text)) continue;
      // The process name is in parentheses and may itself hold spaces or parentheses, hence the
      // first "(" and the last ")". In "123 (teska) S 45 ..." they are at 4 and 10, the name is
      // "teska", and the text from 12 on starts with the state S and the parent 45.
      const auto open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const auto comm = text.substr(open + 1, close - open - 1);
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      // A zombie still has its entry and its parent, but is no longer a running program.
      if (comm == "teska" && ppid == parent && state != 'Z') return static_cast<pid_t>(std::stoi(name));
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::optional<pid_t> Driver::start_program() {
  return start_program(TESKA_PROGRAM);
}

std::optional<pid_t> Driver::start_program(const std::string& binary) {
  auto started = start_session(binary);
  std::optional<pid_t> program;
  // Another build's binary must also run under the process name "teska", since program_child_of
  // looks for that name among the driver's direct children.
  if (started) program = program_child_of(pid());
  if (program) return program;
  std::string report = "the program did not come up: " +
                       (started ? std::string("no teska process under WebKitWebDriver") : started.error());
  std::optional<fs::path> log;
  for (const auto& folder : logs_) {
    if (auto newest = Home::newest_log_in(folder); newest && (!log || *newest > *log)) log = newest;
  }
  if (log) {
    report += "\nits log " + log->string() + ":\n" + read_file(*log);
  } else {
    report += "\nit wrote no log";
  }
  // Records the failure without ending the test, so callers must check the returned process id
  // before using it.
  ADD_FAILURE() << report;
  return std::nullopt;
}

std::expected<std::string, std::string> Driver::invoke(const std::string& command,
                                                       const std::string& args_json) {
  // The command is quoted into a script string, but args_json is inserted as it stands and so has
  // to be a valid script expression, such as a JSON object.
  return page("return await s.invoke(" + json_string(command) + ", " + args_json + ");");
}

bool Driver::page_shows(const std::string& text, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    // innerText leaves out text that is not rendered, unlike the textContent that Page::text
    // reads, so a hidden message does not count as shown.
    auto seen = page("return document.body.innerText.includes(" + json_string(text) + ");");
    if (seen && *seen == "true") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

namespace {

// The page's script that finds a control as a person using assistive technology would: by its role
// (stated, else the one its element has) and its accessible name (its label, else its text).
constexpr const char* kFindByRole = R"(
    const roleOf = (e) =>
        e.getAttribute("role") ?? { BUTTON: "button", SELECT: "combobox", OPTION: "option", A: "link" }[e.tagName] ?? "";
    const nameOf = (e) => {
      const label = e.getAttribute("aria-label");
      if (label !== null) return label.trim();
      const by = e.getAttribute("aria-labelledby");
      if (by) return by.split(/\s+/).map((id) => document.getElementById(id)?.textContent.trim() ?? "").join(" ");
      return e.textContent.trim();
    };
    const enabled = (e) => !e.disabled && e.getAttribute("aria-disabled") !== "true";
    const find = (root, roles, name) =>
        root && [...root.querySelectorAll("*")].find((e) => roles.includes(roleOf(e)) && nameOf(e) === name && enabled(e));
    const tag = (e) => {
      document.querySelectorAll("[data-e2e-press]").forEach((b) => b.removeAttribute("data-e2e-press"));
      e.setAttribute("data-e2e-press", "");
      return true;
    };
    const poll = async (look) => {
      for (let i = 0; i < 200; ++i) {
        const found = look();
        if (found) return tag(found);
        await new Promise((r) => setTimeout(r, 50));
      }
      return false;
    };
)";

// Second half of a press: the script has marked the control it found with data-e2e-press, and the
// click finds it by that attribute. The script clears older marks before setting a new one, so the
// selector matches the latest find alone.
void press_tagged(Driver& driver, const std::string& what,
                  const std::expected<std::string, std::string>& tagged) {
  ASSERT_EQ(tagged.value_or(tagged.error()), "true") << what << " is drawn and enabled";
  const auto clicked = driver.click("[data-e2e-press]");
  ASSERT_TRUE(clicked.has_value()) << what << ": " << clicked.error();
}

}  // namespace

void press_control(Driver& driver, const std::string& name, const std::string& within) {
  const auto tagged =
      driver.page(std::string(kFindByRole) + "const name = " + json_string(name) + ";\n" +
                  "return await poll(() => find(" + within + ", [\"button\", \"tab\", \"switch\"], name));");
  press_tagged(driver, name, tagged);
}

void choose_entry(Driver& driver, const std::string& listbox, const std::string& option) {
  const auto tagged = driver.page(std::string(kFindByRole) + "const listbox = " + json_string(listbox) +
                                  ", option = " + json_string(option) + ";\n" +
                                  "return await poll(() => find(find(document, [\"combobox\", \"listbox\"], "
                                  "listbox), [\"option\"], option));");
  press_tagged(driver, listbox + " → " + option, tagged);
}

Heard listen(const fs::path& raw) {
  const auto bytes = read_file(raw);
  // Two channels of two bytes each make 4 bytes a frame.
  const std::size_t frames = bytes.size() / 4;
  const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data());
  Heard best;
  constexpr std::size_t window = 4800;
  // The windows follow each other without overlap, and a last part shorter than 4800 frames is
  // left out; a recording shorter than one window gives zeros.
  for (std::size_t start = 0; start + window <= frames; start += window) {
    double sum = 0;
    int crossings = 0;
    for (std::size_t i = start; i < start + window; ++i) {
      // Only the left channel is measured, for the loudness as well as the frequency.
      const double s = samples[2 * i] / 32768.0;
      sum += s * s;
      // The first frame of a window has no earlier one to compare with inside it. Zero counts as
      // positive, so touching zero from above is not a crossing.
      if (i > start && (samples[2 * (i - 1)] < 0) != (samples[2 * i] < 0)) ++crossings;
    }
    const double rms = std::sqrt(sum / window);
    // A wave changes sign twice a cycle: 88 crossings in 0.1 s are 44 cycles, or 440 Hz, and one
    // crossing more or less shifts the result by 5 Hz. Only a strictly louder window replaces the
    // best, so the earliest of equals stays and pure silence leaves both figures at 0.
    if (rms > best.rms) best = {rms, crossings / 2.0 / 0.1};
  }
  return best;
}

void drop_on_program(const std::vector<std::filesystem::path>& files) {
  using namespace kiv_desktop::shell::testing;
  std::vector<std::string> uris;
  for (const auto& f : files) uris.push_back(uri_of(f));
  FileSource source(uris, 20, 20);
  Pointer pointer;
  ASSERT_TRUE(pointer.start_drag(source, 120, 120));
  for (int i = 0; i < 20; ++i) {
    // The small offsets make each position differ from the one before, so every step is a real
    // movement around the screen's centre at 960, 540.
    pointer.move(960 + i % 2, 540 + i % 3);
    // The condition is never true, so each step lasts its full 20 ms, about 400 ms in all, during
    // which the source's events are handled and the target can answer the drag before the release.
    pump_until([] { return false; }, std::chrono::milliseconds(20));
  }
  pointer.button(false);
  // The source has to outlive the drop, because the files are handed over after the button is
  // released; only when it stops dragging may it go out of scope.
  ASSERT_TRUE(pump_until([&] { return !source.dragging; }));
}

}  // namespace teska_e2e
