// The loopback media address: an HTTP server of the program's own on 127.0.0.1, on a port the
// system picks, with a secret drawn for each run as the first segment of every path. WebKitGTK's
// media player cannot load media from a custom scheme, so the pages' video and audio elements load
// the library's media from here ("mediaBase" in the pages' script interface); what a request may
// have is decided by `media_http::route_request` and answered by the handler.
//
// One thread ("kiv-media") owns every connection and does all their socket work without blocking;
// a few workers ("kiv-media-w") read the files, so that a slow disk never holds a connection that
// is only waiting for bytes, and a slow client never holds a worker. What one client can take is
// bounded: a head of at most 16 KiB that must arrive whole within its time, one answer (at most 4
// MiB) at a time per connection, a fixed number of connections (when all are taken, the one that
// has waited longest for a request makes room, else one whose client has stopped taking bytes).
// A client that stops taking its answer keeps its connection until the place is needed: a media
// player stops reading once it has buffered far enough, and reads on minutes later.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/media/answers.hpp"
#include "desktop/media/http.hpp"

namespace kiv_desktop {

class MediaServer {
 public:
  struct Options {
    std::size_t max_connections = 16;
    // From a connection's opening, or the end of its last answer, until its next whole head.
    std::chrono::milliseconds request_timeout{15000};
    // How long a client may take no byte of an answer before its connection may make room for
    // a new one.
    std::chrono::milliseconds write_stall{30000};
    std::size_t workers = 4;
    media_http::Limits limits;
  };

  // One request that passed the address's checks.
  struct Request {
    std::string media_path;  // after the secret, without the query: "/<asset id>"
    std::optional<std::string> range;
    bool head_only = false;
    std::chrono::steady_clock::time_point arrival;  // when its head was complete
  };
  // Runs on a worker; answers the request. Throwing answers 500.
  using Handler = std::function<MediaAnswer(const Request&)>;

  // Binds 127.0.0.1 on a free port and starts serving. Fails with the system's text.
  static std::expected<std::unique_ptr<MediaServer>, std::string> start(Handler handler, Options options);
  static std::expected<std::unique_ptr<MediaServer>, std::string> start(Handler handler) {
    return start(std::move(handler), Options{});
  }

  // Stops serving: every connection is closed and the threads are joined.
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:<port>/<secret>/"
  const std::string& base() const;
  std::uint16_t port() const;

  // Runs `job` on one of the server's workers; the "video" scheme's requests share them. Dropped
  // once the server is stopping.
  void post(std::function<void()> job);

  struct Impl;

 private:
  explicit MediaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv_desktop
