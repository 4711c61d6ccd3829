// The front end's one door into the core: every call of one of the program's own commands, from
// either window, is handed to `Dispatcher::dispatch`. It finds the command by its exact name,
// reads the arguments by key, runs the body on the calling thread (synchronous commands) or as a
// task of the async runtime (asynchronous ones), and answers exactly once: the answer's compact
// JSON text, or the plain message the front end's promise rejects with.
//
// The dispatcher makes no Show Mode check and takes no lock; what a command refuses, logs or locks
// is its body's business. It logs only a body that threw, which is a fault of ours. It keeps no
// state between calls.
//
// The shell hands over each call as `dispatch(label, command, Payload::from_text(args), respond)`
// and fails the call with `command_not_found(command)` when that answers false. Headless callers
// (tests, benchmarks) use `call`, which does both.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ipc/args.hpp"

namespace kiv_desktop {

class AppState;
class TaskRuntime;

// A command's answer: its JSON text, or the message the call fails with.
using Answer = std::expected<std::string, std::string>;

// The one answer of a call, which a body may hand on to be given later from another thread (the
// transport's lane, kiv_playback::CommandLane). Copies share it: the first answer goes to the
// caller and any later one is dropped. A call whose every copy goes unanswered (a step dropped at
// the program's end) is answered "the command {name} could not be carried out", so that no
// promise of the page stays open for ever.
class Reply {
 public:
  Reply(std::string command, std::function<void(Answer)> respond);
  // Any thread.
  void operator()(Answer answer) const;

 private:
  struct Once;
  std::shared_ptr<Once> once_;
};

// What the application says about itself in `app_info`.
struct AppInfo {
  std::string version;        // the configured version, "1.1.0"
  std::string shell_version;  // the web view's version, as the shell reports it
};

// The version of the program's configuration, and the WebKitGTK version this program was built
// against, which the shell replaces with the one it really runs on.
AppInfo build_app_info();

// What a command body is given.
struct CommandContext {
  AppState* state;  // null for the commands that use no application state
  const Args& args;
  const AppInfo& app;
  std::string_view label;  // the calling window: "main" or "stage-video"
};

enum class CommandMode : std::uint8_t {
  // Runs and answers on the calling thread (the user-interface thread).
  Sync,
  // Runs and answers as a task of the async runtime.
  Async,
  // Starts on the calling thread (its arguments read, what never waits done) and hands its end to
  // the transport's lane with its Reply: answered in its turn, after the transport's commands taken
  // before it. Listed as "async": its answer may come after calls made later.
  Ordered,
};

struct CommandEntry {
  std::string name;
  CommandMode mode = CommandMode::Sync;
  // False for the few commands that need no application state (`app_info`).
  bool uses_state = true;
  // The argument keys the body reads, in the order it reads them. The page's side is checked
  // against this list, and a body that reads a key not listed here is refused (see `Args`).
  std::vector<std::string> args;
  // Sync and Async: reads the arguments, runs the body and writes the answer.
  std::function<Answer(const CommandContext&)> run;
  // Ordered: reads the arguments and starts the body, which answers through the Reply.
  std::function<void(const CommandContext&, Reply)> start = {};
};

// An Ordered command of the application state.
CommandEntry ordered_command(std::string name, std::vector<std::string> args,
                             std::function<void(const CommandContext&, Reply)> start);

using CommandTable = std::vector<CommandEntry>;

// Every command whose body this build has.
CommandTable program_commands();

// "Command {name} not found": the shell's answer for a name outside the table.
std::string command_not_found(std::string_view name);

class Dispatcher {
 public:
  // `state` may be null only in tests of the "state not managed" answer.
  Dispatcher(CommandTable table, std::shared_ptr<AppState> state, std::shared_ptr<TaskRuntime> tasks,
             AppInfo app = build_app_info());
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Set-up, before the first call: the version the shell really runs on.
  void set_shell_version(std::string version);
  const AppInfo& app_info() const;

  // --- The user-interface thread --------------------------------------------------------------

  // Whether the name is in the table, byte for byte.
  bool contains(std::string_view name) const;

  // Runs one call. True when the name is in the table: `respond` is then called exactly once,
  // before this returns for a synchronous command, from a task for an asynchronous one, from the
  // transport's lane (or before this returns) for an ordered one. False when
  // it is not: nothing runs and `respond` is not called (the shell then answers
  // `command_not_found`).
  bool dispatch(std::string label, std::string name, Payload payload,
                std::function<void(Answer)> respond) const;

  // --- Any thread ------------------------------------------------------------------------------

  // As `dispatch` with the arguments as JSON text, waiting for the answer of an asynchronous or
  // ordered command too; a name outside the table answers `command_not_found`.
  Answer call(std::string_view label, std::string_view name, std::string_view args_json = "{}") const;

 private:
  // Shared with the tasks of asynchronous calls, which may outlive a call to the dispatcher.
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TaskRuntime> tasks_;
};

// ---- Helpers for the command modules ---------------------------------------------------------

// The JSON text null: what a command answers when it has nothing to answer.
inline Answer answer_null() {
  return std::string("null");
}

// A body's outcome that carries no value: null, or its error text.
inline Answer answer_done(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return answer_null();
}

// An identity in its 36-character lower-case form.
template <class Tag>
Answer answer_id(const kiv_shared::Id<Tag>& id) {
  json::Writer writer;
  writer.id(id);
  return writer.take();
}

// `value` written as the answer by `write` (json::Writer&, const T&).
template <class T, class Write>
Answer answer_json(const T& value, Write&& write) {
  json::Writer writer;
  write(writer, value);
  return writer.take();
}

}  // namespace kiv_desktop
