/*
 * Carries window operations from any thread to the UI thread and brings their results back. A
 * worker's call is posted as a task that fills a slot the worker waits on, while a call already on
 * the UI thread runs at once. Closing sets one flag under both locks: it first waits for calls
 * that are inside the shell, then releases the waiting workers with an error. Window events feed
 * the watchers, which are touched on the UI thread alone and so need no lock.
 */
#include "desktop/windows/stage.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace kiv_desktop {

namespace {

constexpr std::string_view kClosing = "the program is closing its windows";

// Keeps only the message of a shell error, so that its type does not reach the callers of
// `StageWindows`.
std::expected<void, std::string> plain(std::expected<void, shell::ShellError> done) {
  if (!done) return std::unexpected(done.error().message);
  return {};
}

}  // namespace

struct ShellStageWindows::Shared {
  // Taken when the constructor makes this object, which is why that must happen on the UI thread.
  // With another thread's id here, a call from the UI thread would post a task to itself and block
  // waiting for it.
  std::thread::id ui = std::this_thread::get_id();
  // Held shared by every call that touches the shell from another thread, and exclusively by
  // `close`, so that once closed no call reaches a shell that is about to go.
  // The UI thread needs no hold: it is the thread that closes, and what it runs may call back in
  // (a destroyed window's watcher emits), which a second hold of the same thread must not meet.
  std::shared_mutex use;
  // Written with both `use` and `mutex` held, so holding either one is enough to keep it from
  // changing.
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::condition_variable answered;
  // UI thread only.
  std::map<std::string, std::function<void()>, std::less<>> watchers;
};

ShellStageWindows::ShellStageWindows(shell::Shell& shell)
    : shell_(shell), shared_(std::make_shared<Shared>()) {}

ShellStageWindows::~ShellStageWindows() {
  close();
}

template <class F>
auto ShellStageWindows::on_ui(F&& f) -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  // Posting from the UI thread and then waiting would block the very thread that has to run the
  // task.
  if (std::this_thread::get_id() == shared_->ui) {
    if (shared_->closed) return std::unexpected(std::string(kClosing));
    return f();
  }
  // The queued task owns its share of the slot and of `Shared`, so it can still make its check of
  // `closed` after the caller has been answered or this object has gone.
  auto slot = std::make_shared<std::optional<R>>();
  {
    // Released before the wait below. If a worker kept it while waiting, `close` on the UI thread
    // would block for it, and the task the worker waits for could not run.
    std::shared_lock use(shared_->use);
    if (shared_->closed) return std::unexpected(std::string(kClosing));
    shell_.post([shared = shared_, slot, f = std::forward<F>(f)]() mutable {
      // Held while `f` runs, so that whoever closes from another thread waits for it; a task that
      // comes after the close does nothing (its caller has already been answered).
      std::shared_lock running(shared->use);
      if (shared->closed) return;
      R result = f();
      std::lock_guard lock(shared->mutex);
      *slot = std::move(result);
      shared->answered.notify_all();
    });
  }
  std::unique_lock lock(shared_->mutex);
  shared_->answered.wait(lock, [&] { return slot->has_value() || shared_->closed; });
  // The slot is looked at before the flag, so a result that arrived just ahead of the close is
  // still handed over.
  if (!slot->has_value()) return std::unexpected(std::string(kClosing));
  return std::move(**slot);
}

std::expected<std::vector<shell::Display>, std::string> ShellStageWindows::displays() {
  return on_ui([this] { return shell_.displays(); });
}

std::optional<std::string> ShellStageWindows::display_of(std::string_view label) {
  auto found = on_ui([this, label = std::string(label)] { return shell_.display_of(label); });
  // None covers both a display that cannot be told and a program that is closing.
  return found ? *found : std::nullopt;
}

bool ShellStageWindows::has_window(std::string_view label) {
  return on_ui([this, label = std::string(label)] { return shell_.has_window(label); }).value_or(false);
}

std::expected<void, std::string> ShellStageWindows::open_window(const shell::WindowOptions& wanted) {
  auto done = on_ui([this, wanted] { return plain(shell_.open_window(wanted)); });
  // The outer failure is the closing, the inner one the shell's own; both reach the caller as
  // plain text. The operations below do the same.
  return done ? *done : std::unexpected(done.error());
}

std::expected<void, std::string> ShellStageWindows::set_position(std::string_view label, shell::Point outer) {
  auto done =
      on_ui([this, label = std::string(label), outer] { return plain(shell_.set_position(label, outer)); });
  return done ? *done : std::unexpected(done.error());
}

std::expected<void, std::string> ShellStageWindows::set_size(std::string_view label, shell::Size inner) {
  auto done =
      on_ui([this, label = std::string(label), inner] { return plain(shell_.set_size(label, inner)); });
  return done ? *done : std::unexpected(done.error());
}

std::expected<void, std::string> ShellStageWindows::show_window(std::string_view label) {
  auto done = on_ui([this, label = std::string(label)] { return plain(shell_.show_window(label)); });
  return done ? *done : std::unexpected(done.error());
}

std::expected<void, std::string> ShellStageWindows::set_fullscreen(std::string_view label, bool fullscreen) {
  auto done = on_ui([this, label = std::string(label), fullscreen] {
    return plain(shell_.set_fullscreen(label, fullscreen));
  });
  return done ? *done : std::unexpected(done.error());
}

std::expected<void, std::string> ShellStageWindows::destroy_window(std::string_view label) {
  auto done = on_ui([this, label = std::string(label)] { return plain(shell_.destroy_window(label)); });
  return done ? *done : std::unexpected(done.error());
}

std::expected<void, std::string> ShellStageWindows::emit(std::string_view event,
                                                         std::string_view payload_json) {
  // Goes straight to the shell from the calling thread instead of through `on_ui`. On the UI
  // thread the lock stays empty and holds nothing.
  std::shared_lock<std::shared_mutex> use;
  if (std::this_thread::get_id() != shared_->ui) use = std::shared_lock(shared_->use);
  if (shared_->closed) return std::unexpected(std::string(kClosing));
  shell_.emit(event, payload_json);
  return {};
}

std::expected<void, std::string> ShellStageWindows::watch(std::string_view label,
                                                          std::function<void()> gone) {
  auto done = on_ui([this, label = std::string(label), gone = std::move(gone)]() mutable {
    // Checked and registered in one task on the UI thread, so the window cannot be destroyed there
    // in between. A second watch on the same label replaces the first.
    if (!shell_.has_window(label)) return false;
    shared_->watchers[label] = std::move(gone);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  if (!*done)
    return std::unexpected(std::string("there is no window labelled \"") + std::string(label) + "\"");
  return {};
}

void ShellStageWindows::close() {
  // Same order as in a posted task, `use` before `mutex`. A repeated close, such as the
  // destructor's, changes nothing.
  std::unique_lock use(shared_->use);
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  shared_->answered.notify_all();
}

void ShellStageWindows::on_window_event(const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::Destroyed) return;
  auto it = shared_->watchers.find(event.label);
  if (it == shared_->watchers.end()) return;
  // Taken out of the map before it is called, so it runs once and may itself watch the same label
  // again.
  auto gone = std::move(it->second);
  shared_->watchers.erase(it);
  if (gone) gone();
}

}  // namespace kiv_desktop
