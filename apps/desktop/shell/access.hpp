// What a page may ask of the shell itself, beyond the program's own commands.
//
// Every page of either window may invoke every one of the program's commands: the shell never
// looks those up. The shell's own services are reached only from the two windows of the program,
// and the link opener opens only the About page's four addresses, so a page can never make the
// system open a file, a script or an arbitrary site.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kiv_desktop::shell {

// The About page's addresses. The front end shows the same four; these are the only external
// addresses the program opens.
namespace links {
inline constexpr std::string_view website = "https://teska.example.com";
inline constexpr std::string_view support_email = "support@teska.example.com";
inline constexpr std::string_view support_mail_address = "mailto:support@teska.example.com";
inline constexpr std::string_view eula = "https://teska.example.com/eula";
inline constexpr std::string_view privacy_policy = "https://teska.example.com/privacy";
}  // namespace links

// The shell services a page can call through the script interface.
enum class ShellService { OpenExternal };

std::string_view service_name(ShellService service);

// Whether the window labelled `label` may call `service`: only "main" and "stage-video" may, and
// each of them may call every service. A refusal names the service.
std::expected<void, std::string> check_service(std::string_view label, ShellService service);

// Whether `address` is one of the four About addresses. The site's front page passes with or
// without its closing "/"; anything else (another path, a query, plain http, another mail
// address, "tel:", "file:") is refused with a text naming the address.
std::expected<void, std::string> check_external_address(std::string_view address);

}  // namespace kiv_desktop::shell
