/*
 * Runs jackd as a child process held by its pid, under a name that is also the key to its
 * leftovers in shared memory.
 */
#include "tests/support/jack_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tests/support/bound_child.hpp"
#include "tests/support/services.hpp"

namespace teska_testing {

namespace {
// Shared by all objects in the process: fetch_add gives the value before the addition, so names
// end in 0, then 1, while the process id separates test programs.
std::atomic<int> g_servers{0};
}

PrivateJackServer::PrivateJackServer()
    : name_("teska-own-" + std::to_string(::getpid()) + "-" + std::to_string(g_servers.fetch_add(1))) {}

PrivateJackServer::~PrivateJackServer() {
  stop();
  std::error_code ignored;
  // The underscores on both sides keep a name ending in -1 from matching one ending in -12.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored))
    if (entry.path().filename().string().find("_" + name_ + "_") != std::string::npos)
      std::filesystem::remove(entry.path(), ignored);
}

bool PrivateJackServer::start() {
  pid_ = spawn_process(
      bound_to_parent({"jackd", "--no-realtime", "-S", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256"}), {},
      log_);
  return pid_ > 0;
}

void PrivateJackServer::stop() {
  // The destructor calls this after an explicit stop too; the pid of -1 ends that second call
  // here.
  if (pid_ <= 0) return;
  end_child(pid_, SIGTERM);
  pid_ = -1;
}

std::string PrivateJackServer::log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace teska_testing
