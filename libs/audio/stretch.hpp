// Tempo change without a change of pitch, by waveform-similarity overlap-add (WSOLA).
//
// The input is cut into 40 ms Hann-windowed frames taken every hop × speed input frames and laid
// down every hop output frames; each frame's start is moved within ±search frames to where its
// waveform best continues what was laid down before (judged on the mono downmix). Once the end
// is known, no frame starts so late that its input runs out before the next frame begins, and the
// last one reaches the song's last frame at the song's end at this speed; where part of what
// overlaps is the silence after the song, the song's own frames make up the level.
//
// Lives on the audio worker: one per track set while the practice speed is not 1. Buffers are sized
// when it is made; feeding and rendering the blocks of a song allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kiv_audio {

class TimeStretcher {
 public:
  // speed: input frames consumed per output frame (0.5 to 1.5 in use).
  TimeStretcher(std::size_t channels, std::uint32_t sample_rate, double speed);

  // Brings the stretcher back to running, as if made afresh, at song frame `frame`.
  void start_at(std::uint64_t frame);
  // Appends interleaved input; ignored once finished.
  void push(std::span<const float> samples);
  // No more input will come: the last real frames are still searched and laid down, then at most
  // N frames of tail follow.
  void finish();
  // Fills `out` with as many whole frames as are ready, up to its length; answers the frames written.
  std::size_t render(std::span<float> out);

  // The input frame up to which input must be held before the next frame can be laid down.
  std::uint64_t input_need() const;
  // The frame just past the input held: base + the frames held.
  std::uint64_t input_end() const { return base_ + mono_.size(); }

  bool finished() const { return finished_; }
  // The tail has been flushed: nothing more will be produced beyond what is queued.
  bool done() const { return done_; }
  // Output frames waiting to be rendered.
  std::size_t queued_frames() const { return (output_.size() - output_read_) / ch_; }

  std::size_t channels() const { return ch_; }
  double ratio() const { return ratio_; }
  std::size_t frame_length() const { return n_; }
  std::size_t hop() const { return hop_; }
  std::size_t search() const { return search_; }
  std::size_t compare() const { return compare_; }

 private:
  // The start of the next frame within ±search of `expected`, and not after `latest`.
  std::int64_t choose_start(std::int64_t expected, std::optional<std::int64_t> latest);
  void drop_spent_input();
  void lay_down(std::int64_t u);
  void emit_hop();
  // Moves the accumulator's first `frames` frames to the output.
  void release(std::size_t frames);

  std::size_t ch_;
  double ratio_;
  std::size_t n_, hop_, search_, compare_;

  std::vector<float> window_;         // periodic Hann, N values
  std::vector<float> weights_;        // the window repeated per channel, N × ch
  std::vector<float> first_weights_;  // as weights_, but 1 over the first hop: no fade-in after a start

  std::vector<float> input_;         // held input, interleaved, from frame base_
  std::vector<float> mono_;          // the mean of each held frame's channels
  std::vector<float> accumulator_;   // N × ch overlap-add sum; its first hop frames are complete
  std::vector<float> first_window_;  // the window of the first frame after a start, N values
  std::vector<float> total_;         // the windows' sum at each accumulator frame
  std::vector<float> missing_;       // the part of it over the silence padded after the song
  bool missing_any_ = false;
  std::vector<float> output_;  // finished output, read from output_read_
  std::size_t output_read_ = 0;

  // Scratch of the candidate search, sized once.
  std::vector<float> correlation_;
  std::vector<double> energy_prefix_;

  std::uint64_t base_ = 0;
  double analysis_ = 0.0;
  std::uint64_t continuation_ = 0;
  std::uint64_t end_frame_ = 0;
  bool finished_ = false;
  bool has_previous_ = false;
  bool done_ = false;
};

}  // namespace kiv_audio
