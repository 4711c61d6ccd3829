// The program's fixed configuration: who it is, the main window it opens at start, the content
// security policy its pages run under, and the addresses of its pages. Compiled in; nothing of it
// is read from a file or changed while the program runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv_desktop::shell {

inline constexpr std::string_view product_name = "TESKA";
inline constexpr std::string_view product_version = "1.1.0";
inline constexpr std::string_view app_identifier = "app.teska.desktop";
inline constexpr std::string_view package_name = "kiv-desktop";
inline constexpr std::string_view package_description =
    "The desktop adapter. Wires the core to a window, a sound card and a MIDI port.";

// The two window labels. Pages learn theirs from the injected script interface.
inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view stage_video_label = "stage-video";

// The origin every page of the program is served from, on the program's own "app" scheme.
inline constexpr std::string_view app_scheme = "app";
inline constexpr std::string_view app_origin = "app://localhost";
inline constexpr std::string_view index_page = "index.html";
// The stage-video window shows the same page with this hash.
inline constexpr std::string_view stage_video_fragment = "video";

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The main window: 1280 x 800 restored and centred, opened maximised, never smaller than 960 x 600.
inline constexpr std::string_view main_window_title = "TESKA";
inline constexpr Size main_window_size{1280, 800};
inline constexpr Size main_window_min_size{960, 600};

// "app://localhost/index.html" followed by "#fragment" when one is given.
std::string page_address(std::string_view fragment = {});

// The content security policy of every page of both windows. Scripts and styles come only from
// the program's own origin (inline styles allowed, no inline script, no evaluation of text);
// images also from data: addresses; audio and video from the own origin, the "video" scheme and
// the loopback media server (`media_origin`, such as "http://127.0.0.1:40123", left out when
// empty); requests to the own origin and the "video" scheme (ranged reads of media).
std::string content_security_policy(std::string_view media_origin);

// The origin ("http://127.0.0.1:40123") of a media base address ("http://127.0.0.1:40123/s3cr3t/"),
// or "" when the address is not an http address on a loopback host.
std::string media_origin_of(std::string_view media_base);

// The default window icon: 16 x 16 pixels, 4 bytes a pixel (red, green, blue, alpha), row by row
// from the top: the product's mark, a dark tile with the green accent.
inline constexpr int window_icon_side = 16;
const std::array<std::uint8_t, 16 * 16 * 4>& default_window_icon();

}  // namespace kiv_desktop::shell
