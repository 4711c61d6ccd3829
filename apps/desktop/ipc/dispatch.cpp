/*
 * Looks up a command by name in a fixed table and turns the run of its body into one answer, on
 * the calling thread, in a runtime task or through a Reply. The constructor fills the table and
 * its name index once, and later calls only read them. `dispatch` picks the path by the entry's
 * mode, and both paths check for application state, build the arguments and run the body under
 * `guarded`, so an exception becomes an error answer. `call` wraps `dispatch` in a promise and
 * blocks until the answer is there.
 */
#include "desktop/ipc/dispatch.hpp"

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "desktop/runtime/tasks.hpp"
#include "desktop/shell/config.hpp"
#include "shared/log.hpp"

#ifndef TESKA_WEBKITGTK_VERSION
#define TESKA_WEBKITGTK_VERSION ""
#endif

namespace kiv_desktop {
namespace {

constexpr std::string_view kTarget = "kiv_desktop::dispatch";

std::string state_not_managed(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

}  // namespace

AppInfo build_app_info() {
  return AppInfo{std::string(shell::product_version), TESKA_WEBKITGTK_VERSION};
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Shared by all copies of one Reply. An empty `respond` means the answer has been given; `command`
// is kept only for the message of a call nobody answered.
struct Reply::Once {
  std::string command;
  std::mutex mutex;
  std::function<void(Answer)> respond;

  // Runs when the last copy of the Reply is gone, so no other thread can be answering and the
  // mutex is not needed.
  ~Once() {
    if (respond) respond(std::unexpected("the command " + command + " could not be carried out"));
  }
};

Reply::Reply(std::string command, std::function<void(Answer)> respond) : once_(std::make_shared<Once>()) {
  once_->command = std::move(command);
  once_->respond = std::move(respond);
}

void Reply::operator()(Answer answer) const {
  std::function<void(Answer)> respond;
  {
    // The callback is taken out under the lock but called after it is released. Of two threads
    // answering at once, the second swaps out an empty function and its answer is dropped, and the
    // callback never runs with the mutex held.
    std::lock_guard lock(once_->mutex);
    respond.swap(once_->respond);
  }
  if (respond) respond(std::move(answer));
}

CommandEntry ordered_command(std::string name, std::vector<std::string> args,
                             std::function<void(const CommandContext&, Reply)> start) {
  // Positional: `true` is `uses_state`, and the empty braces leave `run` unset, since an Ordered
  // entry is only ever started.
  return CommandEntry{std::move(name), CommandMode::Ordered, true, std::move(args), {}, std::move(start)};
}

struct Dispatcher::Shared {
  CommandTable table;
  std::unordered_map<std::string_view, const CommandEntry*> by_name;
  std::shared_ptr<AppState> state;
  AppInfo app;

  Answer run(const CommandEntry& entry, std::string_view label, const Payload& payload) const;
  void start(const CommandEntry& entry, std::string_view label, const Payload& payload,
             const Reply& reply) const;
};

Dispatcher::Dispatcher(CommandTable table, std::shared_ptr<AppState> state,
                       std::shared_ptr<TaskRuntime> tasks, AppInfo app)
    : shared_(std::make_shared<Shared>()), tasks_(std::move(tasks)) {
  shared_->table = std::move(table);
  shared_->state = std::move(state);
  shared_->app = std::move(app);
  shared_->by_name.reserve(shared_->table.size());
  // The keys are views into the names held by `table` and the values point at its entries, so the
  // table must not grow, shrink or be reassigned from here on. If a name occurs twice, `emplace`
  // keeps the first entry.
  for (const auto& entry : shared_->table) shared_->by_name.emplace(entry.name, &entry);
}

void Dispatcher::set_shell_version(std::string version) {
  // Written without a lock, while bodies get this same AppInfo by reference; hence it belongs
  // before the first call.
  shared_->app.shell_version = std::move(version);
}

const AppInfo& Dispatcher::app_info() const {
  return shared_->app;
}

bool Dispatcher::contains(std::string_view name) const {
  return shared_->by_name.contains(name);
}

namespace {

// Runs a body; should it throw (it never does by design), the call still gets its answer and the
// program goes on.
template <class Body>
Answer guarded(const CommandEntry& entry, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    kiv_shared::log::error(kTarget, "a command failed unexpectedly",
                           {{"command", entry.name}, {"error", e.what()}});
    return std::unexpected("the command " + entry.name + " failed: " + e.what());
  } catch (...) {
    kiv_shared::log::error(kTarget, "a command failed unexpectedly",
                           {{"command", entry.name}, {"error", "unknown exception"}});
    return std::unexpected("the command " + entry.name + " failed");
  }
}

}  // namespace

Answer Dispatcher::Shared::run(const CommandEntry& entry, std::string_view label,
                               const Payload& payload) const {
  AppState* state_used = nullptr;
  if (entry.uses_state) {
    if (!state) return std::unexpected(state_not_managed(entry.name));
    state_used = state.get();
  }
  const Args args(entry.name, payload, entry.args);
  return guarded(entry, [&] { return entry.run(CommandContext{state_used, args, app, label}); });
}

void Dispatcher::Shared::start(const CommandEntry& entry, std::string_view label, const Payload& payload,
                               const Reply& reply) const {
  AppState* state_used = nullptr;
  if (entry.uses_state) {
    if (!state) return reply(std::unexpected(state_not_managed(entry.name)));
    state_used = state.get();
  }
  // Lives only until this function returns, and the context refers to it. An Ordered body must
  // therefore read its arguments before it hands work on, and keep none of the context's
  // references.
  const Args args(entry.name, payload, entry.args);
  // A body that threw has answered nothing yet, or its answer stands (a Reply answers once).
  auto failed = guarded(entry, [&]() -> Answer {
    entry.start(CommandContext{state_used, args, app, label}, reply);
    // Only marks that the body returned without throwing; this null is never sent to the caller.
    return answer_null();
  });
  if (!failed) reply(std::move(failed));
}

bool Dispatcher::dispatch(std::string label, std::string name, Payload payload,
                          std::function<void(Answer)> respond) const {
  const auto found = shared_->by_name.find(name);
  if (found == shared_->by_name.end()) return false;
  const CommandEntry& entry = *found->second;
  if (entry.mode == CommandMode::Ordered) {
    shared_->start(entry, label, payload, Reply(entry.name, std::move(respond)));
    return true;
  }
  if (entry.mode == CommandMode::Sync) {
    respond(shared_->run(entry, label, payload));
    return true;
  }
  // The whole call moves into the task, which reads the arguments too: a bad argument of an
  // asynchronous command is answered from there as well.
  auto respond_shared = std::make_shared<std::function<void(Answer)>>(std::move(respond));
  // The task holds `shared`, which keeps the table and thus `entry` alive even if the dispatcher
  // is gone. `respond_shared` is copied, not moved, so the callback is still at hand below when
  // there is no runtime or the spawn is refused.
  const bool spawned = tasks_ && tasks_->spawn([shared = shared_, &entry, label = std::move(label),
                                                payload = std::move(payload), respond_shared] {
    (*respond_shared)(shared->run(entry, label, payload));
  });
  if (!spawned) (*respond_shared)(std::unexpected("the command " + entry.name + " could not be started"));
  return true;
}

Answer Dispatcher::call(std::string_view label, std::string_view name, std::string_view args_json) const {
  // Held by the callback as well, so the promise lives as long as whoever is to answer.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = promise->get_future();
  if (!dispatch(std::string(label), std::string(name), Payload::from_text(args_json),
                [promise](Answer answer) { promise->set_value(std::move(answer)); })) {
    return std::unexpected(command_not_found(name));
  }
  return answered.get();
}

}  // namespace kiv_desktop
