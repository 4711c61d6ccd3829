// The one road into JACK's client library: every JACK client the MIDI side makes (the hub's, a
// listing's, a panic reset's) is opened and closed here, on the MIDI worker's thread. The library
// has two traps that this keeps out of the way:
//
// - Asked for a client while no server runs, it still makes a thread of its own for the moment and
//   frees what that thread works on about a second later, whether the thread has begun or not: a
//   thread held back that long (a busy machine) calls into freed memory. So the server is looked
//   for first, where the library itself would reach it (its socket, named as the library names it,
//   and answering), and no client is asked for while none listens there: a machine without JACK
//   makes nothing and frees nothing, however often the MIDI side looks.
// - Once a server has gone away, the next client opened in the process makes the library free every
//   client of that server; one of ours closed after that would be closed twice. Each client of ours
//   hears from the library when its server goes (the shutdown callback), and before any other
//   client is opened, every client whose server went is let go, once. A server that went while the
//   library has not yet said so (no longer at the socket the client was opened on) is waited for,
//   up to a second, and its client let go all the same.
#pragma once

#include <jack/jack.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kiv_controllers::detail {

// Where the JACK server the library would reach now listens for its clients: the server named by
// JACK_DEFAULT_SERVER ("default" without it), at the socket the loaded client library would use
// (JACK's own under /dev/shm or $XDG_RUNTIME_DIR; PipeWire's under its runtime folder when the
// library is PipeWire's). None when nothing listens there, a socket left behind by a server that
// was killed included. Asks nothing of the server: a connection that is made and dropped at once,
// which the server takes for nothing.
std::optional<std::filesystem::path> jack_server_listening();

class JackClient {
 public:
  // A client named `name` of the server `jack_server_listening` finds, with its shutdown heard.
  // Every client of ours whose server went away is let go first. Fails, in the musician's words,
  // with "JACK is not running" when no server listens (no client is asked for), or as
  // `jack_refusal` says when the server would not take the client.
  static std::expected<std::unique_ptr<JackClient>, std::string> open(const char* name);

  JackClient(const JackClient&) = delete;
  JackClient& operator=(const JackClient&) = delete;
  // Closes the client, unless it was let go already.
  ~JackClient();

  // The client; null once it was let go (its server went away and another client was opened).
  jack_client_t* get() const;
  // Whether the client's server went away: the library said so, or the client was let go.
  bool gone() const;

  struct Entry;

 private:
  explicit JackClient(std::shared_ptr<Entry> entry);
  std::shared_ptr<Entry> entry_;
};

}  // namespace kiv_controllers::detail
