// The windows and displays of the stage video as a headless test sets them: displays of its
// choosing, windows that exist only here, and every request written down. Safe from any thread,
// as the real one is.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/windows/stage.hpp"

namespace desktop_testing {

// Keeps windows as plain records in a map, so that code driving the stage can be tested without a
// screen. Requests about windows and displays are first written down by note and then answered
// under the mutex; those that change a window look up its record by label and give an error when
// there is none. Destroying a window also calls the callback that watch stored for it. One
// non-recursive mutex guards the records, lists and preset failures, so a method must let go of it
// before calling another that takes it.
class FakeStageWindows final : public kiv_desktop::StageWindows {
 public:
  struct Window {
    kiv_desktop::shell::WindowOptions options;
    // Empty until set_position succeeds, as size is until set_size does, so a test can tell a
    // window never placed from one placed at 0,0.
    std::optional<kiv_desktop::shell::Point> position;
    std::optional<kiv_desktop::shell::Size> size;
    // Starts as the options' visible flag: a window opened visible counts as shown without any
    // show_window.
    bool shown = false;
    bool fullscreen = false;
  };

  // --- What the test sets ---
  void set_displays(std::vector<kiv_desktop::shell::Display> displays, std::optional<std::string> main_on) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
    main_on_ = std::move(main_on);
  }
  // The error stays armed: every show_window fails with it until the test passes nullopt.
  void fail_show(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    fail_show_ = std::move(error);
  }
  void fail_fullscreen(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    fail_fullscreen_ = std::move(error);
  }
  // Each request lets the other threads run first, so that two callers racing interleave: what a
  // race test needs to provoke, never what an assertion waits for.
  bool yielding = false;

  // --- What the test reads ---
  std::optional<Window> window(const std::string& label) const {
    // Hands out a copy, so what the test holds doesn't change with later requests; ask again to
    // see them.
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? std::nullopt : std::optional<Window>(it->second);
  }
  std::vector<std::string> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t most_windows_at_once() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  // The user (or the system) closes the window.
  void close_by_user(const std::string& label) { (void)destroy_window(label); }

  // --- StageWindows ---
  std::expected<std::vector<kiv_desktop::shell::Display>, std::string> displays() override {
    note("displays");
    std::lock_guard lock(mutex_);
    return displays_;
  }
  // Only "main" has a display here; any other label gets nullopt, even while its window is open.
  std::optional<std::string> display_of(std::string_view label) override {
    note("display_of " + std::string(label));
    std::lock_guard lock(mutex_);
    if (label == "main") return main_on_;
    return std::nullopt;
  }
  bool has_window(std::string_view label) override {
    note("has_window");
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  std::expected<void, std::string> open_window(const kiv_desktop::shell::WindowOptions& wanted) override {
    note("open " + wanted.label);
    std::lock_guard lock(mutex_);
    // The check and the insert share one lock, so of two threads opening the same label at once,
    // one gets the error.
    if (windows_.contains(wanted.label))
      return std::unexpected("a window labelled \"" + wanted.label + "\" is already open");
    windows_[wanted.label] = Window{wanted, std::nullopt, std::nullopt, wanted.visible, false};
    // The peak never falls: open A and B (2), destroy A (1), open C (2), and it still reads 2. A
    // second window that existed only briefly therefore still shows.
    most_ = std::max(most_, windows_.size());
    return {};
  }
  std::expected<void, std::string> set_position(std::string_view label,
                                                kiv_desktop::shell::Point outer) override {
    note("position " + std::to_string(outer.x) + "," + std::to_string(outer.y));
    return change(label, [&](Window& w) { w.position = outer; });
  }
  std::expected<void, std::string> set_size(std::string_view label, kiv_desktop::shell::Size inner) override {
    note("size " + std::to_string(inner.width) + "x" + std::to_string(inner.height));
    return change(label, [&](Window& w) { w.size = inner; });
  }
  std::expected<void, std::string> show_window(std::string_view label) override {
    note("show");
    {
      // This block ends the lock before change takes the same mutex, which would otherwise
      // deadlock. The preset failure comes before the lookup, so an unknown label gets it too and
      // shown stays untouched.
      std::lock_guard lock(mutex_);
      if (fail_show_) return std::unexpected(*fail_show_);
    }
    return change(label, [](Window& w) { w.shown = true; });
  }
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen) override {
    note(fullscreen ? "fullscreen" : "windowed");
    {
      std::lock_guard lock(mutex_);
      if (fail_fullscreen_) return std::unexpected(*fail_fullscreen_);
    }
    return change(label, [&](Window& w) { w.fullscreen = fullscreen; });
  }
  std::expected<void, std::string> destroy_window(std::string_view label) override {
    note("destroy");
    // The callback is moved out under the lock but called after it, because it may come back into
    // this object, for instance to open a window again.
    std::function<void()> gone;
    {
      std::lock_guard lock(mutex_);
      if (windows_.erase(std::string(label)) == 0) return std::unexpected(std::string("no such window"));
      if (auto it = watchers_.find(std::string(label)); it != watchers_.end()) {
        gone = std::move(it->second);
        // Removed along with the window, so it is called once at most, and a new window under the
        // same label starts unwatched.
        watchers_.erase(it);
      }
    }
    if (gone) gone();
    return {};
  }
  // Kept apart from the requests: an event is stored as its name, a space and the payload, and
  // note is not called, so it neither yields nor appears in requests().
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back(std::string(event) + " " + std::string(payload_json));
    return {};
  }
  std::expected<void, std::string> watch(std::string_view label, std::function<void()> gone) override {
    note("watch");
    std::lock_guard lock(mutex_);
    if (!windows_.contains(std::string(label))) return std::unexpected(std::string("no such window"));
    // One callback per label: watching again replaces the earlier one, which is then never called.
    watchers_[std::string(label)] = std::move(gone);
    return {};
  }
  void close() override {}

 private:
  // Must be called before the caller locks, since it locks by itself. Requests are written down
  // even when they fail afterwards.
  void note(std::string request) {
    if (yielding) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Runs f on the record with the mutex held, so f may only touch the record and not call back
  // into this object.
  template <class F>
  std::expected<void, std::string> change(std::string_view label, F f) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no such window"));
    f(it->second);
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<kiv_desktop::shell::Display> displays_;
  std::optional<std::string> main_on_;
  std::optional<std::string> fail_show_;
  std::optional<std::string> fail_fullscreen_;
  std::map<std::string, Window> windows_;
  std::map<std::string, std::function<void()>> watchers_;
  std::vector<std::string> emitted_;
  std::vector<std::string> requests_;
  std::size_t most_ = 0;
};

}  // namespace desktop_testing
