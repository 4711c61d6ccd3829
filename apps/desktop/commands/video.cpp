/*
 * Lists the displays, keeps at most one stage window under a fixed label, and logs the playback
 * figures the stage view sends. Two paths lead to open_stage_video: the page's command, which
 * first writes the choice to the settings, and a thread that wakes on Show Mode and only reads
 * that choice. The settings hold what is wanted, while the window system is asked each time for
 * what is really open. Opening, closing and the window's own watcher end in the same event, which
 * carries no data, so a page has to ask for a new snapshot.
 */
#include "desktop/commands/video.hpp"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <variant>

#include "desktop/media/answers.hpp"
#include "desktop/runtime/threads.hpp"
#include "desktop/settings.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/state.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
using shell::stage_video_label;

// The longest layer text written into the log: the page may send any text.
constexpr std::size_t kLongestLayer = 64;

constexpr std::string_view kNoWindows = "the stage video cannot open before the program's window has";

// Two opens at once (the command and the opener on Show Mode) are taken one after the other, so
// that each destroys what the other built rather than both building one.
std::mutex opening;

std::string fixed(double value, int decimals) {
  // The largest double has 309 digits before the point, so with a sign, the point and the one or
  // two decimals used here the text fits. snprintf answers the length it wanted to write, hence
  // the cap before that length is used to read the buffer.
  char text[400];
  const int n = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return n > 0 ? std::string(text, static_cast<std::size_t>(std::min<int>(n, sizeof text - 1)))
               : std::string("0");
}

// The shortest text that reads back to the same number, with ".0" after a whole one.
std::string shortest(double value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string out(text, ec == std::errc() ? end : text);
  // A point, an exponent or the letters of inf and nan show that the text is no plain whole
  // number. So 2.0 comes out as "2" and becomes "2.0", while 1e30 comes out as "1e+30" and stays.
  if (out.find_first_of(".eEni") == std::string::npos) out += ".0";
  return out;
}

template <class T, class Write>
std::string optional_form(const std::optional<T>& value, Write write) {
  // Keeps a missing figure apart from a zero in the log: a drift of 0 reads "Some(0)", no drift
  // reads "None".
  return value ? "Some(" + write(*value) + ")" : std::string("None");
}

// At most `kLongestLayer` bytes, cut where a character begins.
std::string capped(std::string_view text) {
  if (text.size() <= kLongestLayer) return std::string(text);
  // text[cut] is the first byte to be dropped, and it exists because the text is longer than the
  // limit. While it is a UTF-8 continuation byte (10xxxxxx) the cut moves back: a three-byte
  // character starting at byte 63 is dropped whole and 63 bytes stay. The ellipsis adds three
  // bytes after the cut.
  std::size_t cut = kLongestLayer;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

// Takes the windows object and not the AppState, so that the watcher set in open_stage_video can
// call it with the little it holds.
void notify(StageWindows& windows) {
  if (auto sent = windows.emit(kOutputChanged, "null"); !sent)
    log::warn(kVideoTarget, "could not tell the window the stage video changed", {{"error", sent.error()}});
}

shell::WindowOptions stage_window(const std::string& display, bool preview) {
  shell::WindowOptions o;
  o.label = std::string(stage_video_label);
  o.title = std::string(kStageVideoTitle);
  o.fragment = std::string(shell::stage_video_fragment);
  // This size lasts only for the preview; on a display of its own the window is given the
  // display's size before it is shown.
  o.size = {640, 640};
  o.display = display;
  // Built hidden, so that open_stage_video can place and size it before it is first seen.
  o.visible = false;
  o.focused = false;
  o.resizable = preview;
  o.decorated = preview;
  o.background = shell::Rgba{0, 0, 0, 255};
  return o;
}

}  // namespace

std::vector<DisplayView> list_displays(AppState& state) {
  std::vector<DisplayView> out;
  auto windows = state.stage();
  if (!windows) return out;
  // When the main window's display cannot be told, no display is marked as holding the controls,
  // and open_stage_video then goes full screen on whichever one is named.
  const auto controls = windows->display_of(shell::main_label);
  auto displays = windows->displays();
  if (!displays) return out;
  for (const auto& d : *displays) {
    DisplayView view;
    view.name = d.name;
    // A negative size must become 0 before the cast: -1 would turn into 4294967295.
    view.width = static_cast<std::uint32_t>(std::max(0, d.size.width));
    view.height = static_cast<std::uint32_t>(std::max(0, d.size.height));
    view.holds_controls = controls && *controls == d.name;
    out.push_back(std::move(view));
  }
  return out;
}

void notify_output_changed(AppState& state) {
  auto windows = state.stage();
  if (!windows) {
    log::warn(kVideoTarget, "could not tell the window the stage video changed", {{"error", kNoWindows}});
    return;
  }
  notify(*windows);
}

std::expected<void, std::string> open_stage_video(AppState& state, std::string_view display) {
  // Held to the end, the notice to the pages included. The mutex is not recursive, so nothing
  // called from here may open the stage video again on the same thread.
  std::lock_guard one_at_a_time(opening);
  auto windows = state.stage();
  if (!windows) return std::unexpected(std::string(kNoWindows));
  auto displays = windows->displays();
  if (!displays) return std::unexpected(displays.error());
  // Points into `displays`, which must stay alive and unchanged until the window is placed. The
  // search is over before the old window is touched, so a wrong name leaves an open stage video as
  // it was.
  const shell::Display* target = nullptr;
  for (const auto& d : *displays) {
    if (d.name == display) {
      target = &d;
      break;
    }
  }
  if (!target) return std::unexpected(std::string(display) + " is not connected");

  bool preview = false;
  for (const auto& view : list_displays(state))
    if (view.name == display && view.holds_controls) preview = true;

  const auto label = stage_video_label;
  // The label can serve one window only, so the old one goes first. It is not brought back when a
  // later step fails.
  if (windows->has_window(label)) (void)windows->destroy_window(label);
  if (auto built = windows->open_window(stage_window(std::string(display), preview)); !built)
    return std::unexpected(built.error());

  // A display at (1920, 0) gets its preview at (1960, 40). The full-screen call names no display,
  // so the window is moved onto the target beforehand. A failed move or resize does not stop the
  // opening.
  if (preview) {
    (void)windows->set_position(label,
                                {target->position.x + kPreviewInset, target->position.y + kPreviewInset});
  } else {
    (void)windows->set_position(label, target->position);
    (void)windows->set_size(label, target->size);
  }
  // A window that cannot be shown, or made full screen, must not stay behind: it would count as
  // open, and the opener on Show Mode would never open the stage video again.
  const auto give_up = [&](std::string error) -> std::expected<void, std::string> {
    (void)windows->destroy_window(label);
    return std::unexpected(std::move(error));
  };
  if (auto shown = windows->show_window(label); !shown) return give_up(shown.error());
  if (!preview) {
    if (auto full = windows->set_fullscreen(label, true); !full) return give_up(full.error());
  }
  // A strong pointer in the callback would keep the windows object alive for as long as the
  // callback exists. The watch is set only after the window is shown, so one destroyed by give_up
  // sends no notice through it.
  std::weak_ptr<StageWindows> weak = windows;
  (void)windows->watch(label, [weak] {
    if (auto held = weak.lock()) notify(*held);
  });
  log::info(kVideoTarget, "the stage video opened", {{"screen", std::string(display)}, {"preview", preview}});
  notify(*windows);
  return {};
}

VideoOutputView video_output_snapshot(AppState& state) {
  const auto remembered = state.settings->snapshot().video_output;
  VideoOutputView view;
  view.display = remembered.display;
  view.enabled = remembered.enabled;
  auto windows = state.stage();
  // `open` and `enabled` may differ: with the remembered display unplugged, the output can be
  // enabled and have no window.
  view.open = windows && windows->has_window(stage_video_label);
  view.displays = list_displays(state);
  return view;
}

std::expected<void, std::string> video_output_open(AppState& state, const std::string& display) {
  (void)state.settings->remember_video_output(VideoOutputSettings{display, true});
  // A failure here does not undo the remembered choice, so the opener tries the same display again
  // at the next Show Mode.
  return open_stage_video(state, display);
}

void video_output_close(AppState& state) {
  // The settings take the display and the flag as one record, so the display is read first and
  // written back; otherwise closing would forget it.
  const auto remembered = state.settings->snapshot().video_output;
  (void)state.settings->remember_video_output(VideoOutputSettings{remembered.display, false});
  if (auto windows = state.stage(); windows && windows->has_window(stage_video_label)) {
    if (auto gone = windows->destroy_window(stage_video_label); !gone)
      log::warn(kVideoTarget, "the stage video window could not be closed", {{"error", gone.error()}});
  }
  // Sent even when no window was open, because the remembered flag may have changed.
  notify_output_changed(state);
}

void video_report(const VideoReport& r) {
  // Taken whether or not the line is written, so that each report covers what was served since
  // the one before.
  const ServedMedia served = take_served_media();
  if (!log::enabled(log::Level::Info, kVideoTarget)) return;
  // A period of zero length gives 0 and not a division by zero; 300 frames in 10 seconds give
  // 30.0.
  const double fps = r.seconds > 0 ? static_cast<double>(r.shown_frames) / r.seconds : 0.0;
  // A megabyte is 1048576 bytes here, so 5242880 bytes read "5.0". Waits are cut to whole
  // milliseconds: 1999 microseconds are logged as 1.
  log::info(kVideoTarget, "stage video",
            {{"layer", capped(r.layer)},
             {"playing", r.playing},
             {"size", std::to_string(r.width) + "x" + std::to_string(r.height)},
             {"fps", fixed(fps, 1)},
             {"dropped", r.dropped_frames},
             {"waiting", r.waiting},
             {"stalled", r.stalled},
             {"seeks", r.seeks},
             {"rate_changes", r.rate_changes},
             {"rate", fixed(r.playback_rate, 2)},
             {"drift_ms", optional_form(r.drift_ms, [](std::int64_t v) { return std::to_string(v); })},
             {"positions", r.readings},
             {"longest_position_gap_ms", r.longest_gap_ms},
             {"buffered_ahead_s", optional_form(r.buffered_ahead_seconds, shortest)},
             {"requests", served.requests},
             {"megabytes", fixed(static_cast<double>(served.bytes) / 1048576.0, 1)},
             {"longest_request_wait_ms", served.longest_wait_micros / 1000},
             {"longest_request_ms", served.longest_request_micros / 1000}});
}

std::optional<std::jthread> start_stage_video_opener(std::shared_ptr<AppState> state,
                                                     kiv_events::Subscription subscription) {
  auto sub = std::make_shared<kiv_events::Subscription>(std::move(subscription));
  // The thread shares ownership of the AppState, which therefore lives at least as long as the
  // thread runs. Something other than the AppState's destructor must stop it.
  auto started = start_thread("kiv-stage-video", [state = std::move(state), sub](std::stop_token stop) {
    for (;;) {
      auto next = sub->recv(stop);
      if (!next) {
        // Lagging means that events were missed, but the subscription goes on; a missed Show Mode
        // start is not made up for. Any other error, such as the one after a stop request, ends
        // the thread.
        if (std::holds_alternative<kiv_events::Lagged>(next.error())) continue;
        return;
      }
      if (!std::holds_alternative<kiv_events::ShowModeEntered>(next->event)) continue;
      // Read anew at each event, so a choice changed since the last show counts without restarting
      // the thread.
      const auto remembered = state->settings->snapshot().video_output;
      auto windows = state->stage();
      // open_stage_video replaces a window that is already open, so this check is what keeps a
      // running stage video from being torn down when the show starts.
      if (!remembered.enabled || !remembered.display || !windows || windows->has_window(stage_video_label))
        continue;
      if (auto opened = open_stage_video(*state, *remembered.display); !opened)
        log::warn(kVideoTarget, "the stage video could not be opened with the stage",
                  {{"error", opened.error()}});
    }
  });
  if (!started) {
    log::warn(kVideoTarget, "the stage video will not open by itself with the stage",
              {{"error", started.error()}});
    return std::nullopt;
  }
  return std::move(*started);
}

Read<VideoReport> read_video_report(const json::Value& v) {
  VideoReport r;
  // The array form carries no names, so the order of this list gives each value its place, from
  // the layer to the height. Moving or inserting a field changes what such an array means.
  auto done = json::read_record(
      v, "VideoReport",
      {json::field("layer", r.layer), json::field("playing", r.playing), json::field("seconds", r.seconds),
       json::field("shownFrames", r.shown_frames), json::field("droppedFrames", r.dropped_frames),
       json::field("waiting", r.waiting), json::field("stalled", r.stalled), json::field("seeks", r.seeks),
       json::field("rateChanges", r.rate_changes), json::field("playbackRate", r.playback_rate),
       json::optional_field("driftMs", r.drift_ms), json::field("readings", r.readings),
       json::field("longestGapMs", r.longest_gap_ms),
       json::optional_field("bufferedAheadSeconds", r.buffered_ahead_seconds), json::field("width", r.width),
       json::field("height", r.height)});
  if (!done) return std::unexpected(done.error());
  return r;
}

void write_video_output(json::Writer& w, const VideoOutputView& view) {
  w.begin_object();
  // Nothing here sets this field, so it goes out with its default, true.
  w.key("separateWindow").boolean(view.separate_window);
  w.key("open").boolean(view.open);
  w.key("display").optional(view.display);
  w.key("enabled").boolean(view.enabled);
  w.key("displays").begin_array();
  for (const auto& d : view.displays) {
    w.begin_object();
    w.key("name").string(d.name);
    w.key("width").unsigned_integer(d.width);
    w.key("height").unsigned_integer(d.height);
    w.key("holdsControls").boolean(d.holds_controls);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void add_video_commands(CommandTable& table) {
  table.push_back({"video_output_snapshot", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
         return answer_json(video_output_snapshot(*c.state), write_video_output);
       }});
  table.push_back({"video_output_open", CommandMode::Async, true, {"display"}, [](const CommandContext& c) -> Answer {
         // Only checked to be a text here. Whether such a display is connected is found out later,
         // after the choice has been remembered.
         auto display = c.args.required("display", read_text);
         if (!display) return std::unexpected(display.error());
         if (auto opened = video_output_open(*c.state, *display); !opened)
           return std::unexpected(opened.error());
         return answer_null();
       }});
  table.push_back({"video_output_close", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     // Has no result to pass on: a window that could not be destroyed is logged,
                     // and the page still gets null.
                     video_output_close(*c.state);
                     return answer_null();
                   }});
  table.push_back({"video_report", CommandMode::Sync, false, {"report"}, [](const CommandContext& c) -> Answer {
         auto report = c.args.required("report", read_video_report);
         // A malformed report returns before the served-media counters are taken, so their figures
         // go into the next good report.
         if (!report) return std::unexpected(report.error());
         video_report(*report);
         return answer_null();
       }});
}

}  // namespace kiv_desktop
