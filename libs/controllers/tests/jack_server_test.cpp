// The road into JACK's client library, with JACK servers of the tests' own: a server that is not
// there is never asked for a client, however often the MIDI side looks; a server that goes away
// under the hub leaves nothing behind that a listing or a panic could trip over.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "controllers/hub.hpp"
#include "controllers/midi_backend.hpp"
#include "controllers/midi_panic.hpp"
#include "controllers/tests/controller_testing.hpp"
#include "controllers/tests/jack_opens.hpp"
#include "controllers/tests/jack_ports.hpp"
#include "tests/support/jack_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace kiv_controllers {
namespace {

using namespace std::chrono_literals;
using controller_testing::eventually;
using controller_testing::jack_clients_asked;
using controller_testing::wait_for_event;
using teska_testing::PrivateJackServer;
using teska_testing::ScopedEnv;
namespace ev = kiv_events;

struct JackRig {
  ev::EventBus bus{4096};
  ev::Subscription events = bus.subscribe();
  std::shared_ptr<controller_testing::RecordingSink> sink = std::make_shared<controller_testing::RecordingSink>();
  std::shared_ptr<ControllerService> service = std::make_shared<ControllerService>(bus, sink);
};

// Where JACK's client library looks for the server `name` of this user.
std::filesystem::path jack_socket_of(const std::string& name) {
  return "/dev/shm/jack_" + name + "_" + std::to_string(::getuid()) + "_0";
}

// A socket file at `path` that nobody listens on, as a server that was killed leaves its own.
class LeftSocket {
 public:
  explicit LeftSocket(std::filesystem::path path) : path_(std::move(path)) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    made_ = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~LeftSocket() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  bool made() const { return made_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
};

// However the server is missing, the hub's rescans, a listing and a panic reset each say JACK is not
// running without asking JACK's library for a client: such a request makes a thread of the library's
// own and frees what that thread works on a second later, begun or not.
TEST(JackWithoutItsServer, NothingAsksTheLibraryForAClient) {
  enum class Missing { NoSocket, ASocketNobodyListensOn, AnotherServerRuns };
  for (const Missing missing : {Missing::NoSocket, Missing::ASocketNobodyListensOn, Missing::AnotherServerRuns}) {
    SCOPED_TRACE(static_cast<int>(missing));
    PrivateJackServer named, other;
    ScopedEnv only("JACK_DEFAULT_SERVER", named.name().c_str());
    std::unique_ptr<LeftSocket> left;
    if (missing == Missing::ASocketNobodyListensOn) {
      left = std::make_unique<LeftSocket>(jack_socket_of(named.name()));
      ASSERT_TRUE(left->made());
    }
    if (missing == Missing::AnotherServerRuns) {
      ASSERT_TRUE(other.start());
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(jack_socket_of(other.name())); }, 20s))
          << other.log();
    }

    const auto asked = jack_clients_asked();
    JackRig rig;
    MidiHub hub = start_midi_hub(rig.service, rig.bus, {{MidiApi::Jack}, 20ms});
    // Told once three rescans in a row found no system.
    ASSERT_TRUE(eventually([&] {
      auto reach = hub.reach();
      return reach && !reach->has_value();
    }));
    EXPECT_EQ(hub.reach()->error().text(), "No MIDI system: JACK is not running");
    const auto ports = PlatformMidiBackend({MidiApi::Jack}).ports();
    ASSERT_FALSE(ports.has_value());
    EXPECT_EQ(ports.error().text(), "No MIDI system: JACK is not running");
    EXPECT_TRUE(PlatformPanicSink({MidiApi::Jack}).send_panic().has_value());
    hub.stop();
    EXPECT_EQ(jack_clients_asked(), asked) << "a client was asked of a JACK server that is not there";
  }
}

std::atomic<bool> g_watcher_told{false};

// A JACK server stopped under the hub, and at once a port listing (the Controllers page) and a Panic:
// the library, opening their clients, would free every client of the server that went, the hub's
// among them, which the hub would then close again.
TEST(JackServerGoneUnderTheHub, AListingAndAPanicAtOnceAreAnsweredAndTheServerBackIsFoundAgain) {
  PrivateJackServer server;
  ScopedEnv only("JACK_DEFAULT_SERVER", server.name().c_str());
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([] { return PlatformMidiBackend({MidiApi::Jack}).ports().has_value(); }, 20s))
      << server.log();

  JackRig rig;
  rig.service->replace_bindings({{MidiTrigger::note(0, 36), kiv_core::NextSong{}}});
  // Rescans far apart, so that the listing and the panic come between two of them, as a page's
  // listing or a pressed Panic comes between the program's rescans.
  MidiHub hub = start_midi_hub(rig.service, rig.bus, {{MidiApi::Jack}, 2s});
  ASSERT_TRUE(eventually([&] { return hub.reach() == std::optional(std::expected<void, MidiError>()); }, 20s));

  // A client of the test's own hears from the library that the server went. It is never closed
  // here: once its server is gone, the library itself lets it go with the next client it opens.
  g_watcher_told = false;
  jack_client_t* watcher = jack_client_open("teska-watcher", JackNoStartServer, nullptr);
  ASSERT_NE(watcher, nullptr);
  jack_on_shutdown(watcher, [](void*) { g_watcher_told = true; }, nullptr);
  server.stop();
  ASSERT_TRUE(eventually([] { return g_watcher_told.load(); }));

  auto listing = std::async(std::launch::async, [] { return PlatformMidiBackend({MidiApi::Jack}).ports(); });
  auto panic = std::async(std::launch::async, [] { return PlatformPanicSink({MidiApi::Jack}).send_panic(); });
  const auto ports = listing.get();
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error().text(), "No MIDI system: JACK is not running");
  EXPECT_TRUE(panic.get().has_value());

  // The server back: the hub, at its next rescans, finds a footswitch on it, and its presses work.
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([] { return PlatformMidiBackend({MidiApi::Jack}).ports().has_value(); }, 20s))
      << server.log();
  controller_testing::Footswitch footswitch("teska-fs-back", "out");
  ASSERT_TRUE(wait_for_event(
      rig.events,
      [&](const ev::Event& e) {
        auto* c = std::get_if<ev::ControllerConnected>(&e);
        return c && c->port.value == footswitch.id();
      },
      20s));
  bool handled = false;
  for (int attempt = 0; attempt < 4 && !handled; ++attempt) {
    footswitch.send({0x90, 36, 100});
    handled = rig.sink->wait_for(1, 3s);
  }
  EXPECT_TRUE(handled);
  hub.stop();
}

}  // namespace
}  // namespace kiv_controllers
