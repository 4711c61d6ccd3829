/*
 * Finds the tests' folders from environment variables, and runs, ends and checks on processes.
 * run_command() waits for its command, while spawn_process() returns at once with a child that
 * stays the caller's to collect, which end_child() does. process_gone() only reads /proc, so it
 * also works on processes that are not this one's children and leaves their exit status alone.
 */
#include "tests/support/services.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace teska_testing {

std::filesystem::path services_dir() {
  const char* dir = std::getenv("TESKA_SERVICES_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path() / "teska-services";
}

std::filesystem::path source_dir() {
  const char* dir = std::getenv("TESKA_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

std::filesystem::path socket_folder_base() {
  const char* isolated = std::getenv("TESKA_ISOLATED");
  return isolated && std::string_view(isolated) == "1" ? "/dev/shm" : "/tmp";
}

std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  // A command ended by a signal counts as failed too, and the output read so far is discarded.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

pid_t spawn_process(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env, const std::filesystem::path& log) {
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Inherited entries that `env` replaces are left out, so that the child does not get the same
    // name twice.
    for (const auto& over : env) replaced = replaced || over.first == name;
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  // Pointers are gathered only once `entries` is complete: adding to it could move the strings and
  // leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  if (!log.empty()) {
    ::posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_adddup2(&files, 1, 2);
  }
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&files);
  return failed == 0 ? pid : -1;
}

void end_child(pid_t pid, int signal) {
  ::kill(pid, signal);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Zero means still running. The child's pid, now collected, or -1 when there is no such child to
  // wait for, ends the loop.
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The program's name stands in parentheses and may itself contain spaces or a ')', so the state
  // letter is sought after the last one: in "42 (a) b) Z 1" it is the Z, two characters on.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() &&
         (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

}  // namespace teska_testing
