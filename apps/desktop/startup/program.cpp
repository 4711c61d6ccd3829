#include "desktop/startup/program.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>

#include "bluetooth/cue_player.hpp"
#include "controllers/midi_worker.hpp"
#include "desktop/commands/controllers.hpp"
#include "desktop/commands/cues.hpp"
#include "desktop/commands/devices.hpp"
#include "desktop/commands/video.hpp"
#include "desktop/ipc/bridge.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/library/recovery.hpp"
#include "desktop/library/file_changes.hpp"
#include "desktop/library/track_checks.hpp"
#include "desktop/media/answers.hpp"
#include "desktop/media/server.hpp"
#include "desktop/probe.hpp"
#include "desktop/runtime/closing.hpp"
#include "desktop/runtime/logging.hpp"
#include "desktop/runtime/ticker.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/startup/drops.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/startup/window_events.hpp"
#include "desktop/windows/dialogs.hpp"
#include "desktop/windows/stage.hpp"
#include "project/session.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kTarget = "kiv_desktop";
constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
// How long the snapshot thread waits for the UI thread to say where the main window is.
constexpr auto kPlacementWait = std::chrono::seconds(2);

// The "video" scheme: the same answers, for a page's ranged fetch, on the media address's workers.
shell::AsyncSchemeHandler video_scheme(std::shared_ptr<AppState> state, MediaServer* media) {
  return [state = std::move(state), media](shell::SchemeRequest request, shell::SchemeResponder respond) {
    const auto arrival = std::chrono::steady_clock::now();
    if (!media) {
      respond(shell::SchemeResponse{404, "Not Found", "application/octet-stream", {}, {}});
      return;
    }
    media->post([state, request = std::move(request), respond = std::move(respond), arrival] {
      auto answer = serve_counted(*state, request.path, usable_range(request.headers), false, arrival);
      shell::SchemeResponse out;
      out.status = answer.status;
      out.reason = std::string(status_reason(answer.status));
      for (const auto& [name, value] : answer.headers)
        if (name == "Content-Type") out.content_type = value;
      out.headers = std::move(answer.headers);
      // The pages fetch across schemes (from "app"): only the program's own origin may read the
      // answer, with the range headers a ranged read needs.
      out.headers.emplace_back("Access-Control-Allow-Origin", std::string(shell::app_origin));
      out.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
      out.body = std::move(answer.body);
      respond(std::move(out));
    });
  };
}

void say_could_not_start(const std::string& reason) {
  std::fprintf(stderr, "TESKA could not start: %s\n", reason.c_str());
  std::fflush(stderr);
}

// Runs one step of the start-up that waits on something outside the program, and logs how long it
// took and what it waited for: a slow start names its cause in the run's log.
template <class Step>
decltype(auto) timed_step(std::string_view step, std::string_view waited_for, Step&& run) {
  const auto began = std::chrono::steady_clock::now();
  struct Logged {
    std::string_view step, waited_for;
    std::chrono::steady_clock::time_point began;
    ~Logged() {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      log::info(kTarget, "a start-up step is done",
                {{"step", step}, {"waited_for", waited_for}, {"took_ms", took.count()}});
    }
  } logged{step, waited_for, began};
  return run();
}

// Runs one step of the start-up; what it throws ends that step only, with its message in the log.
template <class Step>
void guarded_step(std::string_view step, Step&& run) {
  try {
    run();
  } catch (const std::exception& e) {
    log::warn(kTarget, "a start-up step failed", {{"step", step}, {"error", e.what()}});
  } catch (...) {
    log::warn(kTarget, "a start-up step failed", {{"step", step}, {"error", "unknown failure"}});
  }
}

struct ContextJob {
  std::span<const shell::EmbeddedFile> files;
  std::optional<AppContext> built;
};

void* build_context(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  ::pthread_setname_np(::pthread_self(), "kiv-config");
  try {
    AppContext c;
    c.product = std::string(shell::product_name);
    c.version = std::string(shell::product_version);
    c.identifier = std::string(shell::app_identifier);
    c.main_window = shell::main_window_options();
    c.files = job.files;
    job.built = std::move(c);
  } catch (...) {
    job.built.reset();
  }
  return nullptr;
}

}  // namespace

std::optional<AppContext> build_app_context(std::span<const shell::EmbeddedFile> files) {
  ContextJob job{files, std::nullopt};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return std::nullopt;
  ::pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int created = ::pthread_create(&thread, &attr, build_context, &job);
  ::pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return std::nullopt;
  }
  ::pthread_join(thread, nullptr);
  if (!job.built) std::fputs("the generated configuration panicked during its creation\n", stderr);
  return std::move(job.built);
}

Program::Program(ProgramParts parts) : parts_(std::move(parts)) {}

Program::~Program() {
  set_closing_step("the program's threads");
  stop_threads();
  set_closing_step("the windows");
  window_events_.reset();
  recorder_.reset();
  shell_.reset();
  dispatcher_.reset();
  // Then the services, with the members: the MIDI hub, the Bluetooth hub, the audio engine.
  set_closing_step("the services (MIDI, Bluetooth, audio)");
}

void Program::settle_unsaved() {
  if (!state_ || unsaved_settled_) return;
  unsaved_settled_ = true;
  if (catch_up_) {
    catch_up_->request_stop();
    catch_up_->join();
    catch_up_.reset();
  }
  try {
    log_unsaved("a change could not be saved before the program ended", state_->unsaved->save_now());
  } catch (const std::exception& e) {
    log::error(kTarget, "the unsaved changes could not be written at the end", {{"error", e.what()}});
  }
}

void Program::stop_threads() {
  settle_unsaved();
  // A command still waiting for a dialog or a window answers now: the shell is about to go.
  if (state_) {
    if (auto dialogs = state_->dialogs()) dialogs->close();
    // It reaches the project and the transport: stopped before them.
    if (auto checks = state_->checks()) checks->stop();
  }
  if (stage_) stage_->close();
  if (stage_opener_) {
    stage_opener_->request_stop();
    stage_opener_->join();
    stage_opener_.reset();
  }
  if (recorder_) recorder_->stop();
  if (feature_watch_) {
    feature_watch_->request_stop();
    feature_watch_->join();
    feature_watch_.reset();
  }
  if (ticker_) {
    ticker_->request_stop();
    ticker_->join();
    ticker_.reset();
  }
  for (auto* listener : {&idle_sound_, &device_saver_, &cue_player_, &file_changes_}) {
    if (!*listener) continue;
    (*listener)->request_stop();
    (*listener)->join();
    listener->reset();
  }
  if (mapping_saver_) {
    mapping_saver_->request_stop();
    mapping_saver_->join();
    mapping_saver_.reset();
  }
  bridge_.reset();
  media_.reset();
}

std::optional<int> Program::start() {
  // The fixed configuration comes first: everything after it reads the product name and version.
  // It is built on a thread with a large stack.
  context_ = build_app_context(parts_.files);
  if (!context_) return 101;

  // Logging before anything can fail, so that the reason of every later failure is kept.
  auto sink = install_logging();
  if (!sink) {
    say_could_not_start(sink.error());
    return 1;
  }
  log::info(kTarget, "starting", {{"application", context_->product}, {"version", context_->version}});

  // Single instance, before any window exists: a second start hands over and ends.
  std::optional<shell::SingleInstance> instance;
  auto dir = parts_.instance_dir ? std::expected<std::filesystem::path, shell::InstanceError>(*parts_.instance_dir)
                                 : shell::instance_dir();
  if (dir) {
    auto started = shell::SingleInstance::start(*dir);
    if (started && started->role() == shell::SingleInstance::Role::Forwarded) {
      log::info(kTarget, "another start is running; its main window was asked to come forward");
      return 0;
    }
    if (started) {
      instance = std::move(*started);
    } else {
      log::warn(kTarget, "a second start will open a second window", {{"error", started.error().message}});
    }
  } else {
    log::warn(kTarget, "a second start will open a second window", {{"error", dir.error().message}});
  }

  const auto app_data = app_data_folder();
  // A start that cannot go on keeps its log beside the library, where the next one's goes.
  const auto keep_log = [&] {
    if (!app_data) return;
    if (auto logged = open_log_file(*sink, run_logs_folder(*app_data)); !logged)
      log::warn(kTarget, "this run's log could not be written to a file", {{"error", logged.error()}});
  };

  // The display, reached on a thread of its own while the shared state is built: after a crash the
  // display server may be starting itself again, and the windows open only once it answers.
  auto display = parts_.hold_display ? parts_.hold_display() : nullptr;

  // The shared state and the dispatcher that answers the pages.
  state_ = timed_step("the shared state", "the sound server and the MIDI system, each within its bound", [&] {
    return AppState::create(*sink, parts_.app_parts ? parts_.app_parts() : platform_parts());
  });
  dispatcher_ = std::make_unique<Dispatcher>(program_commands(), state_, state_->tasks);

  // The media address the pages load the library's media from.
  auto media = MediaServer::start(
      [state = state_](const MediaServer::Request& r) {
        // Streamed whole: WebKitGTK's media player takes the end of an answer for the end of the file.
        return serve_counted(*state, r.media_path, r.range, r.head_only, r.arrival, true);
      });
  if (media) {
    media_ = std::move(*media);
  } else {
    log::warn(kVideoTarget, "the media address could not be opened; videos and the idle sound will not play",
              {{"error", media.error()}});
  }

  // The shell with its main window.
  shell::ShellOptions options;
  if (media_) options.media_base = media_->base();
  options.async_schemes.emplace_back("video", video_scheme(state_, media_.get()));
  options.files = context_->files;
  options.instance = std::move(instance);
  options.automation = shell::automation_requested();
  options.on_invoke = [this](shell::Call call, shell::Reply reply) { on_invoke(std::move(call), std::move(reply)); };
  options.on_window_event = [this](const shell::WindowEvent& event) { on_window_event(event); };
  options.may_close = [this](std::string_view label) {
    return !window_events_ || window_events_->may_close(label);
  };
  // A log-out or a kill: the loop ends, and the end writes once more what could not be saved. The
  // crash-recovery snapshot stays, as after any end that was not the musician's close.
  options.on_terminate = [this](int signal) {
    log::info(kTarget, "the program was asked to end", {{"signal", signal}});
    shell_->quit();
  };
  // A page loaded again (its web process ended) is a new page: it must hear how the start went.
  options.on_page_loaded = [this](std::string_view label) {
    if (bridge_) bridge_->page_loaded(label);
  };
  if (app_data) options.web_data_dir = *app_data / "webview";
  if (display) {
    // How long the display server took to answer since the hold began (beside the shared state),
    // and how long the start stood still for it here.
    const auto stood = std::chrono::steady_clock::now();
    const auto waited = display->wait(parts_.display_bound);
    const auto stood_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stood).count();
    if (waited.outcome == shell::DisplayWait::Outcome::Answered) {
      log::info(kTarget, "the display answered",
                {{"display", waited.display}, {"waited_ms", waited.waited.count()}, {"start_waited_ms", stood_ms},
                 {"hung_up", waited.hung_up}});
    } else if (waited.outcome == shell::DisplayWait::Outcome::NotAnswered) {
      log::error(kTarget, "the display did not answer",
                 {{"display", waited.display}, {"waited_ms", waited.waited.count()}, {"hung_up", waited.hung_up}});
      keep_log();
      say_could_not_start(shell::display_did_not_answer(waited, parts_.display_bound));
      return 1;
    }
  }
  auto made = timed_step("the windows", "the display server and the graphics",
                         [&] { return parts_.create_shell(std::move(options)); });
  // The shell holds the display now.
  display.reset();
  if (!made) {
    say_could_not_start(made.error().message);
    return 1;
  }
  shell_ = std::move(*made);

  // One program per library, taken once the program can run (nothing is made before) and before
  // any window opens. A start that could not reach the running program above must still never
  // open a second copy of the library it holds: both would save over each other.
  if (app_data) {
    auto lock = kiv_project::LibraryLock::take(library_folder(*app_data));
    if (lock) {
      library_lock_ = std::move(*lock);
    } else if (lock.error().held) {
      log::warn(kTarget, "another program holds the library", {{"library", library_folder(*app_data).string()}});
      keep_log();
      std::fprintf(stderr, "%s\n", std::string(kAlreadyRunningOnLibrary).c_str());
      std::fflush(stderr);
      return 1;
    } else {
      library_claim_ = std::unexpected(lock.error().message);
    }
  }
  dispatcher_->set_shell_version(shell_->version());
  state_->set_dialogs(program_file_dialogs(*shell_));
  stage_ = std::make_shared<ShellStageWindows>(*shell_);
  state_->set_stage(stage_);

  recorder_ = std::make_unique<SessionRecorder>(state_, [this] { return main_window_placement(); });
  window_events_ = std::make_unique<WindowEventHandler>(
      *recorder_,
      [this] {
        if (shell_->has_window(shell::stage_video_label))
          (void)shell_->destroy_window(shell::stage_video_label);
      },
      [state = state_](std::vector<std::filesystem::path> files) { on_files_dropped(*state, files); },
      CloseGuard{[state = state_] { return state->unsaved->save_now(); },
                 [this](std::string question, std::function<void(bool)> answer) {
                   shell_->show_message({"Unsaved changes", std::move(question), shell::MessageKind::Warning,
                                         shell::MessageButtons::OkCancel, "_Close anyway", "_Keep open"},
                                        std::move(answer));
                 },
                 [this] { (void)shell_->close_window(shell::main_label); }});

  if (auto opened = timed_step("the main window", "the display server",
                                [&] { return shell_->open_window(context_->main_window); });
      !opened) {
    say_could_not_start(opened.error().message);
    return 1;
  }
  setup();
  return std::nullopt;
}

void Program::setup() {
  // The bus listeners first, each subscribed just before it starts, so that they see every event
  // of the library opening below.
  guarded_step("the event bridge", [&] {
    bridge_ = EventBridge::start(
        state_->engine->events().subscribe(),
        [this](std::string_view event, std::span<const std::string> payloads) {
          shell_->emit_all(event, payloads);
        },
        [this](std::string_view label, std::string_view event, std::string_view payload) {
          shell_->emit_to(label, event, payload);
        });
  });
  // Each listener but the bridge hears only the events it acts on, so the position events of a
  // song playing (thirty a second) wake the bridge alone.
  const auto& events = state_->engine->events();
  guarded_step("the stage video opener", [&] {
    stage_opener_ = start_stage_video_opener(state_, events.subscribe(stage_video_opener_events()));
  });
  guarded_step("the idle sound refresher", [&] {
    idle_sound_ = start_idle_sound_refresher(state_, events.subscribe(idle_sound_refresher_events()));
  });
  guarded_step("the controller mapping saver", [&] {
    mapping_saver_ = start_controller_mapping_saver(state_, events.subscribe(controller_mapping_saver_events()));
  });
  guarded_step("the device saver",
               [&] { device_saver_ = start_device_saver(state_, events.subscribe(DeviceSaver::events())); });
  guarded_step("the cue player",
               [&] { cue_player_ = start_cue_player(state_, events.subscribe(kiv_bluetooth::CuePlayer::events())); });
  guarded_step("the file change teller", [&] {
    file_changes_ = start_file_change_teller(state_, events.subscribe(file_change_teller_events()));
  });

  guarded_step("the transport ticker", [&] { ticker_ = start_transport_ticker(state_->playback); });
  guarded_step("the feature watch", [&] {
    feature_watch_ = start_feature_watch({state_->audio_backend,
                                          [state = state_] { return state->hub.reach(); },
                                          state_->engine, state_->probe_bounds});
  });

  guarded_step("the reading of track files", [&] { start_track_checks(*state_); });
  // The library, with the crash recovery (which catches what it throws itself).
  auto opened = timed_step("the library", "the disk",
                           [&] { return open_library_at_start(*state_, app_data_folder(), library_claim_); });
  if (opened) {
    library_ = opened->root();
    // The main window's placement from the last run, when it did not end cleanly.
    guarded_step("the main window's placement", [&] { restore_window_placement(opened->root()); });
  }

  // The snapshot thread last, once the opening has read what the last run left: started earlier,
  // it could write over the snapshot a crash left behind.
  guarded_step("the snapshot thread", [&] { recorder_->start(parts_.snapshot_period); });
  guarded_step("the catch-up of unsaved changes", [&] { catch_up_ = start_catch_up(state_->unsaved); });
}

void Program::restore_window_placement(const std::filesystem::path& root) {
  auto read = kiv_project::read_session(root);
  if (!read || !*read) return;
  auto plan = plan_window_placement((*read)->window, shell_->displays());
  if (!plan || !shell_->has_window(shell::main_label)) return;
  const auto label = shell::main_label;
  (void)shell_->set_size(label, plan->size);
  if (plan->position) {
    (void)shell_->set_position(label, *plan->position);
  } else {
    log::info(kTarget, "the main window's last display is not connected; it opens on this one",
              {{"x", (*read)->window.x}, {"y", (*read)->window.y}});
  }
  if (plan->maximized) (void)shell_->set_maximized(label, true);
  if (plan->fullscreen) (void)shell_->set_fullscreen(label, true);
}

kiv_project::WindowState Program::main_window_placement() {
  auto answer = std::make_shared<std::promise<std::optional<shell::Placement>>>();
  auto future = answer->get_future();
  shell::Shell* shell = shell_.get();
  shell->post([shell, answer] {
    auto p = shell->placement(shell::main_label);
    answer->set_value(p ? std::optional<shell::Placement>(*p) : std::nullopt);
  });
  std::lock_guard lock(placement_mutex_);
  if (future.wait_for(kPlacementWait) != std::future_status::ready) {
    // The UI thread is busy (or gone): keep what was last seen rather than record a move.
    return last_placement_.value_or(kiv_project::WindowState{});
  }
  std::optional<shell::Placement> seen;
  try {
    seen = future.get();
  } catch (...) {
    return last_placement_.value_or(kiv_project::WindowState{});
  }
  last_placement_ = seen ? window_state_of(*seen) : kiv_project::WindowState{};
  return *last_placement_;
}

void Program::on_invoke(shell::Call call, shell::Reply reply) {
  auto r = std::make_shared<shell::Reply>(std::move(reply));
  const bool reads_engine = call.command == "engine_snapshot";
  const std::string label = call.label;
  // Each answer says how long the program took over it, from the call's arrival on the window's
  // thread: a slow page is told apart from a slow program by this line.
  const auto arrived = std::chrono::steady_clock::now();
  try {
    if (!dispatcher_->dispatch(call.label, call.command, Payload::from_text(call.args),
                               [r, command = call.command, arrived](Answer a) {
                                 r->answer(std::move(a));
                                 const std::chrono::duration<double, std::milli> took =
                                     std::chrono::steady_clock::now() - arrived;
                                 log::debug(kTarget, "a command answered",
                                            {{"command", command}, {"ms", std::round(took.count() * 10) / 10}});
                               }))
      r->reject(command_not_found(call.command));
  } catch (const std::exception& e) {
    log::error(kTarget, "a command failed", {{"command", call.command}, {"error", e.what()}});
    r->reject(e.what());
  }
  // A page reads the engine once it listens to its events: now it can be told how the start went.
  if (reads_engine && bridge_ && bridge_->window_ready(label))
    log::debug(kTarget, "the page is up and following the engine", {{"label", label}});
}

void Program::on_window_event(const shell::WindowEvent& event) {
  if (stage_) stage_->on_window_event(event);
  if (window_events_) window_events_->on_window_event(event);
}

int Program::run() {
  const int code = shell_->run();
  stop_threads();
  return code;
}

int run_app(ProgramParts parts) {
  const auto closing_bound = parts.closing_bound;
  auto program = std::make_unique<Program>(std::move(parts));
  const auto early = program->start();
  const int code = early ? *early : program->shell().run();
  std::optional<ClosingWatch> watch;
  if (closing_bound) watch.emplace(*closing_bound, code);
  program.reset();
  // The MIDI hub leaves its last clean-ups to the MIDI worker, and when its close never answered
  // they still hold the controllers and, through them, the engine: the process ends once the
  // worker has run them, never while the engine's threads still run and log.
  set_closing_step("the MIDI worker's clean-up");
  const bool settled = kiv_controllers::MidiWorker::shared().settle(kiv_controllers::kMidiAnswerBound);
  set_closing_step("the program");
  if (watch) watch->finished();
  if (closing_bound) {
    if (!settled) end_now(code, "a call into the MIDI system never came back");
    if (unanswered_probes() > 0) end_now(code, "a question of the start-up probe was never answered");
  }
  return code;
}

}  // namespace kiv_desktop
