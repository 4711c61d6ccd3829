#include "sondo/pulse/render.hpp"

#include <pulse/channelmap.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <string>
#include <utility>

#include "shared/log.hpp"
#include "sondo/pulse/connection.hpp"
#include "sondo/pulse/errors.hpp"
#include "sondo/pulse/formats.hpp"
#include "sondo/pulse/period_accounts.hpp"
#include "sondo/step_deadline.hpp"

namespace sondo::pulse {

namespace {

constexpr std::string_view kTarget = "sondo::pulse";
// The longest a rewrite waits for the server's fresh read position; a server slower than this keeps
// the queued audio, which then plays out.
constexpr auto kRewriteWait = std::chrono::milliseconds(50);
// Between a fresh read position and the write that lands there: the frames the server may still
// take meanwhile are not asked back.
constexpr auto kWriteAhead = std::chrono::milliseconds(2);
// The oldest the server's account of where it reads the stream may get before it is asked anew.
constexpr auto kTimingEvery = std::chrono::milliseconds(250);
// The oldest account a rewrite goes by, on a server that reads as it goes: where it reads now
// follows from it without a question (rewrite).
constexpr auto kRewriteAccountAge = std::chrono::milliseconds(500);
// The writes asked about at once (ask_where_taken): a write made while that many questions are out
// is not asked about.
constexpr std::size_t kWritesAsked = 8;
// On a server that takes the stream a period at a time (PeriodAccounts), its answers, each up to a
// period early, bracket when the stream is heard only when they fall at many moments of the
// period: until the bracket is this narrow (which an output joining the others waits for), it is
// asked at the fast pace (within about a tenth of a second), and then at the slow one, which keeps
// it so.
constexpr auto kNarrowBracket = std::chrono::microseconds(200);
constexpr auto kBracketingEvery = std::chrono::milliseconds(2);
constexpr auto kBracketKeptEvery = std::chrono::milliseconds(20);
// Until a stream's server is known to read as it goes or in periods, it is asked at this pace.
constexpr auto kLearningEvery = std::chrono::milliseconds(5);
constexpr auto kLearningFor = std::chrono::seconds(1);
// The oldest answer of the server's that a top-up of the queue goes by.
constexpr auto kTopUpAnswerAge = std::chrono::seconds(1);
// A stream that hears nothing from its server this long while it plays holds: the server has
// stopped (or is stuck), not merely come late, since it answers the stream's own questions a few
// times a second. A little sooner than the host's watch finds the whole server silent (kSilentAfter,
// and a question's quarter of a second), so that in every stop the status bar tells of the
// stream holds, and its song goes on where its sound stopped, whenever the server runs again.
constexpr auto kHoldAfter = std::chrono::milliseconds(800);
// Once the server answers again its account is asked for at this pace, until two answers this far
// apart show its clock running at its own pace again (a sink timed by the clock renders the time it
// stood still at once, far faster), for kSettleFor at most.
constexpr auto kReturnEvery = std::chrono::milliseconds(2);
constexpr auto kPaceOver = std::chrono::milliseconds(20);
constexpr auto kSettleFor = std::chrono::seconds(1);
// How far past the server's read position, beyond the age of its account, the song resumes after the
// server ran the stream dry: what the server reads before the write lands is not lost.
constexpr auto kResumeAhead = std::chrono::milliseconds(20);
// How often, and how long each time, the server is asked again where it reads while the silence
// before the resumed song is sent.
constexpr int kResumeRounds = 4;
constexpr auto kResumeWait = std::chrono::milliseconds(500);
// While held past the bound on a server the host knows silent, the loop looks again this often (an
// answer wakes it at once).
constexpr auto kHeldLook = std::chrono::seconds(1);
// The least a held stream waits before it fails for want of an answer: time for the host to find
// the whole server silent (within kSilentAfter and a quarter of a second), when it is.
constexpr auto kHeldBound = 2 * kSilentAfter;
// A stream with no name of its own.
constexpr std::string_view kProgramName = "TESKA";

std::chrono::nanoseconds usec(pa_usec_t value) {
  return std::chrono::microseconds(value);
}

StreamTime now_time() {
  return StreamTime{Clock::now().time_since_epoch()};
}

// How long ago the server stamped an account `stamp`: the stamp and now, both on the wall clock.
std::chrono::nanoseconds age_of(const timeval& stamp) {
  timespec real{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  return std::chrono::seconds(real.tv_sec) + std::chrono::nanoseconds(real.tv_nsec) -
         (std::chrono::seconds(stamp.tv_sec) + std::chrono::microseconds(stamp.tv_usec));
}

// How long ago the server's account `timing` held.
std::chrono::nanoseconds age_of(const pa_timing_info& timing) {
  return age_of(timing.timestamp);
}

// The sink a stream is opened on, as the server described it just before.
struct SinkFacts {
  bool found = false;
  int error = 0;
  std::string name;
  pa_channel_map map{};
};

void on_sink_facts(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
  auto* facts = static_cast<SinkFacts*>(userdata);
  if (eol < 0) facts->error = ::pa_context_errno(context) ? ::pa_context_errno(context) : PA_ERR_UNKNOWN;
  if (eol != 0) return;
  facts->found = true;
  facts->name = info->name ? info->name : "";
  facts->map = info->channel_map;
}

// A stream's level as the server has it: muted, and its quietest channel against the mixer's 100 %.
OutsideLevel outside_level_of(bool muted, const pa_cvolume& volume) {
  OutsideLevel level;
  level.muted = muted;
  level.volume = volume.channels == 0 ? 1.0f
                                      : static_cast<float>(::pa_cvolume_min(&volume)) /
                                            static_cast<float>(PA_VOLUME_NORM);
  return level;
}

// One account of the server's of a stream, in frames of its timeline: when it held (the server's
// stamp), where the server read the stream and how much it had been given.
struct Answer {
  timeval stamp{};
  std::int64_t read = 0;
  std::int64_t written = 0;
};

class PulseRenderEngine final : public RenderEngine {
 public:
  PulseRenderEngine(std::unique_ptr<Connection> connection, std::chrono::nanoseconds bound,
                    std::shared_ptr<const ServerSilence> silence, std::string sink, bool follows_default,
                    std::chrono::nanoseconds default_buffer, std::chrono::nanoseconds default_period, bool rewrites)
      : connection_(std::move(connection)),
        bound_(bound),
        silence_(std::move(silence)),
        sink_(std::move(sink)),
        follows_default_(follows_default),
        default_buffer_(default_buffer),
        default_period_(default_period),
        rewrites_(rewrites) {}

  ~PulseRenderEngine() override {
    if (stream_) {
      ::pa_stream_set_state_callback(stream_, nullptr, nullptr);
      ::pa_stream_set_write_callback(stream_, nullptr, nullptr);
      ::pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      ::pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
      ::pa_stream_disconnect(stream_);
      ::pa_stream_unref(stream_);
    }
    // The connection goes after the stream: its destructor frees the main loop.
  }

  // Caller's thread, before the render thread exists.
  std::optional<HostError> connect(const RenderRequest& request, Clock::time_point deadline) {
    pa_context* context = connection_->context();
    SinkFacts facts;
    if (int code = connection_->wait(
            ::pa_context_get_sink_info_by_name(context, sink_.c_str(), on_sink_facts, &facts), deadline))
      return failed(code).with_context("Failed to build audio client");
    if (!facts.found)
      return pulse_error(facts.error ? facts.error : PA_ERR_NOENTITY)
          .with_context("Failed to build audio client");

    if (!is_playable(request.format))
      return HostError::fixed(OutputErrorKind::ConfigNotSupported,
                              "Stream configuration could not be converted to a compatible format");
    auto format = pulse_format_for(request.format);
    const auto& config = request.config;
    pa_sample_spec sample{format.value_or(PA_SAMPLE_INVALID), config.sample_rate,
                          static_cast<std::uint8_t>(std::min<unsigned>(config.channels, 255))};
    if (!format || config.channels > PA_CHANNELS_MAX || !::pa_sample_spec_valid(&sample))
      return HostError::fixed(OutputErrorKind::ConfigNotSupported,
                              "Stream configuration is not supported in shared mode");

    // With the sink's own channel map, channel n of the stream is output n of the interface: the
    // server moves nothing around. Other counts take the standard layout and the server's mixing.
    pa_channel_map map;
    if (facts.map.channels == sample.channels)
      map = facts.map;
    else
      ::pa_channel_map_init_extend(&map, sample.channels, PA_CHANNEL_MAP_DEFAULT);

    stream_ = ::pa_stream_new(context, stream_name(config).c_str(), &sample, &map);
    if (!stream_)
      return pulse_error(connection_->last_error()).with_context("Failed to initialize audio client");
    ::pa_stream_set_state_callback(stream_, on_state, this);
    ::pa_stream_set_write_callback(stream_, on_write, this);
    ::pa_stream_set_underflow_callback(stream_, on_underflow, this);
    ::pa_stream_set_latency_update_callback(stream_, on_latency_update, this);

    frame_bytes_ = ::pa_frame_size(&sample);
    rate_ = sample.rate;
    accounts_ = PeriodAccounts(rate_);
    const bool fixed = std::holds_alternative<FixedFrames>(config.buffer);
    const std::uint32_t frames =
        fixed ? std::get<FixedFrames>(config.buffer).frames : frames_in(default_buffer_, config.sample_rate);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{frames} * frame_bytes_, UINT32_MAX / 2));
    // No prebuffering: the stream never stops to refill. When a period comes late the server plays
    // silence for it and drops the late frames when they arrive, so frame k of the stream is always
    // heard k frames after frame 0 and two streams started together stay together.
    attr.prebuf = 0;
    // A fixed buffer leaves the period to the server; the default one asks for its own.
    attr.minreq = fixed ? static_cast<std::uint32_t>(-1)
                        : static_cast<std::uint32_t>(
                              std::uint64_t{frames_in(default_period_, config.sample_rate)} * frame_bytes_);
    attr.fragsize = static_cast<std::uint32_t>(-1);

    // A stream on a fixed sink must fail when that sink goes, not wander to another interface; a
    // stream on the default device is left to the server, which moves it to each new default. Every
    // stream opens at full level and unmuted, whatever the server remembers for its name: the
    // program's own faders are the only level.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_START_UNMUTED |
                                                (follows_default_ ? 0 : PA_STREAM_DONT_MOVE));
    pa_cvolume full;
    ::pa_cvolume_set(&full, sample.channels, PA_VOLUME_NORM);
    if (::pa_stream_connect_playback(stream_, follows_default_ ? nullptr : sink_.c_str(), &attr, flags, &full,
                                     nullptr) < 0)
      return pulse_error(connection_->last_error()).with_context("Failed to initialize audio client");
    int code = connection_->run_until(
        deadline, [this] { return ::pa_stream_get_state(stream_) != PA_STREAM_CREATING; });
    if (code == 0 && ::pa_stream_get_state(stream_) != PA_STREAM_READY) code = connection_->last_error();
    if (code) return failed(code).with_context("Failed to initialize audio client");

    const pa_buffer_attr* granted = ::pa_stream_get_buffer_attr(stream_);
    if (!granted) return pulse_error(connection_->last_error()).with_context("Failed to get buffer size");
    buffer_frames_ = static_cast<std::uint32_t>(granted->tlength / frame_bytes_);
    latency_ = usec(::pa_bytes_to_usec(granted->tlength, &sample));
    pa_usec_t reported = 0;
    int negative = 0;
    if (::pa_stream_get_latency(stream_, &reported, &negative) == 0)
      latency_ = negative ? std::chrono::nanoseconds(0) : usec(reported);

    index_ = ::pa_stream_get_index(stream_);
    name_ = stream_name(config);
    ::pa_context_set_subscribe_callback(context, on_server_event, this);
    if (follows_default_) {
      // The watcher: server events tell when the default sink changes.
      known_default_ = facts.name;
      if (int sub = connection_->wait(
              ::pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr), deadline))
        return failed(sub);
    }
    last_contact_ = Clock::now();
    return std::nullopt;
  }

  // Whether a wait of `connect` ran out of time: the server did not answer.
  bool timed_out() const noexcept { return timed_out_; }

  std::uint32_t buffer_frames() const noexcept override { return buffer_frames_; }

  static std::string stream_name(const OutputConfig& config) {
    return config.name.empty() ? std::string(kProgramName) : config.name;
  }
  std::chrono::nanoseconds initial_latency() const noexcept override { return latency_; }
  void wake() noexcept override { ::pa_mainloop_wakeup(connection_->mainloop()); }

  void run(RenderContext& ctx) override {
    watch_level();
    for (;;) {
      while (auto command = ctx.take_command()) {
        if (*command == StreamCommand::Terminate) return;
        const bool play = *command == StreamCommand::Play;
        if (play == playing_) continue;
        if (auto error = cork(!play)) return ctx.fail(*error);
        playing_ = play;
      }
      if (cork_failure_)
        return ctx.fail(pulse_error(cork_failure_)
                            .with_context(cork_failed_playing_ ? "Failed to stop audio client"
                                                               : "Failed to start audio client"));
      for (; route_changes_ > 0; --route_changes_)
        ctx.report(HostError::fixed(OutputErrorKind::RouteChanged, "Default audio device changed"));
      // (The gaps of a server that stood still are its silence's, told once as it ends.)
      if (held_ || returning_) new_underflows_ = 0;
      for (; new_underflows_ > 0; --new_underflows_) {
        ctx.count_underrun();
        ask_when_taken_ = true;
      }
      if (int code = failure()) return ctx.fail(failure_error(code));
      if (returning_)
        if (auto error = return_from_silence(ctx)) return ctx.fail(*error);
      // (Nothing is written to a server that stands still, nor before it is known where the song
      // resumes; a rewrite asked for meanwhile waits until then.)
      const bool writing = playing_ && !held_ && !returning_;
      if (writing && ctx.take_rewrite() && rewrites_)
        if (auto error = rewrite(ctx)) return ctx.fail(*error);
      if (writing)
        if (auto error = render(ctx)) return ctx.fail(*error);
      if (writing)
        if (const auto until = ctx.take_fill())
          if (auto error = fill(ctx, *until)) return ctx.fail(*error);
      if (writing) ask_timing();

      // The server answers a timing request at least every few seconds. Silent for kHoldAfter while
      // the stream plays, it has stopped: the stream holds. Silent for the bound while the host hears
      // it answer others, it has let this stream go: the stream fails. Halfway, ask it something to
      // be sure.
      auto now = Clock::now();
      if (!held_ && now - last_contact_ >= std::min<std::chrono::nanoseconds>(bound_, kHoldAfter)) {
        // An answer may have come while this thread was not running: take in what is there first.
        const auto before = last_contact_;
        connection_->handle_pending();
        if (last_contact_ != before) continue;
        now = Clock::now();
        if (playing_ && !returning_ && now - last_contact_ >= kHoldAfter) hold(ctx);
      }
      // (The bound counts from the later of the stream's last word and the last time the host knew
      // the whole server silent: a server that runs again answers the host and its streams in
      // their own time.)
      // A held stream gives the host the time to find the whole server silent first.
      if (silence_->silent()) silent_seen_ = now;
      const auto fail_after = held_ ? std::max<std::chrono::nanoseconds>(bound_, kHeldBound) : bound_;
      if (now - std::max(last_contact_, silent_seen_) >= fail_after) return ctx.fail(pulse_error(PA_ERR_TIMEOUT));
      if (!pinged_ && now - last_contact_ >= bound_ / 2) {
        pinged_ = true;
        if (auto* op = ::pa_stream_update_timing_info(stream_, on_timing, this)) ::pa_operation_unref(op);
      }
      auto wake_at = std::max(last_contact_, silent_seen_) + (pinged_ ? fail_after : bound_ / 2);
      if (writing) wake_at = std::min(wake_at, last_contact_ + kHoldAfter);
      if (wake_at <= now) wake_at = now + kHeldLook;
      // (A server answered at a fast pace is asked again on time, whatever else comes.)
      if (writing && timing_every() < kTimingEvery) wake_at = std::min(wake_at, next_timing_question());
      if (returning_) {
        wake_at = std::min(wake_at, returned_at_ + kSettleFor);
        if (!return_asked_) wake_at = std::min(wake_at, return_asked_at_ + kReturnEvery);
      }
      if (!iterate(connection_->mainloop(), std::chrono::time_point_cast<Clock::duration>(wake_at)))
        return ctx.fail(
            HostError::fixed(OutputErrorKind::ConfigInvalidated, "Failed to wait for audio event"));
    }
  }

 private:
  HostError failed(int code) {
    if (code == PA_ERR_TIMEOUT) timed_out_ = true;
    return pulse_error(code);
  }

  // Render thread, as it starts: the stream's level is asked for, and every change of it in the
  // desktop's mixer from then on. Nothing here is waited for (a question answered while the stream
  // is still being set up holds back its first periods).
  void watch_level() {
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          (follows_default_ ? PA_SUBSCRIPTION_MASK_SERVER : 0));
    if (auto* op = ::pa_context_subscribe(connection_->context(), mask, nullptr, nullptr)) ::pa_operation_unref(op);
    opening_ = true;
    ask_level();
  }

  // The server may open the stream with the volume and mute it remembers for the stream's name,
  // whatever the stream asked for (PipeWire's session manager does, before the stream is ready):
  // what it remembers is put back to full level, once, as the stream opens. Later changes are
  // whoever turned the output down in the mixer, who may mean it: they are shown, never undone.
  void open_at_full_level(const pa_sink_input_info& info) {
    kiv_shared::log::info(kTarget, "the sound server opened the output as it remembered it; it plays at full level",
                          {{"stream", name_}, {"muted", outside_.muted}, {"volume", static_cast<double>(outside_.volume)}});
    pa_context* context = connection_->context();
    if (info.mute)
      if (auto* op = ::pa_context_set_sink_input_mute(context, index_, 0, nullptr, nullptr)) ::pa_operation_unref(op);
    if (outside_.volume < 1.0f) {
      pa_cvolume full;
      ::pa_cvolume_set(&full, info.volume.channels, PA_VOLUME_NORM);
      if (auto* op = ::pa_context_set_sink_input_volume(context, index_, &full, nullptr, nullptr))
        ::pa_operation_unref(op);
    }
  }

  // Asks the server for the stream's level anew (one question at a time; a change meanwhile asks
  // again once it is answered).
  void ask_level() {
    if (level_asked_) {
      level_again_ = true;
      return;
    }
    if (auto* op = ::pa_context_get_sink_input_info(connection_->context(), index_, on_level_answer, this)) {
      ::pa_operation_unref(op);
      level_asked_ = true;
    }
  }

  // Fills what the server asks for, one callback per block of its buffer it hands out.
  std::optional<HostError> render(RenderContext& ctx) {
    std::size_t writable = ::pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1))
      return pulse_error(connection_->last_error()).with_context("Failed to get current padding");
    const std::uint64_t before = write_frame_;
    // A request for more once the queue was filled: the server may have begun to read it.
    if (!taking_ && writable > 0 && write_frame_ > 0) ask_whether_taking();
    if (auto error = write_blocks(ctx, writable)) return error;
    if (auto error = top_up(ctx)) return error;
    if (write_frame_ != before) ask_when_taken();
    return std::nullopt;
  }

  // Whether the server has begun to read the stream (its read position moved), from its last
  // answer; once it has, it reads for as long as the stream plays (without prebuffering it reads
  // silence when the stream runs dry).
  void note_taking() {
    if (taking_) return;
    const pa_timing_info* timing = ::pa_stream_get_timing_info(stream_);
    taking_ = timing && !timing->read_index_corrupt && timing->read_index > 0;
    if (taking_) taken_at_ = Clock::now();
  }

  // Keeps each new answer of the server's for PeriodAccounts (an answer is told once per question,
  // but the same one may be looked at again).
  void note_account(pa_stream* stream) {
    const pa_timing_info* timing = ::pa_stream_get_timing_info(stream);
    if (!timing || !timing->playing || !timing->synchronized_clocks || timing->read_index_corrupt ||
        timing->read_index < 0 || frame_bytes_ == 0)
      return;
    if (timing->timestamp.tv_sec == last_answer_.tv_sec && timing->timestamp.tv_usec == last_answer_.tv_usec)
      return;
    last_answer_ = timing->timestamp;
    const auto at = Clock::now().time_since_epoch() - age_of(*timing);
    const auto at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
    accounts_.note(at_ns, static_cast<std::uint64_t>(timing->read_index) / frame_bytes_,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(usec(timing->sink_usec)).count());
    bracket_ = accounts_.account(at_ns);
  }

  // While the server has not begun to read: its answer to where it reads, asked at once (one
  // question at a time).
  void ask_whether_taking() {
    if (whether_asked_) return;
    if (auto* op = ::pa_stream_update_timing_info(stream_, on_whether_taking, this)) {
      ::pa_operation_unref(op);
      whether_asked_ = true;
    }
  }

  // After an underrun, a question right behind the write that refills the queue: the server reads
  // its client's messages in order, so the moment it answers is when it had that write at the
  // latest. One question at a time; an underrun meanwhile asks again after the next write.
  void ask_when_taken() {
    if (!ask_when_taken_ || taken_asked_) return;
    if (auto* op = ::pa_stream_update_timing_info(stream_, on_taken_answer, this)) {
      ::pa_operation_unref(op);
      ask_when_taken_ = false;
      taken_asked_ = true;
      taken_asked_frame_ = write_frame_;
      taken_asked_at_ = Clock::now();
    }
  }

  // When the server's requests come late (its main loop starved on a busy machine while its sink
  // plays on), the queue runs down between them, and what a late request asks for lands partly
  // behind the read position, where it is dropped. A queue found under half the buffer when the
  // server is heard from is filled up to the whole buffer at once, from where the server reads now:
  // its last answer, on by the time since.
  std::optional<HostError> top_up(RenderContext& ctx) {
    // Looked at once each time the server is heard from: a server that has said nothing since may
    // have stopped altogether, and what is written to it then lands wherever its clock has got to
    // when it runs again, in pieces, behind its read position or not.
    if (last_contact_ == topped_for_) return std::nullopt;
    topped_for_ = last_contact_;
    const pa_timing_info* timing = ::pa_stream_get_timing_info(stream_);
    if (!timing || !timing->playing || !timing->synchronized_clocks || timing->read_index_corrupt ||
        timing->read_index < 0 || rate_ == 0)
      return std::nullopt;
    const auto since = age_of(*timing);
    if (since < std::chrono::nanoseconds(0) || since > kTopUpAnswerAge) return std::nullopt;
    const double reading = static_cast<double>(timing->read_index / static_cast<std::int64_t>(frame_bytes_) - shift_) +
                           std::chrono::duration<double>(since).count() * rate_;
    const std::uint64_t frames = top_up_frames(reading, write_frame_, buffer_frames_);
    if (frames == 0) return std::nullopt;
    return write_blocks(ctx, static_cast<std::size_t>(frames) * frame_bytes_);
  }

  // The server said nothing for kHoldAfter while the stream played: it stands still. What it was
  // given stays with it, nothing more is written, and the owner is told that the stream's audio is
  // not taken, until the server answers again. A question waits for it, so that it answers the
  // moment it runs.
  void hold(RenderContext& ctx) {
    held_ = true;
    gap_at_hold_ = ::pa_stream_get_underflow_index(stream_);
    kiv_shared::log::info(kTarget, "the sound server stopped answering; the stream waits for it", {{"stream", name_}});
    if (auto* op = ::pa_stream_update_timing_info(stream_, on_timing, this)) ::pa_operation_unref(op);
    ctx.report(HostError::fixed(OutputErrorKind::UnderrunOverrun, "The sound server stopped answering"));
  }

  // The server answers again after standing still. Its accounts are asked for until its clock runs
  // at its own pace (a sink timed by the clock first renders the time it stood still, at once);
  // then the stream resumes (resume).
  std::optional<HostError> return_from_silence(RenderContext& ctx) {
    const auto now = Clock::now();
    if (!playing_) return resume(ctx);
    if (pace_from_ && latest_) {
      const auto apart = std::chrono::microseconds(
          (std::int64_t{latest_->stamp.tv_sec} - pace_from_->stamp.tv_sec) * 1'000'000 +
          (latest_->stamp.tv_usec - pace_from_->stamp.tv_usec));
      if (apart >= kPaceOver) {
        // At most twice its own pace, and a period of slack for a server that reads a period at
        // a time: the time it stood still is behind it.
        const double most = 2.0 * std::chrono::duration<double>(apart).count() * rate_ + 0.025 * rate_;
        if (static_cast<double>(latest_->read - pace_from_->read) <= most) return resume(ctx);
        pace_from_ = latest_;
      }
    }
    if (now - returned_at_ >= kSettleFor) return resume(ctx);
    if (!return_asked_ && now - return_asked_at_ >= kReturnEvery) {
      if (auto* op = ::pa_stream_update_timing_info(stream_, on_return_answer, this)) {
        ::pa_operation_unref(op);
        return_asked_ = true;
        return_asked_at_ = now;
      }
    }
    return std::nullopt;
  }

  // Where the song resumes after the server stood still. A server whose queue for the stream still
  // holds audio (one that resumes its output where it stopped) plays on from there: nothing to
  // move. One that ran the stream dry (it played on without it, or rendered the time it stood still
  // at once) played all it had been given up to where it last ran out: the song goes on from there,
  // placed a moment past where the server reads now, and what lies between is silence the server
  // drops. Either way the next buffer says that the accounts before it no longer hold, and the
  // silence is one gap.
  std::optional<HostError> resume(RenderContext& ctx) {
    returning_ = false;
    double moved_ms = 0;
    double ran_out_before_ms = 0;  // how much of what it had been given it never played
    // (Without an answer since it ran again nothing is known of what it holds: the stream goes on
    // as it was.)
    bool kept = true;
    if (latest_ && playing_) {
      const auto bytes = static_cast<std::int64_t>(frame_bytes_);
      const std::int64_t written = static_cast<std::int64_t>(write_frame_) + shift_;  // the server's timeline
      kept = latest_->read < written;
      if (!kept) {
        std::int64_t heard_to = written;
        // (An underrun told since it stood still is where its audio ran out; writes that reached it
        // only after its read position had passed them were never heard.)
        if (const std::int64_t gap = ::pa_stream_get_underflow_index(stream_);
            gap >= 0 && gap != gap_at_hold_ && gap / bytes >= shift_ && gap / bytes <= written)
          heard_to = gap / bytes;
        // The silence spends what the server asked for while it rendered the time it stood still,
        // and reaches past where it reads now; the song follows it. Sending a long silence takes
        // the server a while to take in: where it reads once it has is asked again, and the
        // silence made longer where the server has read past it meanwhile.
        std::int64_t at = written;
        Answer reading = *latest_;
        for (int round = 0; round < kResumeRounds; ++round) {
          const std::int64_t want =
              reading.read + static_cast<std::int64_t>(frames_in(age_of(reading.stamp) + kWriteAhead + kResumeAhead, rate_));
          if (want <= at) break;
          if (auto error = write_silence(ctx, want - at)) return error;
          at = want;
          const auto again = read_now(Clock::now() + kResumeWait);
          if (!again) break;
          reading = *again;
        }
        write_frame_ = static_cast<std::uint64_t>(heard_to - shift_);
        shift_ = at - static_cast<std::int64_t>(write_frame_);
        resumed_frame_ = write_frame_;
        moved_ms = static_cast<double>(at - heard_to) * 1000.0 / rate_;
        ran_out_before_ms = static_cast<double>(written - heard_to) * 1000.0 / rate_;
      }
    }
    accounts_ = PeriodAccounts(rate_);
    bracket_.reset();
    // Its accounts are learned afresh, at the fast pace: what the stream writes next is placed by them.
    taken_at_ = Clock::now();
    new_underflows_ = 0;
    ask_when_taken_ = true;
    moved_ = true;
    ++returns_;
    return_kept_ = kept;
    ctx.count_underrun();
    kiv_shared::log::info(
        kTarget, "the sound server answers again; the stream resumes where its sound stopped",
        {{"stream", name_},
         {"placed_later_ms", moved_ms},
         {"kept_what_it_held", kept},
         {"ran_out_before_the_end_ms", ran_out_before_ms},
         {"found_in_ms", std::chrono::duration<double, std::milli>(Clock::now() - returned_at_).count()}});
    return std::nullopt;
  }

  // The server's account as of now (asked, and waited for until `deadline`), or none.
  std::optional<Answer> read_now(Clock::time_point deadline) {
    timing_answered_ = false;
    auto* op = ::pa_stream_update_timing_info(stream_, on_timing_answer, this);
    if (!op || connection_->wait(op, deadline) != 0 || !timing_answered_) return std::nullopt;
    const pa_timing_info* timing = ::pa_stream_get_timing_info(stream_);
    if (!timing || timing->read_index_corrupt || timing->write_index_corrupt || timing->read_index < 0) return std::nullopt;
    const auto bytes = static_cast<std::int64_t>(frame_bytes_);
    return Answer{timing->timestamp, timing->read_index / bytes, timing->write_index / bytes};
  }

  // `frames` of silence after what the server was given, which it drops where they land behind its
  // read position. The stream's own frames are not counted on: they only move the server's write
  // position to where the song resumes.
  std::optional<HostError> write_silence(RenderContext& ctx, std::int64_t frames) {
    std::size_t bytes = frames > 0 ? static_cast<std::size_t>(frames) * frame_bytes_ : 0;
    while (bytes >= frame_bytes_) {
      void* data = nullptr;
      std::size_t chunk = bytes;
      if (::pa_stream_begin_write(stream_, &data, &chunk) < 0 || !data) return pulse_error(connection_->last_error());
      chunk = std::min(chunk, bytes);
      chunk -= chunk % frame_bytes_;
      if (chunk == 0) {
        ::pa_stream_cancel_write(stream_);
        break;
      }
      fill_silence(ctx.format(), {static_cast<std::byte*>(data), chunk});
      if (::pa_stream_write(stream_, data, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return pulse_error(connection_->last_error());
      bytes -= chunk;
    }
    return std::nullopt;
  }

  // Replaces what is queued on the server from where it reads on, at once. On a server that reads
  // as it goes, where it reads now follows from its last account: the rewrite goes out at once, and a
  // change it carries is in the server's hands after one trip. (The account may put it a little
  // behind where the server reads by then: what the rewrite places there is not heard, as
  // Stream::rewrite says.) A server that reads a period at a time is asked afresh, since an account
  // between its periods does not say where the next begins, and so is one not heard from lately;
  // without an answer in time the queued audio stays and plays out.
  std::optional<HostError> rewrite(RenderContext& ctx) {
    if (write_frame_ == 0) return std::nullopt;
    std::optional<std::int64_t> reading = reading_now();
    if (!reading) {
      timing_answered_ = false;
      const auto asked = Clock::now();
      auto* op = ::pa_stream_update_timing_info(stream_, on_timing_answer, this);
      if (!op) return std::nullopt;
      const int code = connection_->wait(op, asked + kRewriteWait);
      if (code != 0 || !timing_answered_) return std::nullopt;
      const pa_timing_info* timing = ::pa_stream_get_timing_info(stream_);
      if (!timing) return std::nullopt;
      note_turnaround(asked, *timing);
      if (timing->read_index_corrupt || timing->read_index < 0) return std::nullopt;
      reading = timing->read_index / static_cast<std::int64_t>(frame_bytes_) - shift_;
    }
    // (The frames the server may still take before the write lands are not asked back. Before where
    // the song resumed after a silence the server reads the silence placed there: the stream's frames
    // before it were heard, or never will be.)
    const std::int64_t from = std::max(*reading + static_cast<std::int64_t>(frames_in(kWriteAhead, rate_)),
                                       static_cast<std::int64_t>(resumed_frame_));
    // Nothing queued (the server is at or past what was written): the next write is a rewrite
    // of nothing.
    if (from >= static_cast<std::int64_t>(write_frame_)) return std::nullopt;
    const std::size_t left = static_cast<std::size_t>(write_frame_ - static_cast<std::uint64_t>(from)) * frame_bytes_;
    write_frame_ = static_cast<std::uint64_t>(from);
    if (auto error = write_blocks(ctx, left, static_cast<std::uint64_t>(from))) return error;
    ask_where_taken(static_cast<std::uint64_t>(from));
    return std::nullopt;
  }

  // Whether the server reads the stream as it goes and says how long its output holds what it read
  // (PulseAudio), by its account `timing`: then where it reads follows from its last account.
  bool reads_as_it_goes(const pa_timing_info& timing) const noexcept {
    return accounts_.period() == 0 && timing.sink_usec > 0;
  }

  // Where the server reads the stream now, on the stream's timeline, from its last account on a
  // server that reads as it goes, when that account is recent and the server plays the stream; none
  // otherwise.
  std::optional<std::int64_t> reading_now() const {
    const pa_timing_info* timing = ::pa_stream_get_timing_info(stream_);
    if (!timing || !timing->playing || !timing->synchronized_clocks || timing->read_index_corrupt ||
        timing->read_index < 0 || rate_ == 0 || !reads_as_it_goes(*timing))
      return std::nullopt;
    const auto since = age_of(*timing);
    if (since < std::chrono::nanoseconds(0) || since > kRewriteAccountAge) return std::nullopt;
    return timing->read_index / static_cast<std::int64_t>(frame_bytes_) - shift_ +
           static_cast<std::int64_t>(std::chrono::duration<double>(since).count() * rate_);
  }

  // Hands the server what it needs beyond what it has so that the stream's audio is heard until
  // `until`, by the server's last account of where it reads (Stream::fill_to); without one, nothing.
  // At most a buffer more.
  std::optional<HostError> fill(RenderContext& ctx, StreamTime until) {
    const RenderTimes times = times_for(write_frame_, ctx);
    if (!times.reported_frame || rate_ == 0) return std::nullopt;
    const double end_ns = static_cast<double>(times.reported_heard.since_origin.count()) +
                          (static_cast<double>(write_frame_) - static_cast<double>(*times.reported_frame)) * 1e9 /
                              static_cast<double>(rate_);
    const double frames = (static_cast<double>(until.since_origin.count()) - end_ns) * rate_ / 1e9;
    if (!(frames >= 1.0)) return std::nullopt;
    const auto extra = static_cast<std::size_t>(std::min(frames, static_cast<double>(buffer_frames_)));
    return write_blocks(ctx, extra * frame_bytes_);
  }

  // Right behind a write (a whole rewrite, or a buffer whose callback asked): where the server reads
  // when it has it (RenderTimes::write_taken). The answers come in the order asked.
  void ask_where_taken(std::uint64_t from) {
    if (writes_asked_count_ == kWritesAsked) return;
    if (auto* op = ::pa_stream_update_timing_info(stream_, on_write_taken, this)) {
      ::pa_operation_unref(op);
      writes_asked_[(writes_asked_first_ + writes_asked_count_) % kWritesAsked] = WriteAsked{from, Clock::now()};
      ++writes_asked_count_;
    }
  }

  // The server's answer to a question asked at `asked`: how long it took to take it in.
  void note_turnaround(Clock::time_point asked, const pa_timing_info& timing) {
    const auto now = Clock::now();
    // When it answered, by its own stamp (taken on this machine's clock); without it, now.
    const auto answered = timing.synchronized_clocks ? now - age_of(timing) : now;
    const auto took = std::max<std::chrono::nanoseconds>(answered - asked, std::chrono::nanoseconds(0));
    slowest_.note(now.time_since_epoch().count(), took);
  }

  // Data callbacks over `bytes` from the write position on, as many as the server's blocks take.
  // `rewrite_from`: they make up a rewrite that begins at that frame, the first placed there on the
  // server's timeline (see write_block).
  std::optional<HostError> write_blocks(RenderContext& ctx, std::size_t bytes,
                                        std::optional<std::uint64_t> rewrite_from = std::nullopt) {
    bool seek = rewrite_from.has_value();
    while (bytes >= frame_bytes_) {
      std::size_t written = 0;
      if (auto error = write_block(ctx, bytes, seek, rewrite_from, written)) return error;
      if (written == 0) break;
      seek = false;
      bytes -= written;
    }
    return std::nullopt;
  }

  // One data callback over at most `limit` bytes at the write position (`seek`: placed there on the
  // server's timeline rather than after what it holds; `rewrite_from`: part of a rewrite that began
  // there). `written`: the bytes handed over. A buffer outside a rewrite whose callback asked where
  // the server was reading when it had it is asked about right behind it.
  std::optional<HostError> write_block(RenderContext& ctx, std::size_t limit, bool seek,
                                       std::optional<std::uint64_t> rewrite_from, std::size_t& written) {
    void* data = nullptr;
    std::size_t bytes = limit;
    if (::pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
      return pulse_error(connection_->last_error());
    bytes = std::min(bytes, limit);
    bytes -= bytes % frame_bytes_;
    if (bytes == 0) {
      ::pa_stream_cancel_write(stream_);
      return std::nullopt;
    }
    pa_usec_t reported = 0;
    int negative = 0;
    if (::pa_stream_get_latency(stream_, &reported, &negative) == 0)
      latency_ = negative ? std::chrono::nanoseconds(0) : usec(reported);
    else if (::pa_context_errno(connection_->context()) != PA_ERR_NODATA)
      return pulse_error(connection_->last_error()).with_context("Failed to get clock position");
    ctx.set_latency(latency_);
    note_taking();
    RenderTimes times = times_for(write_frame_, ctx);
    times.rewrite_from = rewrite_from;
    ctx.render({static_cast<std::byte*>(data), bytes}, times);
    moved_ = false;
    const std::int64_t offset =
        seek ? (static_cast<std::int64_t>(write_frame_) + shift_) * static_cast<std::int64_t>(frame_bytes_) : 0;
    if (::pa_stream_write(stream_, data, bytes, nullptr, offset, seek ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) <
        0)
      return pulse_error(connection_->last_error());
    const std::uint64_t first = write_frame_;
    write_frame_ += bytes / frame_bytes_;
    written = bytes;
    // (A rewrite is asked about as a whole, once it is all written.)
    if (ctx.take_where_taken() && !rewrite_from) ask_where_taken(first);
    return std::nullopt;
  }

  // When frame `frame` of the stream will be heard: from the stream's time, which the server's
  // timing answers keep and the client interpolates between them; without it, from the latency.
  RenderTimes times_for(std::uint64_t frame, const RenderContext& ctx) const {
    const auto callback = now_time();
    RenderTimes times;
    times.callback = callback;
    times.frame = frame;
    times.underruns = ctx.underruns();
    // No prebuffering: a late write is dropped, not played late. The silence of a server that stood
    // still is the exception: the song resumes after it where its sound stopped.
    times.gaps_keep_time = !moved_;
    pa_usec_t heard_usec = 0;
    const pa_timing_info* timing = ::pa_stream_get_timing_info(stream_);
    if (::pa_stream_get_time(stream_, &heard_usec) == 0 && rate_ != 0) {
      const double heard = static_cast<double>(heard_usec) * rate_ / 1e6;
      const double ahead_s = (static_cast<double>(frame) + static_cast<double>(shift_) - heard) / rate_;
      times.playback =
          StreamTime{callback.since_origin +
                     std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(ahead_s, 0.0) * 1e9))};
    } else {
      times.playback = StreamTime{callback.since_origin + latency_};
    }
    const auto sink = timing ? usec(timing->sink_usec) : std::chrono::nanoseconds(0);
    times.changeable = StreamTime{callback.since_origin + sink + kWriteAhead};
    // The server's own account, as it last answered: where it was reading the stream and how long
    // its sink holds what it read, both taken at the moment of its answer. (The interpolated time
    // above smooths between such answers, and the smoothing wanders by a millisecond or two.)
    if (timing && timing->playing && timing->synchronized_clocks && !timing->read_index_corrupt &&
        timing->read_index >= 0) {
      // The answer's moment on this clock: as long before the callback as before now on the wall clock.
      const auto at = callback.since_origin - age_of(*timing);
      const auto reading = static_cast<std::int64_t>(timing->read_index / static_cast<std::int64_t>(frame_bytes_));
      times.reported_frame = static_cast<std::uint64_t>(std::max<std::int64_t>(reading - shift_, 0));
      times.reported_heard = StreamTime{at + sink};
      // A server that takes the stream a period at a time: what its recent answers bracket.
      if (bracket_) {
        times.reported_heard = StreamTime{std::chrono::nanoseconds(static_cast<std::int64_t>(
            std::llround(bracket_->origin_ns + static_cast<double>(reading) * 1e9 / rate_)))};
        times.reported_within =
            std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(bracket_->within_ns)));
      }
    }
    if (const std::int64_t gap_from = ::pa_stream_get_underflow_index(stream_); gap_from >= 0) {
      const std::int64_t at = gap_from / static_cast<std::int64_t>(frame_bytes_) - shift_;
      if (at >= 0) times.gap_from_frame = static_cast<std::uint64_t>(at);
    }
    times.returns = returns_;
    times.return_kept = return_kept_;
    times.taking = taking_;
    times.tells_when_taken = true;
    times.taken_frame = taken_frame_;
    times.taken_by = taken_by_;
    times.write_taken = write_taken_;
    // (On a server that reads a period at a time a rewrite asks first: two trips, the question and
    // then the write.)
    times.turnaround = slowest_.at(callback.since_origin.count()) * (accounts_.period() != 0 ? 2 : 1);
    times.outside = outside_;
    return times;
  }

  // How often the server is asked where it reads: a server that takes the stream a period at a time
  // (and one not known yet to read as it goes) often enough to bracket when the stream is heard.
  std::chrono::nanoseconds timing_every() const noexcept {
    if (accounts_.period() != 0)
      return !bracket_ || bracket_->within_ns > std::chrono::nanoseconds(kNarrowBracket).count()
                 ? std::chrono::nanoseconds(kBracketingEvery)
                 : std::chrono::nanoseconds(kBracketKeptEvery);
    if (taking_ && Clock::now() - taken_at_ < kLearningFor) return kLearningEvery;
    return kTimingEvery;
  }

  // When the server's account is next asked for: once the last is older than timing_every (the
  // answers the writes bring are usually fresher), one question at a time (one left unanswered for
  // a second is given up).
  Clock::time_point next_timing_question() const {
    const auto every = timing_every();
    auto at = timing_asked_at_ + (timing_asked_ ? std::chrono::seconds(1) : every);
    if (const pa_timing_info* timing = ::pa_stream_get_timing_info(stream_))
      at = std::max(at, Clock::now() + (every - age_of(*timing)));
    return at;
  }

  // Keeps the server's account of the stream fresh.
  void ask_timing() {
    const auto now = Clock::now();
    if (now < next_timing_question()) return;
    if (auto* op = ::pa_stream_update_timing_info(stream_, on_timing_fresh, this)) {
      ::pa_operation_unref(op);
      timing_asked_ = true;
      timing_asked_at_ = now;
    }
  }

  std::optional<HostError> cork(bool corked) {
    auto* op = ::pa_stream_cork(stream_, corked ? 1 : 0, on_corked, this);
    if (!op)
      return pulse_error(connection_->last_error())
          .with_context(corked ? "Failed to stop audio client" : "Failed to start audio client");
    ::pa_operation_unref(op);
    return std::nullopt;
  }

  // 0 while the stream and its connection are good, else the code they failed with.
  int failure() const noexcept {
    if (int code = connection_->failure()) return code;
    auto state = ::pa_stream_get_state(stream_);
    if (PA_STREAM_IS_GOOD(state)) return 0;
    return stream_failure_ ? stream_failure_ : PA_ERR_UNKNOWN;
  }

  // A killed stream lost its sink, unless the sink is still there (someone else ended the stream,
  // and it has to be built again).
  HostError failure_error(int code) {
    if (code != PA_ERR_KILLED) return pulse_error(code);
    SinkFacts facts;
    int asked = connection_->wait(
        ::pa_context_get_sink_info_by_name(connection_->context(), sink_.c_str(), on_sink_facts, &facts),
        Clock::now() + bound_);
    const bool still_there = asked == 0 && facts.found;
    kiv_shared::log::debug(kTarget, "the stream was killed",
                           {{"sink", sink_}, {"sink_still_there", still_there}});
    return HostError::owned(
        still_there ? OutputErrorKind::ConfigInvalidated : OutputErrorKind::DeviceNotAvailable,
        pulse_error_text(code));
  }

  // A question's end that says the server answered: a question the client library gave up on
  // (it waits half a minute for an answer) says nothing of the server, which may still stand still.
  void answered(bool success) noexcept {
    const bool gave_up = std::exchange(gave_up_, false);
    if (success || (!gave_up && ::pa_context_errno(connection_->context()) != PA_ERR_TIMEOUT)) contact();
  }

  void contact() noexcept {
    last_contact_ = Clock::now();
    pinged_ = false;
    if (!held_) return;
    // A server that stood still answers again: where the song resumes is found out first.
    held_ = false;
    returning_ = true;
    returned_at_ = last_contact_;
    pace_from_.reset();
    latest_.reset();
    return_asked_ = false;
  }

  // Main-loop callbacks: they run on the render thread, inside iterate, and only note what happened.
  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    if (::pa_stream_get_state(stream) == PA_STREAM_FAILED)
      self->stream_failure_ = ::pa_context_errno(::pa_stream_get_context(stream));
  }
  static void on_write(pa_stream*, std::size_t, void* userdata) {
    static_cast<PulseRenderEngine*>(userdata)->contact();
  }
  static void on_underflow(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->contact();
    ++self->new_underflows_;
  }
  // Every answer of the server's about where it reads the stream, whoever asked. (The client
  // library also calls this when it gave up on a question, with no account to read; looking for one
  // then puts a reason of its own in place of the library's, so the question's own callback, which
  // comes next, is told.)
  static void on_latency_update(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    if (!::pa_stream_get_timing_info(stream)) {
      self->gave_up_ = true;
      return;
    }
    self->contact();
    self->note_account(stream);
  }
  static void on_timing(pa_stream*, int success, void* userdata) {
    static_cast<PulseRenderEngine*>(userdata)->answered(success != 0);
  }
  static void on_timing_fresh(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->answered(success != 0);
    self->timing_asked_ = false;
    if (const pa_timing_info* timing = success ? ::pa_stream_get_timing_info(stream) : nullptr)
      self->note_turnaround(self->timing_asked_at_, *timing);
  }
  static void on_write_taken(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->answered(success != 0);
    if (self->writes_asked_count_ == 0) return;
    const WriteAsked asked = self->writes_asked_[self->writes_asked_first_];
    self->writes_asked_first_ = (self->writes_asked_first_ + 1) % kWritesAsked;
    --self->writes_asked_count_;
    const pa_timing_info* timing = success ? ::pa_stream_get_timing_info(stream) : nullptr;
    if (!timing) return;
    self->note_turnaround(asked.at, *timing);
    if (timing->read_index_corrupt || timing->read_index < 0) return;
    // The frame the server was sounding then, on the stream's timeline as the write's frame is: it
    // reads ahead of that by what its output holds (sink_usec), and a write that lands within that
    // is not too late on a server that takes back what it read ahead (PulseAudio rewinds its sink).
    const std::int64_t reading = timing->read_index / static_cast<std::int64_t>(self->frame_bytes_) - self->shift_ -
                                 static_cast<std::int64_t>(frames_in(usec(timing->sink_usec), self->rate_));
    self->write_taken_ =
        RenderTimes::WriteTaken{asked.from, static_cast<std::uint64_t>(std::max<std::int64_t>(reading, 0))};
  }
  static void on_return_answer(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->answered(success != 0);
    self->return_asked_ = false;
    const pa_timing_info* timing = success ? ::pa_stream_get_timing_info(stream) : nullptr;
    if (!timing || timing->read_index_corrupt || timing->write_index_corrupt || timing->read_index < 0 ||
        self->frame_bytes_ == 0)
      return;
    const auto bytes = static_cast<std::int64_t>(self->frame_bytes_);
    self->latest_ = Answer{timing->timestamp, timing->read_index / bytes, timing->write_index / bytes};
    if (!self->pace_from_) self->pace_from_ = self->latest_;
  }
  static void on_whether_taking(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->answered(success != 0);
    self->whether_asked_ = false;
    self->note_taking();
  }
  static void on_timing_answer(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->answered(success != 0);
    self->timing_answered_ = success != 0;
  }
  static void on_taken_answer(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->answered(success != 0);
    self->taken_asked_ = false;
    self->taken_frame_ = self->taken_asked_frame_;
    // Only the server's own stamp tells when it answered (without it, the stamp is a guess from
    // the round trip); a failed question says nothing of when.
    const pa_timing_info* timing = success ? ::pa_stream_get_timing_info(stream) : nullptr;
    if (timing) self->note_turnaround(self->taken_asked_at_, *timing);
    self->taken_by_ = timing && timing->synchronized_clocks
                          ? StreamTime{now_time().since_origin - age_of(*timing)}
                          : StreamTime{};
  }
  static void on_corked(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->answered(success != 0);
    if (!success && !self->cork_failure_) {
      int code = ::pa_context_errno(::pa_stream_get_context(stream));
      self->cork_failure_ = code ? code : PA_ERR_UNKNOWN;
      self->cork_failed_playing_ = !self->playing_;
    }
  }
  static void on_server_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                              void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->contact();
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      if (index == self->index_ && (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE)
        self->ask_level();
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SERVER || !self->follows_default_) return;
    if (auto* op = ::pa_context_get_server_info(context, on_server_info, self)) ::pa_operation_unref(op);
  }
  static void on_level_answer(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->answered(eol >= 0);
    if (eol == 0 && info) {
      self->outside_ = outside_level_of(info->mute != 0, info->volume);
      if (std::exchange(self->opening_, false) && !self->outside_.full()) self->open_at_full_level(*info);
      return;
    }
    self->opening_ = false;
    self->level_asked_ = false;
    if (std::exchange(self->level_again_, false)) self->ask_level();
  }
  static void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<PulseRenderEngine*>(userdata);
    self->answered(info != nullptr);
    if (!info) return;
    // Only a change of the default sink concerns this stream; a server event also comes for a
    // new default source and for other settings.
    std::string_view now = info->default_sink_name ? info->default_sink_name : "";
    if (now == self->known_default_) return;
    self->known_default_ = std::string(now);
    ++self->route_changes_;
  }

  std::unique_ptr<Connection> connection_;
  const std::chrono::nanoseconds bound_;
  const std::shared_ptr<const ServerSilence> silence_;  // the host's: whether the whole server is silent
  const std::string sink_;  // the fixed sink's name, or the server's name for its default sink
  const bool follows_default_;
  const std::chrono::nanoseconds default_buffer_;
  const std::chrono::nanoseconds default_period_;
  const bool rewrites_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_ = 0;
  std::uint32_t rate_ = 0;
  std::uint32_t buffer_frames_ = 0;
  std::chrono::nanoseconds latency_{0};

  // Render thread only, from here on.
  bool playing_ = false;
  int stream_failure_ = 0;
  int cork_failure_ = 0;
  bool cork_failed_playing_ = false;
  std::uint32_t route_changes_ = 0;  // default-sink changes not yet reported
  std::string known_default_;
  Clock::time_point last_contact_{};
  Clock::time_point topped_for_{};  // the contact the queue's top-up was last looked at for
  Clock::time_point silent_seen_{};  // when the host last knew the whole server silent
  bool pinged_ = false;
  std::uint32_t new_underflows_ = 0;  // counted by the callback, handed on by the loop
  // The question after an underrun (see ask_when_taken): wanted, out, the frame written before it,
  // and the last answer: the server had every frame before taken_frame_ by taken_by_.
  bool ask_when_taken_ = false;
  bool taken_asked_ = false;
  std::uint64_t taken_asked_frame_ = 0;
  std::optional<std::uint64_t> taken_frame_;
  StreamTime taken_by_;
  Clock::time_point taken_asked_at_{};
  // The questions behind writes (ask_where_taken) still out, oldest first: the first frame of each
  // write asked about and when it was asked; and the last answer.
  struct WriteAsked {
    std::uint64_t from = 0;
    Clock::time_point at{};
  };
  std::array<WriteAsked, kWritesAsked> writes_asked_{};
  std::size_t writes_asked_first_ = 0;
  std::size_t writes_asked_count_ = 0;
  std::optional<RenderTimes::WriteTaken> write_taken_;
  SlowestLately slowest_;             // the server's answers lately
  std::uint64_t write_frame_ = 0;     // the stream's timeline frame the next write lands on
  std::uint32_t index_ = PA_INVALID_INDEX;  // the stream's index on the server
  OutsideLevel outside_;                   // its level as the desktop's mixer has it
  std::string name_;                       // the stream's name on the server
  bool level_asked_ = false;
  bool level_again_ = false;
  bool opening_ = false;  // the first answer about the level is what the server remembered
  bool timed_out_ = false;  // a wait while connecting ran out of time
  bool timing_answered_ = false;
  // A question about where the server reads ended without an answer (on_latency_update): the next
  // unsuccessful end is no word from the server.
  bool gave_up_ = false;
  bool taking_ = false;         // the server has begun to read the stream (note_taking)
  bool whether_asked_ = false;  // a question of ask_whether_taking is waiting for its answer
  bool timing_asked_ = false;  // a question of ask_timing is waiting for its answer
  Clock::time_point timing_asked_at_{};
  Clock::time_point taken_at_{};  // when the server was first seen reading the stream
  PeriodAccounts accounts_;       // the server's answers, for a server that reads a period at a time
  std::optional<PeriodAccounts::Account> bracket_;  // what they bracket, as of the last
  timeval last_answer_{};                           // the stamp of the last answer kept there

  // A server that stood still (hold) and its return (return_from_silence).
  bool held_ = false;       // it has said nothing for kHoldAfter while the stream played
  bool returning_ = false;  // it answers again; where the song resumes is not known yet
  Clock::time_point returned_at_{};
  bool return_asked_ = false;  // a question of return_from_silence waits for its answer
  Clock::time_point return_asked_at_{};
  std::optional<Answer> pace_from_;  // the answer the pace of its clock is measured from
  std::optional<Answer> latest_;  // and the latest, since the server answered again
  std::int64_t gap_at_hold_ = -1;  // where the server last ran out before it stood still (its bytes)
  // How far the server's timeline runs ahead of the stream's (the frames the data callback is given)
  // since the song resumed after a silence where the server read then.
  std::int64_t shift_ = 0;
  // The next buffer starts after such a silence: accounts from before it no longer hold.
  bool moved_ = false;
  // The stream's frame the song resumed on after the last such silence: no rewrite reaches before it.
  std::uint64_t resumed_frame_ = 0;
  // The server's returns after standing still, and whether it kept what it held at the last
  // (RenderTimes::returns).
  std::uint64_t returns_ = 0;
  bool return_kept_ = false;
};

}  // namespace

void SlowestLately::note(std::int64_t at_ns, std::chrono::nanoseconds took) noexcept {
  const std::int64_t second = at_ns / 1'000'000'000;
  if (second <= newest_ - kSeconds) return;
  // The seconds since the last answer had none.
  for (std::int64_t s = std::max(newest_ + 1, second - kSeconds + 1); s <= second; ++s)
    by_second_[static_cast<std::size_t>(s % kSeconds)] = std::chrono::nanoseconds(0);
  newest_ = std::max(newest_, second);
  auto& slowest = by_second_[static_cast<std::size_t>(second % kSeconds)];
  slowest = std::max(slowest, took);
}

std::chrono::nanoseconds SlowestLately::at(std::int64_t now_ns) const noexcept {
  const std::int64_t now = now_ns / 1'000'000'000;
  std::chrono::nanoseconds slowest{0};
  for (std::int64_t s = std::max<std::int64_t>(newest_ - kSeconds + 1, now - kSeconds + 1); s <= newest_; ++s)
    if (s >= 0) slowest = std::max(slowest, by_second_[static_cast<std::size_t>(s % kSeconds)]);
  return slowest;
}

std::uint64_t top_up_frames(double reading, std::uint64_t written, std::uint32_t buffer) noexcept {
  const double have = static_cast<double>(written) - reading;
  if (have >= buffer / 2) return 0;
  return static_cast<std::uint64_t>(std::min(static_cast<double>(buffer) - have, 2.0 * buffer));
}

std::expected<std::unique_ptr<RenderEngine>, HostError> open_playback(const PulseHostOptions& options,
                                                                      const Device& device,
                                                                      const RenderRequest& request,
                                                                      const std::shared_ptr<ServerSilence>& silence) {
  std::chrono::nanoseconds bound = silence->bound(options.timeout);
  if (request.timeout && *request.timeout > std::chrono::nanoseconds(0))
    bound = std::min(bound, *request.timeout);
  const auto deadline = StepDeadline::cut(Clock::now() + std::chrono::duration_cast<Clock::duration>(bound));

  // The client carries the stream's name too: the desktop's mixer shows the client's name first.
  auto connection = Connection::open(options.server, PulseRenderEngine::stream_name(request.config).c_str(), deadline);
  if (!connection) {
    silence->note(connection.error());
    return std::unexpected(pulse_error(connection.error()).with_context("Failed to build audio client"));
  }
  const bool follows_default = device.target() != Device::Target::Endpoint;
  auto engine = std::make_unique<PulseRenderEngine>(
      std::move(*connection), options.timeout, silence,
      follows_default ? std::string(kDefaultSink) : std::string(device.endpoint_id()), follows_default,
      options.default_buffer, options.default_period, options.rewrites);
  if (auto error = engine->connect(request, deadline)) {
    silence->note(engine->timed_out() ? PA_ERR_TIMEOUT : 0);
    kiv_shared::log::debug(kTarget, "could not open a playback stream", {{"error", error->display()}});
    return std::unexpected(std::move(*error));
  }
  silence->note(0);
  return engine;
}

}  // namespace sondo::pulse
