// How many JACK clients this test process has asked JACK's client library for, through any code
// linked into it (the library under test included): the executable is linked with every call to
// `jack_client_open` passing through a counter on its way to the real library.
#pragma once

#include <cstdint>

namespace controller_testing {

std::uint64_t jack_clients_asked();

}  // namespace controller_testing
