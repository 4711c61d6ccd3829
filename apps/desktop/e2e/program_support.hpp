// Driving the real `teska` program in the end-to-end tests: a private home, the program started
// directly or by WebKitWebDriver, its log file and snapshot, the page through WebDriver, and the
// window as the desktop would close it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <cstdint>
#include <vector>

#include "apps/desktop/shell/tests/support/support.hpp"
#include "apps/desktop/shell/tests/support/webdriver.hpp"
#include "shared/ids.hpp"
#include "shared/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace teska_e2e {

using namespace std::chrono_literals;
using kiv_desktop::shell::testing::Json;
using kiv_desktop::shell::testing::Process;
using kiv_desktop::shell::testing::process_gone;

// A home of its own: HOME and the XDG folders in a temporary folder, automation allowed, and no
// D-Bus (WebKit's processes would otherwise wait on the system bus at start-up).
class Home {
 public:
  Home();
  std::map<std::string, std::string> env() const;
  // One more variable for the programs started on this home.
  void set_env(const std::string& name, const std::string& value) { extra_[name] = value; }
  std::filesystem::path library() const;
  std::filesystem::path snapshot() const { return library() / "cache" / "session.json"; }
  // Where a run whose library could not be opened writes its log: beside the library.
  std::filesystem::path run_logs() const { return library().parent_path() / "run-logs"; }
  // This run's log file: the newest in the library's logs folder (or in `folder`).
  std::optional<std::filesystem::path> newest_log() const { return newest_log_in(library() / "logs"); }
  static std::optional<std::filesystem::path> newest_log_in(const std::filesystem::path& folder);
  // The newest log's text, once it holds `line`; none when that did not happen within the bound.
  std::optional<std::string> wait_for_log(const std::string& line, std::chrono::milliseconds bound = 30s) const {
    return wait_for_log_in(library() / "logs", line, bound);
  }
  static std::optional<std::string> wait_for_log_in(const std::filesystem::path& folder, const std::string& line,
                                                    std::chrono::milliseconds bound = 30s);
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  teska_testing::TempDir dir_{"teska-e2e"};
  std::map<std::string, std::string> extra_;
};

std::string read_file(const std::filesystem::path& p);

// The milliseconds since `start`.
double ms_since(std::chrono::steady_clock::time_point start);

// Puts a song named `name` into the library's first setlist, the way a person copying files and
// editing the documents would: straight into the folder `folder` of the songs, the program not
// running. `write` makes its backing track at the path it is given (backing_of); `measured`, its
// length at 48 kHz, as a measured song holds it (cues are placed in the song's own frames). The
// song's id.
kiv_shared::SongId add_song_on_disk(const Home& home, const std::string& name, const std::string& folder,
                                    const std::function<void(const std::filesystem::path&)>& write,
                                    std::optional<std::uint64_t> measured = std::nullopt);
// Where add_song_on_disk keeps the backing track of the song in `folder`.
std::filesystem::path backing_of(const Home& home, const std::string& folder);
// A backing track the ear knows (tests/support/hearing.hpp: a tone at `level` with a pulse every half
// second and a soft noise under it), `seconds` long, for add_song_on_disk: a recording of it tells
// which moment of the song was heard, so a skip is heard as well as a silence.
std::function<void(const std::filesystem::path&)> heard_backing(double seconds, float level);
// A backing track of `seconds` of a sine at `hz`, `gain_db` below full scale, for add_song_on_disk.
std::function<void(const std::filesystem::path&)> sine_backing(int hz, int seconds, int gain_db = -6);

// A set archive from another library: `songs` songs of fresh identities (so that an import copies
// them all), "Borrowed 1", "Borrowed 2", ..., one setlist "Borrowed" playing them, packed as the
// program packs. `write` makes song i's backing track (from 0) at the path it is given.
void foreign_set(const std::filesystem::path& archive, const std::filesystem::path& scratch, int songs,
                 const std::function<void(const std::filesystem::path&, int)>& write);

// The file dialogs' answers, one per dialog, in the order the program will ask, for a program
// started with TESKA_TEST_DIALOGS naming `script` (desktop/windows/dialogs.hpp): each a path, an
// array of paths (`paths_answer`), or null for a dialog closed without a choice.
void script_dialogs(const std::filesystem::path& script, const kiv_shared::json::Value& answers);
kiv_shared::json::Value paths_answer(const std::vector<std::filesystem::path>& files);

// Starts the program on `home` once (it makes the library there when there is none) and closes it
// as the desktop does.
void start_and_close(const Home& home);

// An answer read as JSON: a failure of the test (and null) when it is not JSON.
kiv_shared::json::Value parse(const std::string& text);
// A member's text, or "<none>" when it is missing or not text.
std::string str(const kiv_shared::json::Value& v, const char* key);
// A member's number as a whole number, or 0 when it is missing or not a number.
std::uint64_t num(const kiv_shared::json::Value& v, const char* key);
// Whether a member is true.
bool flag(const kiv_shared::json::Value& v, const char* key);

// WebDriver's Enter and Tab keys (U+E007, U+E004), typed after a field's text.
inline constexpr const char* kEnter = "\xEE\x80\x87";
inline constexpr const char* kTab = "\xEE\x80\x84";
// Where the e2e tests keep what a person should look at: artifacts/desktop.
std::filesystem::path artifacts();
// Keeps a measured figure in artifacts/desktop/figures.json (and the test's record).
void keep(const std::string& name, double value);
// The `teska` process started by `parent` (WebDriver), or none within the bound.
std::optional<pid_t> program_child_of(pid_t parent, std::chrono::milliseconds bound = 30s);

// WebKitWebDriver on a free loopback port, starting the program in `home`.
class Driver : public kiv_desktop::shell::testing::WebDriver {
 public:
  explicit Driver(const Home& home) : WebDriver(home.env()), logs_{home.library() / "logs", home.run_logs()} {}
  // With `extra` over the home's environment (a sound server of the test's own, say).
  Driver(const Home& home, const std::map<std::string, std::string>& extra)
      : WebDriver(with(home.env(), extra)), logs_{home.library() / "logs", home.run_logs()} {}

  // Starts the program and a session on its main window; the program's process id. When the
  // program does not come up within the session's bound, none, with why and the program's newest
  // log (or that it wrote none) on the test's output.
  std::optional<pid_t> start_program();
  // The same with another build's program (a control the figures compare with).
  std::optional<pid_t> start_program(const std::string& binary);
  // A command through the page's invoke; the answer's JSON text or the rejection.
  std::expected<std::string, std::string> invoke(const std::string& command, const std::string& args_json = "{}");
  // Waits until the page's text holds `text`.
  bool page_shows(const std::string& text, std::chrono::milliseconds bound = 20s);

 private:
  std::vector<std::filesystem::path> logs_;
  static std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                                 const std::map<std::string, std::string>& extra) {
    for (const auto& [key, value] : extra) env[key] = value;
    return env;
  }
};

// The program's page as the journeys read it: by test id, the status bar's items, the musician's
// buttons and the engine's snapshot.
class Page : public Driver {
 public:
  using Driver::Driver;

  // The text of the element with that test id; none when there is none.
  std::optional<std::string> text(const std::string& test_id);
  // Waits until the element with that test id reads `want`; what it read last otherwise.
  std::string waits_for(const std::string& test_id, const std::string& want, std::chrono::milliseconds bound = 20s);
  // The status bar's item of that label: its value and whether its dot says good.
  std::string status_item(const std::string& label);
  // Waits until a musician's button is drawn and enabled, then presses it as a pointer does.
  void press(const std::string& css);
  kiv_shared::json::Value engine();
  bool engine_reads(const std::string& key, const std::string& want, std::chrono::milliseconds bound = 20s);
};

// How loud a sink plays over a second: the RMS of a recording of its monitor (16-bit stereo).
double loudness(const Home& home, const std::string& sink, const std::string& server = {});

// Presses, with a real pointer press, the first enabled control (a button, a tab or a switch) whose
// accessible name (its label, else its text) is `name`, once it is drawn. `within` is a script
// expression for the element to look in. A fatal test failure when there is none within 10 s.
void press_control(Driver& driver, const std::string& name, const std::string& within = "document");
// Chooses the entry named `option` in the list box named `listbox` with a pointer press on the
// entry, once both are drawn and enabled. A fatal test failure when there is none within 10 s.
void choose_entry(Driver& driver, const std::string& listbox, const std::string& option);

// The loudest 100 ms of a recording (16-bit stereo, 48 kHz) and the frequency there.
struct Heard {
  double rms = 0;
  double hz = 0;
};
Heard listen(const std::filesystem::path& raw);

// Asks the program's main window to close as the window manager's close button does
// (WM_DELETE_WINDOW). False when the window could not be found.
bool close_like_the_desktop(pid_t program);
// Whether the program shows a window with that title (a question it asks).
bool window_titled_shown(pid_t program, const char* title);
// Gives the keyboard to the program's shown window with that title and presses Alt with `key` (a
// key name, "c"), as a person presses the button whose underlined letter it is. False when there
// is no such window.
bool press_alt_key_in_window_titled(pid_t program, const char* title, const char* key);
// The same for the program's window whose role is `role` (its label, "stage-video").
bool close_window_in_role(pid_t program, const char* role);
// Where the program's window in that role is on the X screen, its size, and whether it is shown.
bool window_frame_in_role(pid_t program, const char* role, int* x, int* y, int* width, int* height, bool* mapped);
// What the X server shows in the program's window in that role: its size and its pixels, 8-bit
// RGB, row by row. False when the window is not there or not shown.
bool window_pixels_in_role(pid_t program, const char* role, int* width, int* height,
                           std::vector<std::uint8_t>* rgb);
// Asks the X server to give the program's window in that role this inner size.
bool resize_window_in_role(pid_t program, const char* role, int width, int height);
// Moves the X window with that title (a nested compositor's output) to (x, y) on the X screen.
bool move_window_titled(const char* title, int x, int y);
// Puts the X pointer at (x, y) on the X screen.
void park_pointer(int x, int y);
// Drags `files` from a source window left of the program's onto the middle of its window (the
// window is 1280 x 800, centred on the 1920 x 1080 screen) and lets go there, as a file manager does.
void drop_on_program(const std::vector<std::filesystem::path>& files);

}  // namespace teska_e2e
