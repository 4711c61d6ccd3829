/*
 * Keeps the settings in memory and mirrors them in settings.json. Loading reads the file, checks
 * its encoding and parses it; a failure on the way leaves the defaults and marks the file as
 * unreadable. The setters go through change(), which alters the settings under mutex_ and then
 * asks document_ to save. The save callback takes its own snapshot under the same mutex, so mutex_
 * has to be free again before a save begins.
 */
#include "desktop/settings.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "project/atomic_write.hpp"
#include "shared/document.hpp"
#include "shared/log.hpp"
#include "shared/whole_file.hpp"

namespace kiv_desktop {
namespace {

namespace log = kiv_shared::log;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kiv_desktop::settings";
// In the order of the Theme enumerators: theme_key indexes this array with the enum's value and
// read_theme casts the found index back, so reordering one without the other would swap themes.
constexpr std::array<std::string_view, 3> kThemeNames{"dark", "light", "color"};
constexpr std::string_view kThemeUnsaved = "the settings could not be saved; they will be back next launch";
constexpr std::string_view kBindingsUnsaved =
    "the keybindings could not be saved; they will be back next launch";

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points past
// U+10FFFF.
bool valid_utf8(std::string_view s) {
  // Each round decodes one character into cp, and n is the number of continuation bytes its lead
  // byte announces. For C3 A9, n is 1 and cp starts as 3, then becomes (3 << 6) | 0x29 = 0xE9, and
  // i moves on by 2.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The text ends in the middle of a character.
      if (i + k >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Two-byte forms need no overlong test, since the leads C0 and C1 were refused above. E0 80 80
    // decodes to 0, below 0x800, and is refused as overlong; ED A0 80 decodes to 0xD800, a
    // surrogate.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

Read<VideoOutputSettings> read_video_output(const json::Value& v) {
  VideoOutputSettings out;
  auto read = json::read_record(
      v, "VideoOutputSettings",
      {json::optional_field("display", out.display), json::defaulted_field("enabled", out.enabled, false)});
  if (!read) return std::unexpected(read.error());
  return out;
}

Read<std::map<std::string, std::string>> read_keybindings(const json::Value& v) {
  if (v.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& member : v.as_object()) {
    auto text = json::read_string(member.value);
    if (!text) return std::unexpected(text.error());
    // A key given twice makes the map ambiguous: the whole file is refused.
    if (!out.emplace(member.key, std::move(*text)).second)
      return std::unexpected(json::duplicate_field(member.key));
  }
  return out;
}

std::string error_text(const std::error_code& code) {
  return kiv_shared::os_error_text(code.value());
}

}  // namespace

std::string_view theme_key(Theme theme) {
  // No range check: the value must be one of the three enumerators.
  return kThemeNames[static_cast<std::size_t>(theme)];
}

Read<Theme> read_theme(const json::Value& v) {
  auto i = read_name(v, kThemeNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<Theme>(*i);
}

fs::path data_dir_roaming() {
  // The null test has to come first, since getenv answers null for an unset variable. A relative
  // path is turned down because it would depend on the directory the program was started from.
  const auto usable = [](const char* value) {
    return value != nullptr && *value != '\0' && fs::path(value).is_absolute();
  };
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); usable(config)) return fs::path(config) / "TESKA";
  if (const char* home = std::getenv("HOME"); usable(home)) return fs::path(home) / ".config" / "TESKA";
  return fs::path(".") / "TESKA";
}

void write_settings(json::Writer& w, const Settings& s) {
  w.begin_object();
  w.key("theme").string(theme_key(s.theme));
  w.key("keybindings").begin_object();
  // The map iterates in key order, so equal bindings give the same text whatever order they were
  // set in.
  for (const auto& [action, binding] : s.keybindings) w.key(action).string(binding);
  w.end_object();
  w.key("videoOutput").begin_object();
  // The key is written even without a display, as null, so the object has the same shape either
  // way.
  w.key("display");
  if (s.video_output.display) {
    w.string(*s.video_output.display);
  } else {
    w.null();
  }
  w.key("enabled").boolean(s.video_output.enabled);
  w.end_object();
  w.end_object();
}

std::string settings_file_text(const Settings& settings) {
  json::Writer writer(json::Writer::Style::Pretty);
  write_settings(writer, settings);
  return writer.take();
}

std::expected<Settings, json::Error> parse_settings(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  // The file holds one object; the array form of a record is for IPC arguments only.
  if (value->kind() != json::Kind::Object)
    return std::unexpected(json::invalid_type(*value, "struct Settings").at(value->end()));
  // Filled field by field; when a later field is refused, this partly filled value is dropped with
  // the error.
  Settings s;
  auto read = json::read_record(
      *value, "Settings",
      {json::defaulted_field("theme", s.theme, Theme::Dark, read_theme),
       json::defaulted_field("keybindings", s.keybindings, {}, read_keybindings),
       json::defaulted_field("videoOutput", s.video_output, VideoOutputSettings{}, read_video_output)});
  if (!read) return std::unexpected(read.error().at(value->end()));
  return s;
}

std::expected<void, std::string> save_settings(const fs::path& folder, const Settings& settings) {
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("could not create " + folder.string() + ": " + error_text(ec));
  // Through a temporary file and a rename: a write cut short leaves the settings as they were, so
  // they really are back at the next launch.
  if (auto written =
          kiv_project::write_file_atomically(folder / "settings.json", settings_file_text(settings));
      !written)
    return std::unexpected(written.error().message());
  return {};
}

// The save callback captures this and uses mutex_, settings_ and unreadable_, so document_ is
// declared last: it is built after them and destroyed before them.
SettingsStore::SettingsStore(fs::path folder, Settings settings, KeptDocument::Failed failed)
    : folder_(std::move(folder)),
      settings_(std::move(settings)),
      document_(
          "the settings", "the settings folder",
          [this]() -> std::expected<void, std::string> {
            const auto copy = snapshot();
            // What a damaged file still holds is kept aside first; when it cannot be, nothing
            // replaces it.
            if (auto kept = unreadable_.before_replacing(file()); !kept) return kept;
            return save_settings(folder_, copy);
          },
          std::move(failed)) {}

std::shared_ptr<SettingsStore> SettingsStore::load(fs::path folder, KeptDocument::Failed failed) {
  Settings settings;
  // Starts out true so that a failing path needs no code of its own; read_into clears it only for
  // a missing file or a successful parse.
  bool unreadable = true;
  try {
    read_into(folder, settings, unreadable);
  } catch (const std::exception& e) {
    // Nothing in reading the settings may stop the start: the defaults, as for an unreadable file.
    settings = Settings{};
    // read_into may already have stored the parsed settings and cleared the flag when it throws,
    // for instance from its last log call, so both are set back.
    unreadable = true;
    log::warn(kTarget, "the settings file could not be opened; using the defaults", {log::Field::display("error", e.what())});
  }
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<SettingsStore> store(
      new SettingsStore(std::move(folder), std::move(settings), std::move(failed)));
  // Marked before the store is handed out, so that the first save already sees it.
  if (unreadable) store->unreadable_.mark_unreadable();
  return store;
}

void SettingsStore::read_into(const fs::path& folder, Settings& settings, bool& unreadable) {
  auto text = kiv_shared::read_whole_file(folder / "settings.json");
  if (!text) {
    // A missing file (or folder) is the first start: the defaults, and nothing to say.
    if (text.error() != ENOENT && text.error() != ENOTDIR) {
      log::warn(kTarget, "the settings file could not be opened; using the defaults",
                {log::Field::display("error", kiv_shared::os_error_text(text.error()))});
    } else {
      // With no file there, nothing needs keeping aside.
      unreadable = false;
    }
  } else if (!valid_utf8(*text)) {
    log::warn(kTarget, "the settings file could not be opened; using the defaults",
              {log::Field::display("error", "stream did not contain valid UTF-8")});
  } else if (auto parsed = parse_settings(*text); !parsed) {
    log::warn(kTarget, "the settings could not be read; using the defaults",
              {log::Field::display("error", parsed.error().to_string())});
  } else {
    settings = std::move(*parsed);
    unreadable = false;
    log::info(kTarget, "settings read", {{"theme", theme_key(settings.theme)}});
  }
}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// Runs `apply` under mutex_, which is not recursive, so `apply` must not call back into the store.
// The answer is copied under the same lock and therefore shows this change even when another
// thread makes its own right afterwards.
template <class Change>
Settings SettingsStore::change(Change&& apply, std::string_view failure_message) {
  Settings copy;
  {
    std::lock_guard lock(mutex_);
    apply(settings_);
    copy = settings_;
  }
  // Written after the settings lock is released, so a slow disk never holds up a reader. A write
  // that fails leaves the settings unsaved, to be written again.
  if (auto saved = document_.save(); !saved)
    log::warn(kTarget, failure_message, {log::Field::display("error", saved.error())});
  return copy;
}

Settings SettingsStore::set_theme(Theme theme) {
  return change([theme](Settings& s) { s.theme = theme; }, kThemeUnsaved);
}

Settings SettingsStore::set_keybinding(std::string action, std::optional<std::string> binding) {
  // Capturing by reference and moving out of the arguments is fine here, because change() runs the
  // callable once, before it returns.
  return change(
      [&](Settings& s) {
        if (binding) {
          s.keybindings.insert_or_assign(std::move(action), std::move(*binding));
        } else {
          // Erasing an action that has no entry does nothing.
          s.keybindings.erase(action);
        }
      },
      kBindingsUnsaved);
}

Settings SettingsStore::reset_keybindings() {
  return change([](Settings& s) { s.keybindings.clear(); }, kBindingsUnsaved);
}

Settings SettingsStore::remember_video_output(VideoOutputSettings output) {
  return change([&](Settings& s) { s.video_output = std::move(output); }, kThemeUnsaved);
}

}  // namespace kiv_desktop
