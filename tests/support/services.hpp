// What a test needs to reach the private services that CTest starts for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace teska_testing {

// The folder the service fixtures keep their sockets and logs in ($TESKA_SERVICES_DIR).
std::filesystem::path services_dir();
// The repository's root ($TESKA_SOURCE_DIR).
std::filesystem::path source_dir();

// Where a test keeps a folder that holds sockets: /tmp, or in an isolated run (TESKA_ISOLATED) the
// run's own /dev/shm, which goes with the run however it ends. Either keeps a socket's path short.
std::filesystem::path socket_folder_base();

// Runs a shell command and answers its standard output, or nothing when it exits non-zero.
std::optional<std::string> run_command(const std::string& command);

// Starts `args` (its program looked up in PATH) with this process's environment and `env` over it,
// its output appended to `log` when one is given: the child's process, or -1.
pid_t spawn_process(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    const std::filesystem::path& log = {});

// Sends `signal` to the child `pid` and waits for it to end, killing it when it has not within
// five seconds; its exit status is collected.
void end_child(pid_t pid, int signal);

// Whether the process has ended (it is gone, or only its exit status is left to collect).
bool process_gone(pid_t pid);

}  // namespace teska_testing
