// Children that go with the process that started them, however it ends.
#pragma once

#include <string>
#include <vector>

namespace teska_testing {

// The command line that runs `argv` so that the kernel sends it `signal` (by name) when its parent
// goes, kill -9 included: a test or benchmark killed halfway leaves no program, player or load
// running. The kernel acts when the thread that started the child ends, so start it from one that
// outlives it. (Not for a server that changes its user on start: that clears the request.)
inline std::vector<std::string> bound_to_parent(std::vector<std::string> argv,
                                                const std::string& signal = "KILL") {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", signal, "--"});
  return argv;
}

}  // namespace teska_testing
