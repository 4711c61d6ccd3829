// The library folder of the library tests, with what the import tests add: real audio files made
// on the spot, the dialogs answered by a script, and a look at what an import left in the songs
// folder and in the temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/tests/library_folder.hpp"
#include "desktop/windows/dialogs.hpp"
#include "shared/json.hpp"
#include "tests/support/scoped_env.hpp"

namespace desktop_testing {

// A mono 16-bit PCM WAV file of `frames` frames at `rate`, a quiet ramp.
inline std::string wav_bytes(std::uint32_t frames, std::uint32_t rate) {
  auto u32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [](std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  std::string s = "RIFF";
  u32(s, 36 + frames * 2);
  s += "WAVEfmt ";
  u32(s, 16);
  u16(s, 1);
  u16(s, 1);
  u32(s, rate);
  u32(s, rate * 2);
  u16(s, 2);
  u16(s, 16);
  s += "data";
  u32(s, frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) u16(s, static_cast<std::uint16_t>(i % 512));
  return s;
}

class ImportFolder : public LibraryFolder {
 public:
  void SetUp() override {
    // $TMPDIR is a folder of this test's own, so that anything left there can be seen; the one
    // before comes back after the test.
    std::filesystem::create_directories(tmp());
    tmpdir_.emplace("TMPDIR", tmp().c_str());
  }
  void TearDown() override { tmpdir_.reset(); }

  std::filesystem::path tmp() const { return folder / "tmp"; }
  std::filesystem::path music() const { return folder / "music"; }

  // A file of the musician's, outside the library.
  std::filesystem::path file(std::string_view name, std::string_view bytes) {
    fixtures::put(music() / name, bytes);
    return music() / name;
  }
  std::filesystem::path wav(std::string_view name, std::uint32_t frames = 44100, std::uint32_t rate = 44100) {
    return file(name, wav_bytes(frames, rate));
  }

  // The dialogs answer from `answers` (a JSON array, see `scripted_file_dialogs`).
  void answer_dialogs(std::string_view answers) {
    fixtures::put(folder / "dialogs.json", answers);
    state().set_dialogs(kiv_desktop::scripted_file_dialogs(folder / "dialogs.json"));
  }
  // What the musician would have been shown, one JSON line per dialog.
  std::vector<std::string> dialogs_shown() const {
    std::vector<std::string> lines;
    std::istringstream in(fixtures::slurp(folder / "dialogs.json.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The names under songs/ besides the fixture's own three songs, sorted.
  std::vector<std::string> song_folders() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root() / "songs")) {
      const auto name = e.path().filename().string();
      if (name != "alpha" && name != "bravo" && name != "charlie") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // What exports and imports left: in $TMPDIR (where nothing may go), and in the work area of the
  // libraries this test opens (the fixture's, and a fresh one), but for the run's record of what
  // its imports made, which is kept for the next opening.
  std::size_t left_behind() const {
    std::size_t n = 0;
    for (const auto& place : {tmp(), root() / "cache" / "work", folder / "Fresh" / "cache" / "work"}) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec))
        if (!it->path().filename().string().starts_with("run-")) ++n;
    }
    return n;
  }

  // A JSON text literal.
  static std::string quoted(std::string_view text) {
    kiv_shared::json::Writer w;
    w.string(text);
    return w.take();
  }
  std::string paths_json(const std::vector<std::filesystem::path>& paths) const {
    std::string out = "[";
    for (const auto& p : paths) out += (out.size() > 1 ? "," : "") + quoted(p.string());
    return out + "]";
  }
  std::string main_id() const { return library.main.to_string(); }

 private:
  std::optional<teska_testing::ScopedEnv> tmpdir_;
};

}  // namespace desktop_testing
