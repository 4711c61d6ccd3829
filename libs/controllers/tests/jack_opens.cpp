#include "controllers/tests/jack_opens.hpp"

#include <jack/jack.h>

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<std::uint64_t> g_jack_clients_asked{0};
}  // namespace

// The linker sends every call of `jack_client_open` here (--wrap, CMakeLists.txt) and the real one
// to `__real_jack_client_open`. No caller in the process passes the options that take more
// arguments, so the call is passed on as it came.
extern "C" jack_client_t* __real_jack_client_open(const char* name, jack_options_t options, jack_status_t* status,
                                                  ...);

extern "C" jack_client_t* __wrap_jack_client_open(const char* name, jack_options_t options, jack_status_t* status,
                                                  ...) {
  if (options & (JackServerName | JackLoadName | JackLoadInit | JackSessionID)) std::abort();
  g_jack_clients_asked.fetch_add(1);
  return __real_jack_client_open(name, options, status);
}

namespace controller_testing {

std::uint64_t jack_clients_asked() {
  return g_jack_clients_asked.load();
}

}  // namespace controller_testing
