// The script interface the shell puts into every page of both windows, before any page script
// runs: `window.__TESKA_SHELL__`. Its presence is how a page knows it runs inside the program.
//
//   invoke(command, args)   a promise: the program's JSON answer, or a rejection with the
//                           program's message as a plain string
//   listen(event, handler)  a promise of a function that stops listening; `handler` is called
//                           with the payload of every event the shell emits under that name
//   emit(event, payload)    how the shell delivers an event (the shell calls it; pages need not)
//   openExternal(url)       asks the link opener; only the About page's addresses open
//   label                   "main" or "stage-video"
//   shell                   {name: "WebKitGTK", version}
//   mediaBase               the loopback media address, "http://127.0.0.1:<port>/<secret>/"
//
// The calls travel through two script message handlers with replies: "ipc" carries
// {command, args} (args as JSON text) and is answered with the answer's JSON text; "opener"
// carries the address.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kiv_desktop::shell {

inline constexpr std::string_view ipc_handler_name = "ipc";
inline constexpr std::string_view opener_handler_name = "opener";

// The names of the drag events the main window's page receives.
inline constexpr std::string_view drag_enter_event = "shell://drag-enter";
inline constexpr std::string_view drag_over_event = "shell://drag-over";
inline constexpr std::string_view drag_leave_event = "shell://drag-leave";
inline constexpr std::string_view drop_event = "shell://drop";

// `text` as a JSON string literal, quotes included. Also a valid JavaScript string literal: line
// and paragraph separators and "</" are escaped as well.
std::string json_quote(std::string_view text);

// The source of the injected script for one window.
std::string injected_script(std::string_view label, std::string_view shell_version,
                            std::string_view media_base);

// The script that delivers one event to a page. The payload's JSON text travels as a string and is
// parsed by the page, so a payload that is not JSON fails there and can never run as code.
std::string event_script(std::string_view event, std::string_view payload_json);
// The script that delivers several events of one name to a page, in their order; a payload that
// is not JSON is reported on the page's console and the others are still delivered.
std::string events_script(std::string_view event, std::span<const std::string> payloads_json);

}  // namespace kiv_desktop::shell
