// When a stream's frames are heard on a server that takes the stream a period at a time.
//
// PipeWire's Pulse service takes each stream a whole graph period at a time and gives no latency of
// its output: its answer that it has read to frame R at moment t means that R is heard no earlier
// than t and no later than a period after t (R comes once the period taken before it has played).
// One answer is thus up to a period (21 ms at 1024 frames) early, by as much as its moment falls
// before the next period is taken. Answers taken at many moments of the period bracket the truth
// from both sides: no earlier than the latest of them, no later than the earliest plus a period. A
// server that gives its output's latency, or reads as it goes (PulseAudio), is exact as it answers.
// Render thread only; holds its answers in place (nothing is allocated as the stream runs).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sondo::pulse {

class PeriodAccounts {
 public:
  // The answers kept, and how far back an account looks among them.
  static constexpr std::size_t kKept = 256;
  static constexpr std::chrono::seconds kSpan{2};

  explicit PeriodAccounts(std::uint32_t rate = 0) noexcept : rate_(rate) {}

  // An answer of the server's: at `at_ns` (the steady clock) it had read `read` frames of the
  // stream, with `sink_ns` held in its output after them. An answer that reads less than the one
  // before (the stream was started anew) forgets the ones before it.
  void note(std::int64_t at_ns, std::uint64_t read, std::int64_t sink_ns) noexcept;

  // The server's period in frames, once its answers show that it reads whole periods of one size
  // (the last few increases of its read position have it in common) and gives no latency of its
  // output; 0 until then, and for a server that reads as it goes or says how long its output holds
  // what it read.
  std::uint64_t period() const noexcept { return gives_latency_ ? 0 : period_; }

  struct Account {
    double origin_ns = 0;  // when frame 0 of the stream is heard (the middle of the bracket)
    double within_ns = 0;  // how far the truth may lie from it, either way
  };
  // From the answers of the last kSpan before `now_ns`, when the server reads in periods: none
  // without a period or an answer. From one answer on it says how coarse it is (a period wide at
  // first, and again when the bracket starts afresh): until then the host could only take an
  // answer as exact, which it is not by up to a period. Answers that fall out of the bracket the
  // others agree on (one the server stamped late) do not move it; but while the last answer lies
  // beyond the bracket (a graph held up, or an answer stamped late: the next tells), the account
  // spans both, and says it is that coarse.
  std::optional<Account> account(std::int64_t now_ns) const noexcept;

  void clear() noexcept;

 private:
  // A server taking fewer frames at a time than this reads as it goes.
  static constexpr std::uint64_t kLeastPeriod = 64;
  // How far an answer's moment may stray from when the server read (its stamp taken a little later).
  static constexpr double kStampSlackNs = 1e6;

  // The bracket most answers agree on, whatever the last one says.
  std::optional<Account> bracket(std::int64_t now_ns) const noexcept;

  std::uint32_t rate_;
  std::array<std::int64_t, kKept> at_ns_{};
  std::array<double, kKept> origin_ns_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::optional<std::uint64_t> last_read_;
  std::array<std::uint64_t, 6> increases_{};  // the last increases of the read position, oldest first
  std::uint64_t period_ = 0;
  bool gives_latency_ = false;
  bool beyond_ = false;  // the last answer lay beyond the bracket of the ones before it
  // Room to sort the origins of an account in (kept here: nothing is allocated as the stream runs).
  mutable std::array<double, kKept> sorted_{};
};

}  // namespace sondo::pulse
