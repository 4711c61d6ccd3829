/*
 * Repeats a step on a thread of its own until that thread is asked to stop. The loop pauses, runs
 * the step and hands whatever it throws to a failure report, so a bad step ends neither the loop
 * nor the ticking.
 */
#include "desktop/runtime/ticker.hpp"

#include <exception>
#include <string>

#include "desktop/runtime/threads.hpp"
#include "playback/service.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kTarget = "kiv_desktop";

// Says the first failure at once and then at most one line per interval, so a step that fails 30
// times a second cannot fill the log file.
class FailureReport {
 public:
  explicit FailureReport(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  void failed(const std::string& error) {
    const auto now = std::chrono::steady_clock::now();
    // The flag is needed because last_said_ holds no real time before the first report. With a 33
    // ms period and a 10 s interval, a step that keeps failing is counted about 300 times between
    // two lines.
    if (said_ && now - last_said_ < interval_) {
      ++passed_over_;
      return;
    }
    log::warn(kTarget, "a transport step failed", {{"error", error}, {"passed_over", passed_over_}});
    said_ = true;
    last_said_ = now;
    passed_over_ = 0;
  }

 private:
  std::chrono::steady_clock::duration interval_;
  bool said_ = false;
  std::chrono::steady_clock::time_point last_said_;
  std::uint64_t passed_over_ = 0;
};

}  // namespace

std::optional<std::jthread> start_ticker(std::function<void()> step, std::chrono::milliseconds period,
                                         std::chrono::steady_clock::duration error_interval) {
  auto started = start_thread("kiv-tick", [step = std::move(step), period, error_interval](std::stop_token stop) {
    // Lives on the ticker thread and is touched only there, so it needs no lock.
    FailureReport report(error_interval);
    // A stop during the pause ends the loop without another step.
    while (pause_for(stop, period)) {
      try {
        step();
      } catch (const std::exception& e) {
        report.failed(e.what());
      } catch (...) {
        report.failed("unknown");
      }
    }
  });
  if (!started) {
    log::warn(kTarget, "the transport ticker could not be started; the position display will not move");
    return std::nullopt;
  }
  return std::move(*started);
}

std::optional<std::jthread> start_transport_ticker(std::shared_ptr<kiv_playback::PlaybackService> playback) {
  return start_ticker([playback = std::move(playback)] { playback->tick(); });
}

}  // namespace kiv_desktop
