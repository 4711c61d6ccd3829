// The windows as the stage-video commands reach them: the connected displays, the display a window
// is on, the stage-video window itself (built hidden, placed, shown, made full screen, destroyed)
// and the events every page hears. The program hands in the shell's own, once its window exists
// (`shell_stage_windows`); tests hand in one of their own.
//
// Every operation may be called from any thread. The shell's windows live on the UI thread: a call
// from a worker (the stage-video command runs on one, and so does the opener on Show Mode) is
// carried out there and waits for its answer, as long as the program is not closing.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/shell.hpp"

namespace kiv_desktop {

class StageWindows {
 public:
  virtual ~StageWindows() = default;

  virtual std::expected<std::vector<shell::Display>, std::string> displays() = 0;
  // The name of the display that holds the window; none when it cannot be told.
  virtual std::optional<std::string> display_of(std::string_view label) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> open_window(const shell::WindowOptions& wanted) = 0;
  virtual std::expected<void, std::string> set_position(std::string_view label, shell::Point outer) = 0;
  virtual std::expected<void, std::string> set_size(std::string_view label, shell::Size inner) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen) = 0;
  virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;
  // Tells every page.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  // Calls `gone` once, on the UI thread, when the window open now under `label` is destroyed, by
  // whoever destroys it.
  virtual std::expected<void, std::string> watch(std::string_view label, std::function<void()> gone) = 0;
  // The program is closing: every call waiting and every later one fails at once.
  virtual void close() = 0;
};

// The shell's windows. Build it on the UI thread; hand it every window event of the shell
// (`on_window_event`, UI thread) and close it before the shell goes.
class ShellStageWindows final : public StageWindows {
 public:
  explicit ShellStageWindows(shell::Shell& shell);
  ~ShellStageWindows() override;

  std::expected<std::vector<shell::Display>, std::string> displays() override;
  std::optional<std::string> display_of(std::string_view label) override;
  bool has_window(std::string_view label) override;
  std::expected<void, std::string> open_window(const shell::WindowOptions& wanted) override;
  std::expected<void, std::string> set_position(std::string_view label, shell::Point outer) override;
  std::expected<void, std::string> set_size(std::string_view label, shell::Size inner) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen) override;
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  std::expected<void, std::string> watch(std::string_view label, std::function<void()> gone) override;
  void close() override;

  void on_window_event(const shell::WindowEvent& event);

 private:
  struct Shared;
  template <class F>
  auto on_ui(F&& f) -> std::expected<std::invoke_result_t<F&>, std::string>;

  shell::Shell& shell_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv_desktop
