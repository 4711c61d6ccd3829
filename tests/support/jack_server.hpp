// A JACK server of a test's own (the dummy driver, no hardware) under a name no other server runs
// under, started when the test says, and ended (killed, if it will not end) with the object or with
// the thread that started it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace teska_testing {

class PrivateJackServer {
 public:
  PrivateJackServer();
  // A client still connected when its server went leaves its semaphore in /dev/shm, named after the
  // server: the name is this object's own, so what bears it goes too.
  ~PrivateJackServer();
  PrivateJackServer(const PrivateJackServer&) = delete;
  PrivateJackServer& operator=(const PrivateJackServer&) = delete;

  // The name clients reach it by (JACK_DEFAULT_SERVER).
  const std::string& name() const { return name_; }
  // Whether the server was started; it is up once a client can connect, which the test waits for
  // in its own way, within its own bound.
  bool start();
  // Asks the server to end, and kills it when it has not within a few seconds.
  void stop();
  // What the server wrote, for a failure's message.
  std::string log() const;

 private:
  std::string name_;
  TempDir folder_{"teska-jack"};
  std::filesystem::path log_ = folder_ / "jack.log";
  pid_t pid_ = -1;
};

}  // namespace teska_testing
