/*
 * Carries play positions, wake-ups, dropout counts and stream failures between the threads, mostly
 * through atomics. `HeardClock::publish` stores one timed reading of the song,
 * `StreamCounters::position_at` turns it into a position or gives a pending jump's target instead,
 * and `song_position` asks the first listed output. A failure goes the other way:
 * `mark_stream_lost` halts play, raises the flags and wakes the worker. Where one thread hands
 * values to another, the values are stored first and the count or flag that announces them last,
 * with release; keep that order when changing either side.
 */
#include "audio/engine_shared.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>

#include "shared/log.hpp"

namespace kiv_audio {

namespace {

constexpr std::string_view kTarget = "kiv_audio::sondo_engine";

int* futex_word(std::atomic<std::uint32_t>& word) {
  // The kernel works on a plain 32-bit word at this address, so the cast holds only while the
  // atomic is just that word, with no lock stored beside it.
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(int) && std::atomic<std::uint32_t>::is_always_lock_free);
  return reinterpret_cast<int*>(&word);
}

}  // namespace

// The word is bumped before the futex call, so a worker that has read the old value but is not yet
// asleep is refused the sleep and misses no wake. At most one sleeper is woken.
void WakeWord::wake() noexcept {
  // Release: what the waker stored before is seen by the worker that wakes.
  word_.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, futex_word(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WakeWord::wait(std::uint32_t seen, std::chrono::nanoseconds limit) noexcept {
  // A spent limit means no sleep; a negative one would not make a valid timespec.
  if (limit <= std::chrono::nanoseconds(0)) return;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(limit);
  // The nanosecond part must stay below one second, hence the split: 1.5 s becomes 1 s and
  // 500,000,000 ns.
  timespec relative{static_cast<time_t>(s.count()), static_cast<long>((limit - s).count())};
  // Returns at once when the word has changed since `seen` was read (EAGAIN), on a wake, at the
  // limit, or on a signal: the caller looks again in every case.
  ::syscall(SYS_futex, futex_word(word_), FUTEX_WAIT_PRIVATE, static_cast<int>(seen), &relative, nullptr, 0);
}

float StreamCounters::bpm() const {
  return std::bit_cast<float>(bpm_bits.load(std::memory_order_relaxed));
}

void StreamCounters::reset_decoding() {
  decoded.store(0, std::memory_order_relaxed);
  // Release, as every store of wrap_at: the render side reads the bases after it.
  wrap_at.store(kNoWrap, std::memory_order_release);
  decoded_to_end.store(false, std::memory_order_release);
}

sondo::OutsideLevel StreamCounters::outside() const {
  return {outside_muted.load(std::memory_order_relaxed),
          std::bit_cast<float>(outside_volume_bits.load(std::memory_order_relaxed))};
}

void StreamCounters::stop_at(std::int64_t now_ns) {
  std::int64_t running = std::numeric_limits<std::int64_t>::max();
  // The exchange succeeds only while the "still running" value is in place; a later call finds the
  // earlier time and leaves it.
  stopped_ns.compare_exchange_strong(running, now_ns, std::memory_order_relaxed);
}

bool StreamCounters::stopped() const {
  return stopped_ns.load(std::memory_order_relaxed) != std::numeric_limits<std::int64_t>::max();
}

void StreamCounters::break_off_song() {
  // Testing and clearing in one step lets just one of two overlapping callers see true and count
  // the break.
  if (!song_heard.exchange(false, std::memory_order_relaxed)) return;
  underruns.fetch_add(1, std::memory_order_relaxed);
  broke_off.store(true, std::memory_order_relaxed);
}

bool StreamCounters::switching() const {
  return flush_request.load(std::memory_order_acquire) != flush_done.load(std::memory_order_acquire);
}

bool StreamCounters::jumping() const {
  // Read once, so both comparisons concern the same request. With 5 asked and 4 done, `target_seq`
  // 5 means a jump is pending; 3 means the pending switch is a continuous one.
  const std::uint64_t asked = flush_request.load(std::memory_order_acquire);
  return asked != flush_done.load(std::memory_order_acquire) && target_seq.load(std::memory_order_relaxed) == asked;
}

std::uint64_t StreamCounters::position_at(std::int64_t now) const {
  // The target is held through three stages: the jump is unanswered, it is answered but not yet
  // heard, or the heard clock still carries an older switch. Dropping any of them could briefly
  // show the position from before the jump.
  if (jumping() || now < target_until_ns.load(std::memory_order_relaxed) ||
      heard.read().epoch < target_epoch.load(std::memory_order_relaxed))
    return target_song.load(std::memory_order_relaxed);
  // While the stream runs, `stopped_ns` is the largest value and the minimum is simply `now`.
  return heard.position_at(std::min(now, stopped_ns.load(std::memory_order_relaxed)));
}

void HeardClock::publish(std::int64_t at, std::uint64_t song_frame, double rate, double prior,
                         std::uint64_t written_end, std::uint64_t since) {
  // With a single writer, a plain load and two stores are enough: 4 becomes 5 while writing, then
  // 6. A second writer would break this.
  const std::uint64_t count = seq.load(std::memory_order_relaxed);
  seq.store(count + 1, std::memory_order_relaxed);
  // Release fence: the odd count is seen before any of the new fields.
  std::atomic_thread_fence(std::memory_order_release);
  at_ns.store(at, std::memory_order_relaxed);
  song.store(song_frame, std::memory_order_relaxed);
  rate_bits.store(std::bit_cast<std::uint64_t>(rate), std::memory_order_relaxed);
  prior_bits.store(std::bit_cast<std::uint64_t>(prior), std::memory_order_relaxed);
  written.store(written_end, std::memory_order_relaxed);
  epoch.store(since, std::memory_order_relaxed);
  seq.store(count + 2, std::memory_order_release);
}

HeardClock::Reading HeardClock::read() const {
  for (;;) {
    // Acquire: the fields stored before the even count are seen.
    const std::uint64_t before = seq.load(std::memory_order_acquire);
    // An odd count means a write is under way, so the reader spins until it ends; the writer never
    // waits for readers.
    if (before % 2 != 0) continue;
    Reading r{at_ns.load(std::memory_order_relaxed), song.load(std::memory_order_relaxed),
              std::bit_cast<double>(rate_bits.load(std::memory_order_relaxed)),
              std::bit_cast<double>(prior_bits.load(std::memory_order_relaxed)),
              written.load(std::memory_order_relaxed), epoch.load(std::memory_order_relaxed)};
    // Keeps the field loads ahead of the second look at `seq`; without it a mix of old and new
    // fields could pass the check.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == before) return r;
  }
}

// With song 48000 and both rates 0.000048, 1,000,000 ns after `at_ns` gives 48048, or 48020 if
// `written` is 48020; the same time before it gives 47952. The result never falls below `song`
// after that moment, nor below 0 before it.
double HeardClock::exact_position_at(std::int64_t now, bool* running) const {
  const Reading r = read();
  const auto from = static_cast<double>(r.song);
  // Tells only whether the rate in force at `now` is above zero: it stays true when the position
  // is held at `written`.
  if (running) *running = (now >= r.at_ns ? r.rate : r.prior) > 0.0;
  if (now >= r.at_ns)
    return std::max(from, std::min(from + r.rate * static_cast<double>(now - r.at_ns), static_cast<double>(r.written)));
  return std::max(0.0, from - r.prior * static_cast<double>(r.at_ns - now));
}

std::uint64_t HeardClock::position_at(std::int64_t now) const {
  // A thousandth of a frame of slack: a whole frame computed through the clock comes out whole.
  return kiv_shared::saturating_u64(std::floor(exact_position_at(now) + 1e-3));
}

Shared::Shared(std::shared_ptr<sondo::Host> host_) : host(std::move(host_)) {}

std::int64_t Shared::now_ns() const {
  const auto now = host ? host->now() : sondo::Host::steady_now();
  return now.since_origin.count();
}

void Shared::rewrite_all() const {
  // The triggers are called inside the guard, so the list cannot change until the last one has
  // run.
  rewriters.with([](const std::vector<sondo::RewriteTrigger>& all) {
    for (const auto& trigger : all) trigger.rewrite();
  });
}

void report_audio_fault(Shared& shared, std::string message) {
  kiv_shared::log::warn(kTarget, "audio fault", {{"message", message}});
  shared.faults.with([&](std::vector<std::string>& faults) {
    // When the list is full the new fault is dropped and the older ones stay; it has been logged
    // by then, which must come before the move.
    if (faults.size() < kMaxPendingFaults) faults.push_back(std::move(message));
  });
}

void mark_stream_lost(Shared& shared, std::string_view reason) {
  kiv_shared::log::warn(kTarget, "the output stream stopped; it will be reopened", {{"reason", reason}});
  shared.playing.store(false, std::memory_order_relaxed);
  shared.play_at_ns.store(kAtOnce, std::memory_order_relaxed);
  // Raised after both stores, so a render thread that acquires the new count also sees the halt
  // and its time.
  shared.play_seq.fetch_add(1, std::memory_order_release);
  // Release: the worker that swaps stream_dead sees everything reported before it.
  shared.stream_dead.store(true, std::memory_order_release);
  shared.stream_lost.store(true, std::memory_order_release);
  // Comes last, so the woken worker finds the flags already set.
  shared.wake->wake();
}

void set_stream_counters(Shared& shared, std::vector<std::shared_ptr<StreamCounters>> counters) {
  // An empty list leaves the flag as it was.
  if (!counters.empty()) shared.server_lost.store(false, std::memory_order_relaxed);
  shared.counters.with([&](auto& list) { list.swap(counters); });
  // The previous list is released here, outside the lock.
}

void keep_closed_underruns(Shared& shared, StreamCounters& counters) {
  // Moved, not copied: the closed counters stay listed (they give the position until the next
  // outputs open) and are summed too.
  shared.closed_underruns.fetch_add(counters.underruns.exchange(0, std::memory_order_relaxed),
                                    std::memory_order_relaxed);
}

float effective_guitar_removal(float amount) {
  // Tested first because NaN fails every comparison and would pass through both the clamp and the
  // threshold.
  if (std::isnan(amount)) return 0.0f;
  const float clamped = std::clamp(amount, 0.0f, 1.0f);
  // So 0.004 gives 0, 0.3 stays and 1.7 gives 1.
  return clamped < 0.005f ? 0.0f : clamped;
}

// For example, base song 1000, base played 200, played 500 and speed 1.5 give 300 × 1.5 = 450
// frames on, so 1450.
std::uint64_t position_from(std::uint64_t base_song, std::uint64_t base_played, std::uint64_t played,
                            float speed) {
  // A rewrite can take `played` back below the base; the unsigned difference would then wrap to a
  // huge number.
  const std::uint64_t elapsed = played > base_played ? played - base_played : 0;
  const std::uint64_t advanced = kiv_shared::saturating_u64(static_cast<double>(elapsed) * static_cast<double>(speed));
  // Compares with the room left before adding, since the sum itself could wrap round to a small
  // position.
  return advanced > kNoWrap - base_song ? kNoWrap : base_song + advanced;
}

Frames song_position(const Shared& shared) {
  const std::int64_t now = shared.now_ns();
  return shared.counters.with([&](const auto& list) {
    // With no outputs listed the position reads as 0.
    if (list.empty()) return Frames{0};
    return Frames{list.front()->position_at(now)};
  });
}

}  // namespace kiv_audio
