// The application settings: a few preferences that belong to the computer and the musician rather
// than to the library (the interface's colours, the custom key bindings, the stage-video output),
// kept in settings.json in the user's configuration folder, outside the library, so they survive a
// change of library and never travel in a set archive.
//
// settings.json is read once at start-up; every change is made in memory first and then written
// through, so a failed write loses nothing for this run: the settings stay unsaved and are written
// again on the catch-up and at the close (desktop/unsaved.hpp) until they are on disk. It is not a
// library document (no schema version), but it is written through a temporary file and a rename
// all the same, and a file that could not be read at start-up is kept aside before the first save
// replaces it, so that a stray byte never costs the musician the bindings it still holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/unsaved.hpp"
#include "desktop/ipc/args.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/unsaved.hpp"
#include "project/keep_aside.hpp"
#include "shared/json.hpp"

namespace kiv_desktop {

enum class Theme : std::uint8_t { Dark, Light, Color };

// "dark", "light", "color".
std::string_view theme_key(Theme theme);
// One of the three names, or the one-member object form {"dark": null}.
Read<Theme> read_theme(const json::Value& v);

struct VideoOutputSettings {
  std::optional<std::string> display;  // the operating system's name of the display chosen last
  bool enabled = false;                // the stage video opens by itself when Show Mode starts
  bool operator==(const VideoOutputSettings&) const = default;
};

struct Settings {
  Theme theme = Theme::Dark;
  // Action id to binding text, only the actions the musician changed. Both are the front end's
  // vocabulary, stored as they come.
  std::map<std::string, std::string> keybindings;
  VideoOutputSettings video_output;
  bool operator==(const Settings&) const = default;
};

// The settings folder: $XDG_CONFIG_HOME/TESKA, or $HOME/.config/TESKA when that is unset, empty or
// not absolute; ./TESKA when neither is usable. Creates nothing.
std::filesystem::path data_dir_roaming();

// settings.json's text: pretty, two spaces, "theme", "keybindings", "videoOutput" {"display",
// "enabled"}, no line feed after the closing brace.
std::string settings_file_text(const Settings& settings);
// Reads settings.json's text. Missing keys take their defaults and unknown keys are skipped;
// anything else that is wrong (a wrong kind, another theme, a binding that is no text, a key given
// twice, text after the object, text that is not JSON) refuses the whole file.
std::expected<Settings, json::Error> parse_settings(std::string_view text);
// Creates the folder with its parents and rewrites settings.json in place; the first error met.
std::expected<void, std::string> save_settings(const std::filesystem::path& folder, const Settings& settings);
// The compact answer of the settings commands, {"theme":...,"keybindings":{...},"videoOutput":{...}}.
void write_settings(json::Writer& writer, const Settings& settings);

// The settings for the run, behind one lock. Any thread: the lock is held only for a change and its
// copy, never while the file is written, and never together with another lock.
class SettingsStore : public kiv_core::DocumentKeeper {
 public:
  // Reads settings.json from `folder` once. A missing file gives the defaults silently; a file that
  // cannot be read as text gives them with the warning "the settings file could not be opened;
  // using the defaults", unusable content with "the settings could not be read; using the
  // defaults". Creates and writes nothing; a file that could not be read is kept aside by the
  // first save (the warning "a file that could not be read was kept aside" says where). `failed`
  // is told of a write that failed while the settings were on disk until then.
  static std::shared_ptr<SettingsStore> load(std::filesystem::path folder, KeptDocument::Failed failed = {});

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const { return folder_ / "settings.json"; }

  // A copy of the settings as now held.
  Settings snapshot() const;

  // Each change below is kept in memory, then written to settings.json (also when nothing
  // changed); a failed write is logged as a warning and never reaches the caller. Each answers the
  // settings as now held.
  Settings set_theme(Theme theme);
  // Sets or replaces the action's binding; none removes the action's entry.
  Settings set_keybinding(std::string action, std::optional<std::string> binding);
  Settings reset_keybindings();
  Settings remember_video_output(VideoOutputSettings output);

  // settings.json while its last write failed: written again as the settings now are.
  void save_unsaved() override { document_.save_unsaved(); }
  std::vector<kiv_core::UnsavedDocument> unsaved() override { return document_.unsaved(); }

 private:
  SettingsStore(std::filesystem::path folder, Settings settings, KeptDocument::Failed failed);

  template <class Change>
  Settings change(Change&& apply, std::string_view failure_message);
  // Reads settings.json into `settings`, logging what went wrong; `unreadable` says whether a file
  // was there that could not be used.
  static void read_into(const std::filesystem::path& folder, Settings& settings, bool& unreadable);

  const std::filesystem::path folder_;
  mutable std::mutex mutex_;
  Settings settings_;
  // The file read at start-up could not be used: it goes aside before the first save.
  kiv_project::KeepAsideBeforeSave unreadable_;
  // settings.json, written one write at a time of the settings as they then are (its lock is taken
  // after `mutex_` was released, and takes `mutex_` only for the copy), so of two writes racing
  // each other the file ends with the newer settings.
  KeptDocument document_;
};

}  // namespace kiv_desktop
