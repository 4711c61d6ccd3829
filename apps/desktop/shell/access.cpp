/*
 * Two independent checks, one on the calling window's label and one on the address to open; each
 * answers success or a refusal text and opens nothing itself.
 */
#include "desktop/shell/access.hpp"

#include <array>

#include "desktop/shell/config.hpp"

namespace kiv_desktop::shell {

std::string_view service_name(ShellService service) {
  switch (service) {
    case ShellService::OpenExternal:
      return "openExternal";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::expected<void, std::string> check_service(std::string_view label, ShellService service) {
  if (label == main_label || label == stage_video_label) return {};
  return std::unexpected(
      std::string("the window \"").append(label).append("\" may not call ").append(service_name(service)));
}

std::expected<void, std::string> check_external_address(std::string_view address) {
  // The site's root with its path written out is the same address as the bare site.
  std::string root_with_slash = std::string(links::website) + "/";
  // The second entry is a view into root_with_slash, so that string must outlive the loop.
  const std::array<std::string_view, 5> allowed = {links::website, root_with_slash, links::eula,
                                                   links::privacy_policy, links::support_mail_address};
  // Compared byte for byte, so another letter case is refused.
  for (auto a : allowed)
    if (address == a) return {};
  return std::unexpected(std::string("not allowed to open ").append(address));
}

}  // namespace kiv_desktop::shell
