#include "desktop/shell/config.hpp"

#include <algorithm>
#include <cmath>

namespace kiv_desktop::shell {

std::string page_address(std::string_view fragment) {
  std::string address;
  address.append(app_origin).append("/").append(index_page);
  if (!fragment.empty()) address.append("#").append(fragment);
  return address;
}

std::string content_security_policy(std::string_view media_origin) {
  std::string media;
  if (!media_origin.empty()) media.append(" ").append(media_origin);
  std::string policy = "default-src 'self'; img-src 'self' data:; media-src 'self' video:";
  policy.append(media);
  policy.append("; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' video:");
  return policy;
}

std::string media_origin_of(std::string_view media_base) {
  constexpr std::string_view scheme = "http://";
  if (!media_base.starts_with(scheme)) return {};
  auto rest = media_base.substr(scheme.size());
  auto end = rest.find('/');
  auto authority = rest.substr(0, end);
  auto colon = authority.rfind(':');
  auto host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return {};
  if (colon != std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return {};
    for (char c : port)
      if (c < '0' || c > '9') return {};
  }
  return std::string(scheme).append(authority);
}

namespace {

// Drawn once from shapes rather than stored as bytes: a rounded dark tile with a green play mark.
std::array<std::uint8_t, 16 * 16 * 4> draw_icon() {
  std::array<std::uint8_t, 16 * 16 * 4> pixels{};
  constexpr int n = window_icon_side;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      auto* p = &pixels[static_cast<std::size_t>((y * n + x) * 4)];
      // Rounded corners: the four corner pixels and their neighbours on the edge stay transparent.
      int dx = std::min(x, n - 1 - x);
      int dy = std::min(y, n - 1 - y);
      if (dx + dy < 2) continue;
      // The play mark: a triangle pointing right, its base on column 5, its tip at column 12.
      double xc = x + 0.5, yc = y + 0.5;
      bool mark = xc >= 5.0 && xc <= 12.0 && std::abs(yc - 8.0) <= (12.0 - xc) * 4.0 / 7.0;
      if (mark) {
        p[0] = 0x22, p[1] = 0xc5, p[2] = 0x5e;
      } else {
        p[0] = 0x12, p[1] = 0x16, p[2] = 0x1c;
      }
      p[3] = 0xff;
    }
  }
  return pixels;
}

}  // namespace

const std::array<std::uint8_t, 16 * 16 * 4>& default_window_icon() {
  static const auto icon = draw_icon();
  return icon;
}

}  // namespace kiv_desktop::shell
