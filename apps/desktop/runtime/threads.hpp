// The program's own background threads: each carries its given name, catches whatever escapes its
// body (logging it, so that no exception ends the process), and stops when asked, so that the
// program can stop them in order at its end and tests can stop them at all.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace kiv_desktop {

// Starts a thread named `name` (at most 15 bytes) that runs `body` with its stop token. Answers
// the system's text when no thread could be created. An exception escaping `body` is logged as
// "a background thread failed" (target `kiv_desktop`, fields `thread` and `error`) and ends the
// thread only.
std::expected<std::jthread, std::string> start_thread(std::string name,
                                                      std::function<void(std::stop_token)> body);

// Waits `period`, or less when a stop is requested. Answers false when a stop was requested.
bool pause_for(const std::stop_token& stop, std::chrono::milliseconds period);

}  // namespace kiv_desktop
