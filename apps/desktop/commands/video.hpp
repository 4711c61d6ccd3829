// The stage-video window: the displays the Video menu offers, opening the window on the chosen
// display (full screen there, or as a 640 x 640 preview beside the controls when that display
// holds the main window), closing it, remembering the choice, opening it by itself when Show Mode
// starts, telling the pages whenever it opened or went, and writing the stage view's periodic
// playback report into the log with what the media address served meanwhile.
//
// None of it checks Show Mode: the stage-video output may be changed during a show.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/ipc/dispatch.hpp"
#include "events/bus.hpp"

namespace kiv_desktop {

class AppState;

// The event that tells the pages the stage-video window opened or went away.
inline constexpr std::string_view kOutputChanged = "video://output-changed";
inline constexpr std::string_view kStageVideoTitle = "TESKA \xE2\x80\x94 Stage video";
// The preview's offset from its display's top-left corner, physical pixels.
inline constexpr int kPreviewInset = 40;

// One display as the Video menu offers it.
struct DisplayView {
  std::string name;  // the system's name, or "Display N" (1-based): what is remembered
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool holds_controls = false;  // the main window is on it

  bool operator==(const DisplayView&) const = default;
};

struct VideoOutputView {
  bool separate_window = true;
  bool open = false;
  std::optional<std::string> display;  // remembered, connected or not
  bool enabled = false;
  std::vector<DisplayView> displays;
};

// The stage view's playback figures for one period.
struct VideoReport {
  std::string layer;
  bool playing = false;
  double seconds = 0;
  std::uint64_t shown_frames = 0;
  std::uint64_t dropped_frames = 0;
  std::uint64_t waiting = 0;
  std::uint64_t stalled = 0;
  std::uint64_t seeks = 0;
  std::uint64_t rate_changes = 0;
  double playback_rate = 0;
  std::optional<std::int64_t> drift_ms;
  std::uint64_t readings = 0;
  std::uint64_t longest_gap_ms = 0;
  std::optional<double> buffered_ahead_seconds;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The connected displays in the system's order; empty when they cannot be listed.
std::vector<DisplayView> list_displays(AppState& state);
// Opens the stage-video window on the named display, replacing one already open. Answers the
// window system's text, or "{display} is not connected". Two opens at once are taken one after the
// other, and a window that could not be shown or made full screen is destroyed again.
std::expected<void, std::string> open_stage_video(AppState& state, std::string_view display);
// Emits `kOutputChanged` with a null payload to every page; a failure is a warning.
void notify_output_changed(AppState& state);

VideoOutputView video_output_snapshot(AppState& state);
// Remembers {display, enabled} first (even when the display is not connected), then opens.
std::expected<void, std::string> video_output_open(AppState& state, const std::string& display);
// Remembers "not enabled" (the display kept), destroys the window if any, tells the pages.
void video_output_close(AppState& state);
// Takes and empties the served-media counters, then logs "stage video" when INFO passes.
void video_report(const VideoReport& report);

// The stage-video opener: on `ShowModeEntered`, when the output is enabled, a display is
// remembered and no stage-video window is open, opens it there ("kiv-stage-video"). None when the
// thread could not be started (logged). Its subscription is best made for
// `stage_video_opener_events()`, so that nothing else wakes it.
inline kiv_events::EventKinds stage_video_opener_events() {
  return kiv_events::event_kinds<kiv_events::ShowModeEntered>();
}
std::optional<std::jthread> start_stage_video_opener(std::shared_ptr<AppState> state,
                                                     kiv_events::Subscription subscription);

// `video_output_snapshot`, `video_output_open`, `video_output_close`, `video_report`.
void add_video_commands(CommandTable& table);

// The report's reader (the object form or the array of its sixteen values) and the view's writers.
Read<VideoReport> read_video_report(const json::Value& v);
void write_video_output(json::Writer& w, const VideoOutputView& view);

}  // namespace kiv_desktop
