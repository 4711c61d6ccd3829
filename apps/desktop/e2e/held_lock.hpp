// Starting the real program in a mount namespace of its own whose /dev/shm holds a JACK metadata
// database whose lock a dead client left held (the fixture beside the repository), as a person
// would meet it on a machine where that happened, without touching the machine's own /dev/shm.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "apps/desktop/e2e/program_support.hpp"

namespace teska_e2e {

inline bool held_lock_available() {
  return std::filesystem::exists(std::filesystem::path(TESKA_HELD_JACK_LOCK) / "__db.001") &&
         !std::string_view(TESKA_HELD_JACK_LOCK_UNSHARE).empty() && std::filesystem::is_directory("/mnt") &&
         ::geteuid() == 0;
}

// A script in `home` that starts the program (with its arguments) in such a namespace.
inline std::string held_lock_wrapper(const Home& home) {
  const auto script = home.path() / "teska-held-jack-lock";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nexec /bin/sh '" << TESKA_HELD_JACK_LOCK_SCRIPT << "' '" << TESKA_HELD_JACK_LOCK
        << "' '" << TESKA_PROGRAM << "' \"$@\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script.string();
}

}  // namespace teska_e2e
