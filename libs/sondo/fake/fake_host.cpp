/*
 * Simulates a sound system in process: a FakeHost with endpoints, defaults and planned failures,
 * and per open stream a render engine whose device is arithmetic on frame counters. A test steers
 * a stream by queueing a FakeRequest through State::ask, which waits until the loop in run has
 * served it. State, guarded by its mutex, is what the two sides share; the engine's own counters
 * belong to the render thread. A host method that reaches into a stream locks the host first and
 * the stream second, and sends requests only after releasing its own lock.
 */
#include "sondo/fake/fake_host.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace sondo {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a test waits for a render thread before it gives up.
constexpr auto kTestWait = std::chrono::seconds(10);

constexpr std::string_view kHostAway = "Fake host stopped";
constexpr std::string_view kEndpointGone = "Endpoint removed";

// A reroute or an underrun leaves the stream running; any other kind ends it. serve uses this to
// choose between ctx.report and ctx.fail.
bool ends_the_loop(OutputErrorKind kind) {
  return kind != OutputErrorKind::RouteChanged && kind != OutputErrorKind::UnderrunOverrun;
}

}  // namespace

// One request from the test side to a render thread, answered in place.
struct FakeRequest {
  enum class Kind : std::uint8_t {
    Periods,
    Inject,
    Underrun,
    Until,
    Lose,
    Stall,
    Shift,
    Misreport,
    LateAccounts,
    Outside,
    Turnaround,
    LateWrite,
    Return
  } kind = Kind::Periods;
  // The fields are reused from kind to kind. This one is a number of periods, of underruns or of
  // late accounts, and for Return a flag that is non-zero when the queue was kept.
  std::size_t count = 0;
  // The time to reach for Until, the bias for Misreport, the delay for LateAccounts and the
  // duration for Turnaround.
  std::int64_t until_ns = 0;
  std::int64_t within_ns = 0;
  // The frames free at each buffer event for Periods; for Lose, Stall, Shift, LateWrite and
  // Return, the length in frames.
  std::uint32_t free_frames = 0;
  // Must be set for Inject, because serve dereferences it without a check.
  std::optional<HostError> error;
  OutsideLevel outside;
  std::optional<std::uint64_t> from;
  // Counts the buffer events whose data callback ran, so it can stay below `count` when the stream
  // is paused or ends.
  std::size_t rendered = 0;
  // Written and read under State::mutex, the one ask waits with, so the answer cannot slip in
  // between its check and its sleep.
  bool done = false;
};

// What the test's view and the render thread share. The clock mode is constant and read without
// the lock; everything else here is guarded by `mutex`.
struct FakeStream::State {
  State(FakeClock clock_, std::string device, std::size_t capture_bytes)
      : clock(clock_), device_id(std::move(device)), capture(capture_bytes) {}

  const FakeClock clock;
  mutable std::mutex mutex;
  std::condition_variable work;  // the render thread waits on it
  std::condition_variable done;  // the test side waits on it
  std::deque<std::shared_ptr<FakeRequest>> requests;
  // Latched, so a wake that arrives while the thread is busy still cuts its next wait short.
  bool woken = false;
  bool playing = false;
  // Set once, by the engine's finish, and not cleared again; from then on ask returns without
  // queueing.
  bool ended = false;
  std::uint64_t starts = 0;
  std::uint64_t periods = 0;
  std::int64_t clock_ns = 0;  // when the end of what was played is heard
  std::string device_id;

  // The most recent output, as a ring of bytes.
  std::vector<std::byte> capture;
  // Index of the oldest byte kept. The capture_size bytes from here on, wrapping at the end of the
  // vector, are the output not yet taken.
  std::size_t capture_start = 0;
  std::size_t capture_size = 0;

  // Render thread, under the lock.
  void keep(std::span<const std::byte> bytes) {
    // A capture of no length records nothing, and the remainder below would divide by zero.
    if (capture.empty()) return;
    // Anything before the last capture.size() bytes would be overwritten within this same call.
    if (bytes.size() > capture.size()) bytes = bytes.last(capture.size());
    for (std::byte b : bytes) {
      // With room for 4 bytes, start 0 and size 4, the next byte lands at index 0 over the oldest,
      // and start moves to 1.
      std::size_t end = (capture_start + capture_size) % capture.size();
      capture[end] = b;
      if (capture_size < capture.size())
        ++capture_size;
      else
        capture_start = (capture_start + 1) % capture.size();
    }
  }

  // Test side: hands a request to the render thread and waits until it is answered.
  std::shared_ptr<FakeRequest> ask(std::shared_ptr<FakeRequest> request) {
    std::unique_lock lock(mutex);
    // No thread is left to answer, so the request comes back unserved with `rendered` still 0.
    if (ended) return request;
    requests.push_back(request);
    work.notify_all();
    // After kTestWait the caller gives up, but the request stays queued. It is held by shared
    // pointer, so the render thread may still serve it later.
    done.wait_for(lock, kTestWait, [&] { return request->done || ended; });
    return request;
  }
};

namespace {

// The device as two marks on one frame count: heard_ is the next frame to play and written_ the
// end of what the callback produced. Between buffer events written_ is not behind heard_, and
// pending_ holds the bytes of the frames from heard_ up to written_. origin_ns_ ties frame 0 to
// the host's clock. A change to one mark has to carry the other and pending_ along.
class FakeRenderEngine final : public RenderEngine {
 public:
  // The device runs at the nominal rate shifted by ppm: 48000 Hz with 100 ppm is 48004.8 frames a
  // second. Members are initialised in the order they are declared, so the period, the queue
  // length and the frame size must stay declared before buffer_, and device_rate_ before period_.
  FakeRenderEngine(std::weak_ptr<FakeHost> host, std::shared_ptr<FakeStream> view,
                   std::shared_ptr<FakeStream::State> state, std::uint32_t period_frames,
                   std::uint32_t queue_periods, std::size_t bytes_per_frame, std::uint32_t rate, double ppm,
                   std::chrono::nanoseconds jitter, bool gaps_keep_time, StreamTime origin)
      : host_(std::move(host)),
        view_(std::move(view)),
        state_(std::move(state)),
        period_frames_(period_frames),
        queue_periods_(queue_periods),
        bytes_per_frame_(bytes_per_frame),
        rate_(rate),
        device_rate_(static_cast<double>(rate) * (1.0 + ppm * 1e-6)),
        jitter_ns_(jitter.count()),
        gaps_keep_time_(gaps_keep_time),
        buffer_(std::size_t{capacity_frames()} * bytes_per_frame),
        period_(std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(period_frames) * 1e9 / device_rate_))),
        origin_ns_(origin.since_origin.count()) {
    pending_.reserve(buffer_.size());
    held_.reserve(buffer_.size());
    // Publishes the origin as the clock, so that FakeStream::clock is right before the first
    // period has played.
    std::lock_guard lock(state_->mutex);
    state_->clock_ns = origin_ns_;
  }

  // Room for the queue and the period being filled, at least two periods: two queued periods of
  // 480 frames give 1440, none gives 960. capacity_frames and FakeStream::buffer_frames repeat the
  // formula and must change with it.
  std::uint32_t buffer_frames() const noexcept override { return std::max(2u, queue_periods_ + 1) * period_frames_; }
  // Counts the queued periods only, at the device's own rate: two periods of 480 frames at 48000
  // Hz are 20 ms.
  std::chrono::nanoseconds initial_latency() const noexcept override {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(queue_periods_ * period_frames_) * 1e9 / device_rate_));
  }

  void wake() noexcept override {
    // The flag changes under the lock the loop waits with; otherwise a wake between the loop's
    // check and its sleep would be lost.
    std::lock_guard lock(state_->mutex);
    state_->woken = true;
    state_->work.notify_all();
  }

  // Each turn waits for work, applies the commands, plays the periods a Timed clock owes and then
  // serves the queued requests until none is left. It returns on Terminate or after a request that
  // ends the stream, in both cases through finish, so that no test stays waiting.
  void run(RenderContext& ctx) override {
    auto& st = *state_;
    ctx.set_latency(initial_latency());
    auto next_tick = Clock::now() + period_;
    for (;;) {
      {
        std::unique_lock lock(st.mutex);
        auto has_work = [&] {
          return st.woken || !st.requests.empty() ||
                 (st.clock == FakeClock::Timed && st.playing && Clock::now() >= next_tick);
        };
        // Only a Timed stream that is playing wakes by itself, at its next tick. Otherwise time
        // moves through requests, and the thread sleeps until a wake or a request comes.
        if (st.clock == FakeClock::Timed && st.playing)
          st.work.wait_until(lock, next_tick, has_work);
        else
          st.work.wait(lock, has_work);
        // Cleared under the same lock as the wait, so a wake from here on counts for the next
        // turn.
        st.woken = false;
      }
      if (!take_commands(ctx)) return finish();

      if (st.clock == FakeClock::Timed && playing()) {
        const auto now = Clock::now();
        // A thread held up for long does not catch up in a burst: like a device, it plays the time
        // it missed as silence.
        if (now - next_tick > 4 * period_) {
          // With a 10 ms period and 65 ms of delay, six periods are skipped and next_tick moves on
          // 60 ms; the loop below then plays the one period still due. A delay of up to four
          // periods is caught up in full.
          const auto missed = static_cast<std::uint64_t>((now - next_tick) / period_);
          skip(ctx, missed * period_frames_);
          next_tick += missed * period_;
        }
        // `now` is read once before the loop, so the loop ends even when rendering takes longer
        // than a period.
        while (playing() && now >= next_tick) {
          render(ctx, period_frames_);
          next_tick += period_;
        }
      }

      for (;;) {
        std::shared_ptr<FakeRequest> request;
        {
          // Held only while the request is taken off the queue, since serving it locks the same
          // mutex again.
          std::lock_guard lock(st.mutex);
          if (st.requests.empty()) break;
          request = std::move(st.requests.front());
          st.requests.pop_front();
        }
        // Commands sent before the request are applied first. A request that ends the loop is
        // answered after the end, so that its sender finds the stream ended.
        const bool go_on = take_commands(ctx) && serve(ctx, *request);
        if (!go_on) finish();
        // The request has already left the queue, so the sweep in finish does not reach it and it
        // has to be marked here.
        complete(*request);
        if (!go_on) return;
      }
    }
  }

 private:
  std::uint32_t capacity_frames() const { return std::max(2u, queue_periods_ + 1) * period_frames_; }

  // When frame `frame` of the stream is heard, on the host's clock.
  StreamTime time_of(std::uint64_t frame) const {
    // Worked out from the frame count each time, not summed period by period, so rounding does not
    // build up: at 48000 Hz, frame 48000 is heard one second after the origin.
    return StreamTime{std::chrono::nanoseconds(
        origin_ns_ + static_cast<std::int64_t>(static_cast<double>(frame) * 1e9 / device_rate_))};
  }

  bool playing() const {
    std::lock_guard lock(state_->mutex);
    return state_->playing;
  }

  // Applies the waiting commands; false on Terminate.
  bool take_commands(RenderContext& ctx) {
    while (auto command = ctx.take_command()) {
      std::lock_guard lock(state_->mutex);
      switch (*command) {
        case StreamCommand::Play:
          // A Play while already playing changes nothing, so `starts` counts real starts. On a
          // Timed clock the origin is set back by the time already played: with 48000 frames heard
          // at 48000 Hz it becomes one second ago, which puts the next frame at the present
          // moment.
          if (!state_->playing) {
            state_->playing = true;
            ++state_->starts;
            // A timed device's clock is the wall clock from here on.
            if (state_->clock == FakeClock::Timed)
              origin_ns_ = std::chrono::steady_clock::now().time_since_epoch().count() -
                           static_cast<std::int64_t>(static_cast<double>(heard_) * 1e9 / device_rate_);
          }
          break;
        case StreamCommand::Pause:
          state_->playing = false;
          break;
        case StreamCommand::Terminate:
          // Commands behind a Terminate are left unread.
          return false;
      }
    }
    return true;
  }

  // Answers false when the loop ends.
  bool serve(RenderContext& ctx, FakeRequest& request) {
    switch (request.kind) {
      case FakeRequest::Kind::Periods:
        // Like a device, the loop looks at the commands before every period.
        for (std::size_t i = 0; i < request.count; ++i) {
          if (!take_commands(ctx)) return false;
          // A paused stream plays nothing, so the rest of the count is dropped and `rendered`
          // tells how far it got.
          if (!playing()) break;
          if (render(ctx, request.free_frames)) ++request.rendered;
        }
        return true;
      case FakeRequest::Kind::Inject:
        // A fatal error goes through ctx.fail and ends the loop; the others are only reported and
        // playing goes on.
        if (ends_the_loop(request.error->kind())) {
          ctx.fail(*request.error);
          return false;
        }
        ctx.report(*request.error);
        return true;
      case FakeRequest::Kind::Underrun:
        // An underrun that says nothing of where it began, or that began where the test says.
        gap_from_ = request.from;
        for (std::size_t i = 0; i < request.count; ++i) ctx.count_underrun();
        return true;
      case FakeRequest::Kind::Until:
        // Stops at the first period boundary at or after the target. From origin 0 with periods of
        // 480 frames at 48000 Hz, a target of 25 ms takes three periods and ends at 30 ms.
        while (time_of(heard_).since_origin.count() < request.until_ns) {
          if (!take_commands(ctx)) return false;
          if (!playing()) break;
          if (render(ctx, period_frames_)) ++request.rendered;
        }
        return true;
      case FakeRequest::Kind::Lose:
        skip(ctx, request.free_frames);
        return true;
      case FakeRequest::Kind::Stall:
        stall(ctx, request.free_frames, true);
        return true;
      case FakeRequest::Kind::Shift:
        // The same silence as Stall, but without counting an underrun, so the stream is not told
        // that its time base moved.
        stall(ctx, request.free_frames, false);
        return true;
      case FakeRequest::Kind::Misreport:
        // Stays in force until the next Misreport, unlike the late accounts, which render counts
        // down, and the late write, which is used up by one write.
        bias_ns_ = request.until_ns;
        return true;
      case FakeRequest::Kind::LateAccounts:
        late_ns_ = request.until_ns;
        late_left_ = request.count;
        late_within_ns_ = request.within_ns;
        return true;
      case FakeRequest::Kind::Outside:
        outside_ = request.outside;
        return true;
      case FakeRequest::Kind::Turnaround:
        turnaround_ns_ = request.until_ns;
        return true;
      case FakeRequest::Kind::LateWrite:
        late_write_frames_ = request.free_frames;
        return true;
      case FakeRequest::Kind::Return:
        run_again(ctx, request.free_frames, request.count != 0);
        return true;
    }
    return true;
  }

  // The system, which stood still for `frames` frames of its clock, runs again. Keeping what it
  // held, it plays that on from where it stopped: everything after is heard that much later. Not
  // keeping it, it played all of it at once on its return (a sink timed by the clock renders the
  // time it stood still) and the stream goes on from there, what it writes next heard a period on.
  // Either way the silence is one gap.
  void run_again(RenderContext& ctx, std::uint32_t frames, bool kept) {
    // With periods of 480 frames, 960 frames held and 4800 stood still, the held 960 go to the
    // capture at once and 4800 - 960 + 480 = 4320 frames of silence follow. When the queue covers
    // the whole standstill, one period of silence remains.
    if (!kept) {
      const std::uint64_t held = pending_.size() / bytes_per_frame_;
      {
        std::lock_guard lock(state_->mutex);
        state_->keep(pending_);
      }
      pending_.clear();
      heard_ += held;
      written_ = std::max(written_, heard_);
      // The comparison keeps the unsigned subtraction from wrapping when more was held than the
      // system stood still.
      frames = frames > held ? frames - static_cast<std::uint32_t>(held) : 0;
      frames += period_frames_;
    }
    // Passed as unreported, because the underrun is counted once below for both cases.
    stall(ctx, frames, false);
    ++returns_;
    return_kept_ = kept;
    ctx.count_underrun();
  }

  // One buffer event with `free_frames` frames free: the queue is filled (again from the frame
  // played next, after a rewrite) and the device plays `free_frames` frames of it. Answers whether
  // the data callback ran.
  bool render(RenderContext& ctx, std::uint32_t free_frames) {
    // With nothing free there is no buffer event: no callback, no playing, and the counters stay
    // as they are.
    if (free_frames == 0) return false;
    free_frames = std::min(free_frames, capacity_frames());
    std::optional<std::uint64_t> rewrite_from;
    held_.clear();
    // When nothing is queued ahead there is nothing to redo and the buffer is filled as usual.
    // Otherwise written_ falls back to heard_, so the callback produces the queue again from the
    // next frame to be played.
    if (ctx.take_rewrite() && written_ > heard_) {
      // What the device held for the frames a late rewrite reaches only once they have played.
      held_.assign(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                          pending_.size(), std::size_t{late_write_frames_} * bytes_per_frame_)));
      pending_.clear();
      written_ = heard_;
      rewrite_from = heard_;
    }
    // With two queued periods of 480 frames and a fresh stream, the first event asks for 1440
    // frames and plays 480. The next has heard 480 and written 1440, aims at 1920 and asks for
    // 480. After each event queue_periods_ periods remain queued.
    const std::uint64_t target = heard_ + std::uint64_t{queue_periods_} * period_frames_ + free_frames;
    bool called = false;
    if (written_ < target) {
      const auto frames = static_cast<std::size_t>(target - written_);
      auto bytes = std::span<std::byte>(buffer_).first(frames * bytes_per_frame_);
      RenderTimes times;
      // One stray serves both times below, so the distance between callback and playback stays
      // exact however much the two jitter. The device's own account further down draws a second
      // stray.
      const std::chrono::nanoseconds stray{next_stray() + bias_ns_};
      times.callback = StreamTime{time_of(heard_).since_origin + stray};
      times.playback = StreamTime{time_of(written_).since_origin + stray};
      times.frame = written_;
      times.changeable = times.callback;
      times.underruns = ctx.underruns();
      // The device's own account: where it reads and when that is heard, strayed by the timing
      // jitter but never by a misreport (which moves the interpolated estimates only).
      times.reported_frame = heard_;
      std::int64_t late = 0;
      // Each callback uses up one late account; once they run out, the delay is 0 again and
      // reported_within keeps its default.
      if (late_left_ > 0) {
        late = late_ns_;
        times.reported_within = std::chrono::nanoseconds(late_within_ns_);
        --late_left_;
      }
      times.reported_heard = StreamTime{time_of(heard_).since_origin + std::chrono::nanoseconds(next_stray() + late)};
      times.gaps_keep_time = gaps_keep_time_;
      // Empty when the last underrun had no known start, as after a plain shortfall in play.
      times.gap_from_frame = gap_from_;
      times.outside = outside_;
      times.turnaround = std::chrono::nanoseconds(turnaround_ns_);
      times.rewrite_from = rewrite_from;
      // The answer to an earlier write: the one for this buffer is only formed after the callback
      // has returned.
      times.write_taken = write_taken_;
      times.returns = returns_;
      times.return_kept = return_kept_;
      ctx.render(bytes, times);
      // A write asked about (a rewrite, or a buffer whose callback asked) is answered from the next
      // period on: where the device was reading when it had it.
      if (ctx.take_where_taken() || rewrite_from) {
        const std::size_t landed = std::min<std::size_t>(late_write_frames_, frames);
        late_write_frames_ = 0;
        // Reached only once the device played its first `landed` frames: it played what it held there.
        const std::size_t late_bytes = landed * bytes_per_frame_;
        // Silence goes in first and the held bytes over it, because held_ can be shorter than the
        // late part and is empty when no rewrite took place.
        std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(late_bytes), std::byte{0});
        std::copy(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(std::min(held_.size(), late_bytes)),
                  bytes.begin());
        // written_ is still the first frame of this buffer here, as it moves to the target only
        // below. A 480-frame write landing 100 frames late at frame 960 answers 960 and 1060.
        write_taken_ = RenderTimes::WriteTaken{written_, written_ + landed};
      }
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
      written_ = target;
      called = true;
    }
    // The device plays after the queue has been filled, so the frames just written can already be
    // part of what is heard in this event.
    play(ctx, free_frames);
    if (called) {
      std::lock_guard lock(state_->mutex);
      ++state_->periods;
    }
    return called;
  }

  // The device plays `frames` frames of what is queued; a shortfall is silence and an underrun.
  void play(RenderContext& ctx, std::uint32_t frames) {
    const std::size_t bytes = std::size_t{frames} * bytes_per_frame_;
    const std::size_t have = std::min(bytes, pending_.size());
    {
      std::lock_guard lock(state_->mutex);
      state_->keep(std::span<const std::byte>(pending_).first(have));
      if (have < bytes) {
        // buffer_ serves as a source of zeros: the callback's bytes were copied to pending_ before
        // this, so overwriting them loses nothing.
        std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(bytes - have), std::byte{0});
        state_->keep(std::span<const std::byte>(buffer_).first(bytes - have));
      }
    }
    if (have < bytes) {
      // A shortfall does not say where it began, so an older start must not be handed on with this
      // underrun.
      gap_from_.reset();
      ctx.count_underrun();
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(have));
    heard_ += frames;
    // After a shortfall the written mark would lie in the past. With 200 frames queued and 480
    // played it moves from 200 to 480, and the next write starts at the frame now due.
    written_ = std::max(written_, heard_);
    reached();
  }

  // Publishes how far the device has played, first for FakeStream::clock and then for the host's
  // virtual clock. Each move of heard_ or origin_ns_ by playing, skipping or stalling ends here.
  void reached() {
    const StreamTime now = time_of(heard_);
    {
      std::lock_guard lock(state_->mutex);
      state_->clock_ns = now.since_origin.count();
    }
    // Held weakly, so an engine can outlive its host; then only the stream's own clock moves on.
    if (auto host = host_.lock()) host->reached(now);
  }

  // The device played `frames` frames without the thread: whatever was queued for them is gone.
  void skip(RenderContext& ctx, std::uint64_t frames) {
    // Lost frames are not written to the capture, so the output a test takes simply jumps over
    // them. A shortfall in play, by contrast, records its silence.
    const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(frames * bytes_per_frame_, pending_.size()));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
    // Noted before heard_ moves on, because the gap begins at the first frame that was lost.
    gap_from_ = heard_;
    heard_ += frames;
    written_ = std::max(written_, heard_);
    ctx.count_underrun();
    reached();
  }

  // Silence heard before what the device holds: the stream's time base moves that much later.
  void stall(RenderContext& ctx, std::uint32_t frames, bool reported) {
    {
      std::lock_guard lock(state_->mutex);
      std::fill(buffer_.begin(), buffer_.end(), std::byte{0});
      // The silence can be longer than buffer_, so it is recorded in pieces of at most one whole
      // buffer.
      for (std::uint32_t left = frames; left > 0;) {
        const std::uint32_t n = std::min<std::uint32_t>(left, capacity_frames());
        state_->keep(std::span<const std::byte>(buffer_).first(std::size_t{n} * bytes_per_frame_));
        left -= n;
      }
    }
    // heard_ and written_ stay as they are, so the queued frames keep their numbers and are merely
    // heard later: 480 frames at 48000 Hz move the origin by 10 ms.
    origin_ns_ += static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / device_rate_);
    if (reported) ctx.count_underrun();
    reached();
  }

  // The stray of the next timing report: uniform within the jitter, from a fixed sequence.
  std::int64_t next_stray() {
    // Without jitter the sequence does not advance and each report is exact.
    if (jitter_ns_ == 0) return 0;
    stray_state_ = stray_state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper 53 bits fill a double's precision. 2 * unit - 1 then lies from -1 up to but not
    // including 1, so a jitter of 1 ms strays between -1 ms and just under +1 ms.
    const double unit = static_cast<double>(stray_state_ >> 11) * 0x1.0p-53;  // [0, 1)
    return static_cast<std::int64_t>((2.0 * unit - 1.0) * static_cast<double>(jitter_ns_));
  }

  void complete(FakeRequest& request) {
    std::lock_guard lock(state_->mutex);
    request.done = true;
    state_->done.notify_all();
  }

  // Ends the stream for the test side. Requests still queued are marked done without being served,
  // and because `ended` is set under the same lock, ask cannot add another behind them.
  void finish() {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->playing = false;
    for (auto& request : state_->requests) request->done = true;
    state_->requests.clear();
    state_->done.notify_all();
  }

  // Weak, so that the engine does not keep the host alive.
  std::weak_ptr<FakeHost> host_;
  std::shared_ptr<FakeStream> view_;  // keeps the test's view alive while the stream runs
  std::shared_ptr<FakeStream::State> state_;
  const std::uint32_t period_frames_;
  const std::uint32_t queue_periods_;
  const std::size_t bytes_per_frame_;
  const std::uint32_t rate_;
  const double device_rate_;        // frames per second of the device's own clock
  const std::int64_t jitter_ns_;    // how far a timing report may stray
  const bool gaps_keep_time_;       // an underrun leaves the timeline where it was
  std::optional<std::uint64_t> gap_from_;  // where the last time lost began
  // Starts at a fixed value, so each engine strays in the same sequence and a test repeats
  // exactly.
  std::uint64_t stray_state_ = 0x2545F4914F6CDD1DULL;
  std::int64_t bias_ns_ = 0;         // how much later than the truth the reports are
  OutsideLevel outside_;             // the level the desktop's mixer has set
  std::int64_t turnaround_ns_ = 0;   // how long its system lately took to take in what it was sent
  std::uint32_t late_write_frames_ = 0;  // how late the next write asked about reaches the device
  std::optional<RenderTimes::WriteTaken> write_taken_;  // the last answer about a write
  std::vector<std::byte> held_;      // what the device held where a rewrite begins
  std::int64_t late_ns_ = 0;         // how late the next late_left_ accounts come
  std::size_t late_left_ = 0;
  std::int64_t late_within_ns_ = 0;  // how far from the truth those accounts say they may be
  std::uint64_t returns_ = 0;        // the system's returns after standing still (RenderTimes::returns)
  bool return_kept_ = false;
  std::vector<std::byte> buffer_;   // one callback's buffer, allocated before the thread starts
  std::vector<std::byte> pending_;  // written, not yet played
  const std::chrono::nanoseconds period_;
  std::int64_t origin_ns_;      // when frame 0 is heard
  std::uint64_t heard_ = 0;     // the next frame the device plays
  std::uint64_t written_ = 0;   // the end of what was written
};

}  // namespace

FakeStream::~FakeStream() = default;

// Returns a copy made under the lock, since the host rewrites the id when the default moves to
// another endpoint.
std::string FakeStream::device_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->device_id;
}
bool FakeStream::playing() const {
  std::lock_guard lock(state_->mutex);
  return state_->playing;
}
bool FakeStream::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}
std::uint64_t FakeStream::starts() const {
  std::lock_guard lock(state_->mutex);
  return state_->starts;
}
std::uint32_t FakeStream::buffer_frames() const noexcept {
  return std::max(2u, queue_periods_ + 1) * period_frames_;
}
std::uint64_t FakeStream::periods() const {
  std::lock_guard lock(state_->mutex);
  return state_->periods;
}

// Returns after the render thread has played the periods, so their output is in the capture by
// then. The answer is below `count` when the stream pauses or ends on the way.
std::size_t FakeStream::run(std::size_t count) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Periods;
  request->count = count;
  request->free_frames = period_frames_;
  return state_->ask(request)->rendered;
}

// Lets one buffer event differ from the period size. It answers false when the callback did not
// run: for 0 free frames, or on a paused or ended stream.
bool FakeStream::run_with_free(std::uint32_t free_frames) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Periods;
  request->count = 1;
  request->free_frames = free_frames;
  return state_->ask(request)->rendered == 1;
}

// The time is a point on the host's clock, not a length, so a stream that has already reached it
// renders nothing.
std::size_t FakeStream::run_until(StreamTime time) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Until;
  request->until_ns = time.since_origin.count();
  return state_->ask(request)->rendered;
}

void FakeStream::lose(std::uint32_t frames) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Lose;
  request->free_frames = frames;
  state_->ask(request);
}

// Sent as a request, not written directly, so the level changes on the render thread between two
// callbacks and needs no lock of its own.
void FakeStream::set_outside(const OutsideLevel& level) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Outside;
  request->outside = level;
  state_->ask(request);
}

// Holds for one write only, the next rewrite or the next buffer whose callback asks where it was
// taken, and is then back to 0.
void FakeStream::land_late(std::uint32_t frames) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::LateWrite;
  request->free_frames = frames;
  state_->ask(request);
}

void FakeStream::answer_slowly(std::chrono::nanoseconds took) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Turnaround;
  request->until_ns = took.count();
  state_->ask(request);
}

// Shifts the callback and playback times the stream is told, not the time it really plays at, so
// clock and run_until are unaffected. A bias of zero ends it.
void FakeStream::misreport(std::chrono::nanoseconds bias) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Misreport;
  request->until_ns = bias.count();
  state_->ask(request);
}

// Affects the device's own account in the next `count` callbacks and leaves the callback and
// playback times alone.
void FakeStream::delay_accounts(std::chrono::nanoseconds late, std::size_t count,
                                std::chrono::nanoseconds within) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::LateAccounts;
  request->until_ns = late.count();
  request->within_ns = within.count();
  request->count = count;
  state_->ask(request);
}

void FakeStream::stall(std::uint32_t frames) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Stall;
  request->free_frames = frames;
  state_->ask(request);
}

void FakeStream::shift(std::uint32_t frames) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Shift;
  request->free_frames = frames;
  state_->ask(request);
}

StreamTime FakeStream::clock() const {
  std::lock_guard lock(state_->mutex);
  return StreamTime{std::chrono::nanoseconds(state_->clock_ns)};
}

// An error that ends the stream is answered after finish, so `ended` is already true when this
// returns.
void FakeStream::inject(const HostError& error) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Inject;
  request->error = error;
  state_->ask(request);
}

// Uses a kind that leaves the loop running, so that run_again can still be served afterwards.
void FakeStream::stand_still() {
  inject(HostError::fixed(OutputErrorKind::UnderrunOverrun, "The sound server stopped answering"));
}

void FakeStream::run_again(std::uint32_t frames, bool kept) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Return;
  request->free_frames = frames;
  request->count = kept ? 1 : 0;
  state_->ask(request);
}

// Counts underruns without losing a frame: neither the frame marks nor the capture change. `from`
// replaces the known start of the gap even when it is empty.
void FakeStream::underrun(std::size_t count, std::optional<std::uint64_t> from) {
  auto request = std::make_shared<FakeRequest>();
  request->kind = FakeRequest::Kind::Underrun;
  request->count = count;
  request->from = from;
  state_->ask(request);
}

// Unrolls the ring from the oldest byte to the newest and empties it, so the next call gives only
// what was played since. When more was played than the ring holds, the earliest part is gone.
std::vector<std::byte> FakeStream::take_output() {
  std::lock_guard lock(state_->mutex);
  auto& st = *state_;
  std::vector<std::byte> out;
  out.reserve(st.capture_size);
  for (std::size_t i = 0; i < st.capture_size; ++i)
    out.push_back(st.capture[(st.capture_start + i) % st.capture.size()]);
  st.capture_start = 0;
  st.capture_size = 0;
  return out;
}

// Reads the bytes as native floats without looking at the stream's format, so it makes sense for
// Float32 streams. Bytes short of a whole float at the end are dropped.
std::vector<float> FakeStream::take_float_output() {
  auto bytes = take_output();
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::shared_ptr<FakeHost> FakeHost::create(FakeHostOptions options) {
  return std::make_shared<FakeHost>(options);
}

FakeHost::FakeHost(FakeHostOptions options) : options_(options) {}
FakeHost::~FakeHost() = default;

void FakeHost::add_endpoint(FakeEndpoint endpoint) {
  std::lock_guard lock(mutex_);
  auto& slot = endpoint.flow == DataFlow::Render ? default_output_ : default_input_;
  // Becomes the default when its direction has none, or when the default names an endpoint that is
  // not listed. The check and the copy of the id come before the endpoint is moved into the list.
  if (!slot || !find(*slot)) slot = endpoint.id;
  endpoints_.push_back(std::move(endpoint));
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

// Works in two steps: under the host's lock it changes the endpoints and the default and collects
// the streams concerned, then without the lock it tells them. An unknown id changes nothing and
// answers false.
bool FakeHost::remove_endpoint(std::string_view id) {
  std::vector<std::shared_ptr<FakeStream>> fixed_streams, default_streams;
  HostError route = HostError::fixed(OutputErrorKind::RouteChanged, "Default audio device changed");
  bool none_left = false;
  {
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(endpoints_.begin(), endpoints_.end(), [&](const FakeEndpoint& e) { return e.id == id; });
    if (it == endpoints_.end()) return false;
    // Copied before the erase, which invalidates `it`.
    const DataFlow flow = it->flow;
    endpoints_.erase(it);
    auto& slot = flow == DataFlow::Render ? default_output_ : default_input_;
    const bool was_default = slot && *slot == id;
    if (was_default) {
      slot.reset();
      // The first endpoint left in the same direction, in the order they were added, takes over as
      // default.
      for (const auto& e : endpoints_)
        if (e.flow == flow) {
          slot = e.id;
          break;
        }
      none_left = !slot;
    }
    for (auto& weak : streams_) {
      auto stream = weak.lock();
      if (!stream || stream->ended()) continue;
      if (stream->on_default_device()) {
        if (was_default) default_streams.push_back(stream);
      } else if (stream->device_id() == id) {
        fixed_streams.push_back(stream);
      }
    }
    // The new id is in place before the streams hear of the reroute, so a stream asked for its
    // device while handling it names the new one.
    if (was_default && slot)
      for (auto& stream : default_streams) {
        std::lock_guard state_lock(stream->state_->mutex);
        stream->state_->device_id = *slot;
      }
  }
  // inject can wait for a render thread as long as kTestWait, so it runs without the host's lock
  // and other threads can use the host meanwhile.
  for (auto& stream : fixed_streams)
    stream->inject(HostError::fixed(OutputErrorKind::DeviceNotAvailable, kEndpointGone));
  for (auto& stream : default_streams)
    stream->inject(none_left ? HostError::fixed(OutputErrorKind::DeviceNotAvailable, kEndpointGone) : route);
  changes_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void FakeHost::set_default(DataFlow flow, std::optional<std::string> id) {
  std::vector<std::shared_ptr<FakeStream>> moved;
  {
    std::lock_guard lock(mutex_);
    auto& slot = flow == DataFlow::Render ? default_output_ : default_input_;
    // Setting the default it already has is no change: nothing is counted and no stream hears of a
    // reroute.
    if (slot == id) return;
    slot = std::move(id);
    changes_.fetch_add(1, std::memory_order_acq_rel);
    for (auto& weak : streams_) {
      auto stream = weak.lock();
      if (!stream || stream->ended() || !stream->on_default_device()) continue;
      if (flow != DataFlow::Render) continue;  // streams only play on outputs
      // Without a new default there is no id to hand over, and device_id keeps its last value.
      if (slot) {
        std::lock_guard state_lock(stream->state_->mutex);
        stream->state_->device_id = *slot;
      }
      moved.push_back(stream);
    }
  }
  for (auto& stream : moved)
    stream->inject(HostError::fixed(OutputErrorKind::RouteChanged, "Default audio device changed"));
}

void FakeHost::set_available(bool available) {
  std::vector<std::shared_ptr<FakeStream>> live;
  {
    std::lock_guard lock(mutex_);
    // Only a real switch counts as a change; repeating the current state does not.
    if (available_ != available) changes_.fetch_add(1, std::memory_order_acq_rel);
    available_ = available;
    // Coming back revives nothing: the streams that were live when the host went away were ended
    // by the HostNotAvailable error below.
    if (available) return;
    for (auto& weak : streams_)
      if (auto stream = weak.lock(); stream && !stream->ended()) live.push_back(stream);
  }
  for (auto& stream : live) stream->inject(HostError::fixed(OutputErrorKind::HostNotAvailable, kHostAway));
}

// One failure waits per operation, and a second call replaces the first. While the host is
// unavailable, operations answer that instead and the planned failure stays for later.
void FakeHost::fail_next(FakeOperation operation, HostError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(operation, std::move(error));
}

// The answer owns the streams it lists, so callers can work on them after the host's lock is
// released.
std::vector<std::shared_ptr<FakeStream>> FakeHost::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<FakeStream>> out;
  for (auto& weak : streams_)
    if (auto stream = weak.lock(); stream && !stream->ended()) out.push_back(stream);
  return out;
}

// Still answers after that stream has ended, so a test can look at its output; the next
// open_render replaces it.
std::shared_ptr<FakeStream> FakeHost::last_stream() const {
  std::lock_guard lock(mutex_);
  return last_;
}

// The streams take turns, one period each per round, so they stay side by side in time. The list
// is read anew each round, so a stream opened or ended in between is noticed.
std::size_t FakeHost::run_periods(std::size_t count) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i)
    for (auto& stream : streams()) total += stream->run(1);
  return total;
}

std::size_t FakeHost::run_until(StreamTime time) {
  std::size_t total = 0;
  // Each stream runs all the way to the time before the next one starts.
  for (auto& stream : streams()) total += stream->run_until(time);
  return total;
}

void FakeHost::advance_to(StreamTime time) {
  reached(time);
}

void FakeHost::reached(StreamTime time) {
  const auto ns = time.since_origin.count();
  auto current = virtual_now_ns_.load(std::memory_order_relaxed);
  // The virtual clock only moves forward. A failed exchange reloads `current`, and the loop gives
  // up once another thread has gone further: with streams at 20 ms and 10 ms it stays at 20 ms.
  while (current < ns && !virtual_now_ns_.compare_exchange_weak(current, ns, std::memory_order_relaxed)) {
  }
}

StreamTime FakeHost::now() const {
  // On a virtual clock the present is the furthest point that a stream or advance_to has reached;
  // nothing moves it in between.
  if (options_.clock == FakeClock::Timed) return Host::now();
  return StreamTime{std::chrono::nanoseconds(virtual_now_ns_.load(std::memory_order_relaxed))};
}

// The caller holds mutex_. Taking a failure removes it, so it strikes one call only.
std::optional<HostError> FakeHost::take_failure(FakeOperation operation) {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  HostError error = std::move(it->second);
  failures_.erase(it);
  return error;
}

// The caller holds mutex_. The pointer leads into endpoints_ and is good only until the lock is
// released or the list changes.
const FakeEndpoint* FakeHost::find(std::string_view id) const {
  for (const auto& e : endpoints_)
    if (e.id == id) return &e;
  return nullptr;
}

std::optional<std::string> FakeHost::default_locked(DataFlow flow) const {
  const auto& slot = flow == DataFlow::Render ? default_output_ : default_input_;
  // set_default accepts any id, so a default that names an unlisted endpoint is treated as none.
  if (!slot || !find(*slot)) return std::nullopt;
  return slot;
}

std::expected<std::vector<EndpointListing>, HostError> FakeHost::list_endpoints() {
  std::lock_guard lock(mutex_);
  if (!available_)
    return std::unexpected(HostError::fixed(OutputErrorKind::HostNotAvailable, kHostAway)
                               .with_context("Failed to enumerate audio endpoints"));
  if (auto failure = take_failure(FakeOperation::Listing)) return std::unexpected(std::move(*failure));
  std::vector<EndpointListing> out;
  for (const auto& e : endpoints_) out.push_back({e.id, e.flow});
  return out;
}

std::optional<std::string> FakeHost::current_default(DataFlow flow) {
  std::lock_guard lock(mutex_);
  if (!available_) return std::nullopt;
  return default_locked(flow);
}

std::expected<EndpointDescription, HostError> FakeHost::describe(std::string_view id, DataFlow) {
  std::lock_guard lock(mutex_);
  if (!available_) return std::unexpected(HostError::fixed(OutputErrorKind::HostNotAvailable, kHostAway));
  if (auto failure = take_failure(FakeOperation::Describe)) return std::unexpected(std::move(*failure));
  const auto* e = find(id);
  // An endpoint with an empty name lets a test provoke the same failure as an unknown id.
  if (!e || e->name.empty())
    return std::unexpected(
        HostError::fixed(OutputErrorKind::DeviceNotAvailable, "Failed to retrieve device name"));
  // The direction is a placeholder, as the flow is not looked at here; describe_device sets it
  // from its handle.
  return EndpointDescription{e->name, e->driver, EndpointDirection::Output, e->kind, e->bus};
}

std::expected<MixFormat, HostError> FakeHost::mix_format(const Device& device) {
  std::lock_guard lock(mutex_);
  if (!available_)
    return std::unexpected(HostError::fixed(OutputErrorKind::HostNotAvailable, kHostAway)
                               .with_context("Failed to get audio client"));
  if (auto failure = take_failure(FakeOperation::Config)) return std::unexpected(std::move(*failure));
  // A virtual device is resolved at each call, so its format follows the default of the moment.
  auto id = device.target() == Device::Target::Endpoint ? std::optional<std::string>(device.endpoint_id())
                                                        : default_locked(device.data_flow());
  const auto* e = id ? find(*id) : nullptr;
  if (!e)
    return std::unexpected(HostError::fixed(OutputErrorKind::DeviceNotAvailable, kEndpointGone)
                               .with_context("Failed to get audio client"));
  return MixFormat{e->channels,      e->sample_rate,  e->mix_format, e->mix_format_supported,
                   e->buffer_limits, e->device_period};
}

bool FakeHost::accepts_capture(const Device& device, SampleFormat, std::uint16_t, std::uint32_t rate) {
  std::lock_guard lock(mutex_);
  const auto* e = find(device.endpoint_id());
  // An unlisted endpoint, or one without a list of capture rates, accepts everything. Otherwise
  // the rate alone decides; format and channels are not looked at.
  if (!e || e->capture_rates.empty()) return true;
  return std::find(e->capture_rates.begin(), e->capture_rates.end(), rate) != e->capture_rates.end();
}

// Checks in a fixed order: availability, planned failure, endpoint, then format, so the first that
// applies is the error a test sees. Nothing is registered until all have passed. The lock is held
// throughout, which keeps the endpoint found here valid to the end.
std::expected<std::unique_ptr<RenderEngine>, HostError> FakeHost::open_render(const Device& device,
                                                                              const RenderRequest& request) {
  std::lock_guard lock(mutex_);
  if (!available_)
    return std::unexpected(HostError::fixed(OutputErrorKind::HostNotAvailable, kHostAway)
                               .with_context("Failed to build audio client"));
  if (auto failure = take_failure(FakeOperation::Build)) return std::unexpected(std::move(*failure));
  const bool follows_default = device.target() != Device::Target::Endpoint;
  auto id =
      follows_default ? default_locked(device.data_flow()) : std::optional<std::string>(device.endpoint_id());
  if (!id || !find(*id))
    return std::unexpected(HostError::fixed(OutputErrorKind::DeviceNotAvailable, kEndpointGone)
                               .with_context("Failed to build audio client"));
  if (!is_playable(request.format))
    return std::unexpected(
        HostError::fixed(OutputErrorKind::ConfigNotSupported,
                         "Stream configuration could not be converted to a compatible format"));

  const auto& config = request.config;
  std::uint32_t period = options_.default_period_frames;
  // A fixed buffer size in the request becomes the period; otherwise the host's default applies.
  if (auto* fixed = std::get_if<FixedFrames>(&config.buffer)) period = fixed->frames;
  const std::size_t bytes_per_frame = sample_size(request.format) * config.channels;
  // Two seconds at 48000 Hz are 96000 frames, which for stereo Float32 with 8 bytes a frame makes
  // a ring of 768000 bytes.
  const auto capture_frames = static_cast<std::size_t>(options_.capture_seconds * config.sample_rate);
  auto state = std::make_shared<FakeStream::State>(options_.clock, *id, capture_frames * bytes_per_frame);
  std::shared_ptr<FakeStream> view(
      new FakeStream(state, config, request.format, period, options_.queue_periods, follows_default));
  streams_.push_back(view);
  // The host holds its streams weakly, and clearing out the expired entries on each open keeps the
  // list from growing. The new one survives because `view` still owns it.
  std::erase_if(streams_, [](const std::weak_ptr<FakeStream>& w) { return w.expired(); });
  last_ = view;
  const double ppm = find(*id)->clock_ppm;
  const std::chrono::nanoseconds jitter = find(*id)->timing_jitter;
  const bool gaps_keep_time = find(*id)->gaps_keep_time;
  // A stream opened later starts at the time already reached, so all streams of a virtual host
  // share one timeline.
  const StreamTime origin = options_.clock == FakeClock::Timed
                                ? Host::now()
                                : StreamTime{std::chrono::nanoseconds(virtual_now_ns_.load(std::memory_order_relaxed))};
  // The host must be owned by a shared pointer, as create makes it; otherwise the engine's link to
  // it is empty and the virtual clock does not follow the stream. The engine also takes a share of
  // the view, which keeps it alive while the engine exists.
  return std::make_unique<FakeRenderEngine>(std::static_pointer_cast<FakeHost>(weak_from_this().lock()), view, state,
                                            period, options_.queue_periods, bytes_per_frame, config.sample_rate,
                                            ppm, jitter, gaps_keep_time, origin);
}

}  // namespace sondo
