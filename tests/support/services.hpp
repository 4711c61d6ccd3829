// What a test needs to reach the private services that CTest starts for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace teska_testing {

// The folder the service fixtures keep their sockets and logs in ($TESKA_SERVICES_DIR).
std::filesystem::path services_dir();
// The repository's root ($TESKA_SOURCE_DIR).
std::filesystem::path source_dir();

// Runs a shell command and answers its standard output, or nothing when it exits non-zero.
std::optional<std::string> run_command(const std::string& command);

// Whether the process has ended (it is gone, or only its exit status is left to collect).
bool process_gone(pid_t pid);

}  // namespace teska_testing
