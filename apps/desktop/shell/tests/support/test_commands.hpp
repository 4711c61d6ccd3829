// The commands the tests call from the test page, answered alike by a shell inside a test and by
// the probe program:
//   echo    answers its arguments
//   fail    is refused with "the song is missing"
//   later   answers its arguments from a thread of its own, as an asynchronous command does
// Every other command is refused with "Command <name> not found". Header only: the probe is a
// program of its own.
#pragma once

#include <thread>
#include <utility>

#include "desktop/shell/shell.hpp"

namespace kiv_desktop::shell::testing {

inline void answer_test_command(Call call, Reply reply) {
  if (call.command == "echo") {
    reply.resolve(call.args);
  } else if (call.command == "fail") {
    reply.reject("the song is missing");
  } else if (call.command == "later") {
    std::thread([r = std::move(reply), args = call.args]() mutable { r.resolve(args); }).detach();
  } else {
    reply.reject("Command " + call.command + " not found");
  }
}

}  // namespace kiv_desktop::shell::testing
