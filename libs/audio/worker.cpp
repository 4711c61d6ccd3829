#include "audio/worker.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "shared/log.hpp"

namespace kiv_audio {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kiv_audio::sondo_engine";
constexpr auto kRefillWait = 2ms;
constexpr auto kFlushWait = 200ms;
constexpr auto kSlow = 50ms;

std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void take_failures(TrackSet& set, std::vector<std::string>& faults) {
  for (auto& text : set.failures) faults.push_back(std::move(text));
  set.failures.clear();
}

void report_all(Shared& shared, std::vector<std::string>& faults) {
  for (auto& text : faults) report_audio_fault(shared, std::move(text));
}

void scale(std::span<float> samples, float volume) {
  if (volume == 1.0f) return;
  for (float& s : samples) s *= volume;
}

// Frames of the next block: up to the loop's end while the loop is active, at most one block.
std::size_t block_frames_for(const OutputFeed& feed, const std::optional<std::pair<Frames, Frames>>& loop) {
  if (!loop) return kBlockFrames;
  const std::uint64_t end = loop->second.value;
  const std::uint64_t left = end > feed.tracks.position ? end - feed.tracks.position : 0;
  const double frames = std::ceil(static_cast<double>(left) / static_cast<double>(feed.tracks.speed));
  if (!(frames >= 1.0)) return 1;
  return frames >= static_cast<double>(kBlockFrames) ? kBlockFrames : static_cast<std::size_t>(frames);
}

void stop_outputs(WorkerState& worker) {
  Shared& shared = *worker.shared;
  shared.playing.store(false, std::memory_order_relaxed);
  for (OutputFeed& feed : worker.feeds)
    if (auto rewound = rewind_tracks(feed.tracks); !rewound) report_audio_fault(shared, rewound.error().text());
  if (flush_outputs(worker.feeds)) {
    for (OutputFeed& feed : worker.feeds) feed.stream->counters->reset(0);
  } else {
    audio_engine_reopen_outputs(worker, Frames{0});
  }
}

void change_rate(WorkerState& worker, float rate) {
  Shared& shared = *worker.shared;
  const float current = kiv_shared::PlaybackRate{shared.rate.load(std::memory_order_relaxed)}.effective();
  if (rate == current) return;  // a rate that is not a number is always a change
  const Frames position = song_position(shared);
  shared.rate.store(rate, std::memory_order_relaxed);
  // The tracks stretch at the speed the render side counts the position with, so the position
  // stays what was rendered.
  const float speed = kiv_shared::PlaybackRate{rate}.effective();
  for (OutputFeed& feed : worker.feeds) set_playback_speed(feed.tracks, speed);
  kiv_shared::log::info(kTarget, "playback speed changed", {{"rate", rate}});
  audio_engine_seek(worker, position);
}

void change_guitar_removal(WorkerState& worker, float amount) {
  Shared& shared = *worker.shared;
  const float current = effective_guitar_removal(shared.guitar_removal.load(std::memory_order_relaxed));
  if (amount == current) return;
  const Frames position = song_position(shared);
  shared.guitar_removal.store(amount, std::memory_order_relaxed);
  const float effective = effective_guitar_removal(amount);
  for (OutputFeed& feed : worker.feeds) set_track_guitar_removal(feed.tracks, effective);
  kiv_shared::log::info(kTarget, "guitar removal changed", {{"amount", amount}});
  audio_engine_seek(worker, position);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

WorkerState::WorkerState(std::shared_ptr<Shared> shared_, Platform platform_)
    : shared(std::move(shared_)),
      platform(std::move(platform_)),
      backend(platform.host, "PulseAudio", platform.bound) {}

bool handle_request(WorkerState& worker, EngineRequest&& request) {
  Shared& shared = *worker.shared;
  return std::visit(
      Overloaded{
          [&](request::LoadSong& r) {
            // The reply has room for one answer; a caller that stopped waiting simply never reads it.
            r.reply.set_value(audio_engine_load_song(worker, r.request));
            return true;
          },
          [&](request::Preload& r) {
            audio_engine_preload(worker, r.request);
            return true;
          },
          [&](request::Play&) {
            if (!worker.feeds.empty()) shared.playing.store(true, std::memory_order_relaxed);
            return true;
          },
          [&](request::Pause&) {
            shared.playing.store(false, std::memory_order_relaxed);
            return true;
          },
          [&](request::Stop&) {
            stop_outputs(worker);
            return true;
          },
          [&](request::Halt&) {
            stop_outputs(worker);
            return true;
          },
          [&](request::Seek& r) {
            audio_engine_seek(worker, r.position);
            return true;
          },
          [&](request::SetLoop& r) {
            if (r.region && r.region->second > r.region->first) {
              worker.loop_region = r.region;
              kiv_shared::log::debug(kTarget, "the engine is looping",
                                     {{"start", r.region->first.value}, {"end", r.region->second.value}});
            } else {
              worker.loop_region.reset();
              kiv_shared::log::debug(kTarget, "the engine is no longer looping");
            }
            return true;
          },
          [&](request::SetTrackEnabled& r) {
            for (OutputFeed& feed : worker.feeds) feed.tracks.enabled[r.role] = r.on;
            return true;
          },
          [&](request::SetTrackVolume& r) {
            for (OutputFeed& feed : worker.feeds) feed.tracks.levels[r.role] = kiv_shared::clamp_level(r.level);
            return true;
          },
          [&](request::SetSongLevel& r) {
            for (OutputFeed& feed : worker.feeds) feed.tracks.song_level = kiv_shared::clamp_level(r.level);
            return true;
          },
          [&](request::SetPlaybackRate& r) {
            change_rate(worker, r.rate);
            return true;
          },
          [&](request::SetGuitarRemoval& r) {
            change_guitar_removal(worker, r.amount);
            return true;
          },
          [&](request::SetStemRemoval& r) {
            for (OutputFeed& feed : worker.feeds) {
              if (auto it = feed.tracks.stems.find(r.stem); it != feed.tracks.stems.end()) it->second.amount = r.amount;
              catch_up_stems(feed.tracks);
            }
            return true;
          },
          [&](request::SetStemSolo& r) {
            for (OutputFeed& feed : worker.feeds) {
              if (auto it = feed.tracks.stems.find(r.stem); it != feed.tracks.stems.end()) it->second.solo = r.on;
              catch_up_stems(feed.tracks);
            }
            return true;
          },
          [&](request::SetIdleSound& r) {
            worker.idle_file = r.file;
            // The idle sound never plays on the band monitors: its plan drops their target.
            for (OutputFeed& feed : worker.feeds)
              open_idle_sound(worker.idle_file, *feed.stream, feed.mix, feed.pa_fallback, 0);
            return true;
          },
          [&](request::Shutdown&) { return false; },
      },
      request);
}

void check_streams(WorkerState& worker) {
  Shared& shared = *worker.shared;
  // Acquire: what the error callback stored before it set the flag (the lost interface) is seen.
  if (!shared.stream_dead.exchange(false, std::memory_order_acq_rel)) return;

  auto feeds = std::move(worker.feeds);
  worker.feeds.clear();
  for (OutputFeed& feed : feeds) {
    kiv_shared::log::info(kTarget, "the output stream was closed", {{"device", feed.stream->device.id.value}});
    feed.stream.reset();
  }
  feeds.clear();
  worker.preloaded.reset();

  // The question to the server is asked outside the lock, so that the playback service's poll never
  // waits on the server; meanwhile the interface is held back from it, as a stream that merely
  // stopped is not a lost interface.
  const auto id = shared.lost.with([](LostInterface& lost) -> std::optional<std::string> {
    if (!lost.id || lost.checking) return std::nullopt;
    lost.checking = true;
    return lost.id;
  });
  if (!id) return;
  const auto there = interface_still_there(worker.platform.host, *id, worker.deadline());
  const bool still_there = there && *there;
  shared.lost.with([&](LostInterface& lost) {
    lost.checking = false;
    if (still_there && lost.id == id) {
      kiv_shared::log::info(kTarget, "the interface is still there; the stream will be reopened", {{"device", *id}});
      lost.id.reset();
      shared.stream_lost.store(true, std::memory_order_release);
    }
  });
}

void audio_engine_refill(WorkerState& worker) {
  Shared& shared = *worker.shared;
  std::vector<std::string> faults;
  for (OutputFeed& feed : worker.feeds) {
    OutputStream& stream = *feed.stream;
    StreamCounters& counters = *stream.counters;
    const std::size_t c = std::max<std::uint16_t>(stream.channels, 1);
    for (;;) {
      if (stream.song_producer->free_slots() < feed.block.size()) break;
      if (worker.loop_region) {
        const auto [start, end] = *worker.loop_region;
        if (counters.decoded_to_end.load(std::memory_order_acquire) || feed.tracks.position >= end.value) {
          // The render side has yet to take the last wrap.
          if (counters.wrap_at.load(std::memory_order_acquire) != kNoWrap) break;
          const auto began = Clock::now();
          seek_track(feed.tracks, start.value);
          const auto ms = millis_since(began);
          if (ms > kSlow.count())
            kiv_shared::log::warn(kTarget, "the decoder took a long time to wrap the loop",
                                  {{"ms", ms}, {"device", stream.device.id.value}});
          else
            kiv_shared::log::debug(kTarget, "loop wrapped", {{"ms", ms}});
          counters.decoded_to_end.store(false, std::memory_order_release);
          counters.wrap_song.store(start.value, std::memory_order_relaxed);
          counters.wrap_at.store(counters.decoded.load(std::memory_order_relaxed), std::memory_order_release);
          take_failures(feed.tracks, faults);
        }
      } else if (counters.decoded_to_end.load(std::memory_order_acquire)) {
        break;
      }
      const std::size_t g = block_frames_for(feed, worker.loop_region);
      if (feed.block.size() < g * c) break;
      const std::span<float> block = std::span(feed.block).first(g * c);
      const BlockRead read = read_stretched_block(feed.tracks, g, block);
      scale(block, shared.volume.load(std::memory_order_relaxed));
      stream.song_producer->push(block);
      counters.decoded.fetch_add(g, std::memory_order_relaxed);
      take_failures(feed.tracks, faults);
      if (read.finished) {
        kiv_shared::log::debug(kTarget, "decoded to the end", {{"device", stream.device.id.value}});
        counters.decoded_to_end.store(true, std::memory_order_release);
        break;
      }
    }
  }
  report_all(shared, faults);

  for (OutputFeed& feed : worker.feeds) {
    OutputStream& stream = *feed.stream;
    if (!stream.idle) continue;
    for (;;) {
      if (stream.idle_producer->free_slots() < stream.idle->block.size()) break;
      const auto block = read_idle_block(*stream.idle);
      if (block.empty() || !stream.idle_producer->push(block)) break;
    }
  }
}

void audio_engine_seek(WorkerState& worker, Frames position) {
  if (worker.feeds.empty()) return;
  Shared& shared = *worker.shared;
  std::vector<std::string> faults;

  const auto began = Clock::now();
  for (OutputFeed& feed : worker.feeds) {
    seek_track(feed.tracks, position.value);
    take_failures(feed.tracks, faults);
  }
  if (const auto ms = millis_since(began); ms > kSlow.count())
    kiv_shared::log::warn(kTarget, "the decoders took a long time to reach that position", {{"ms", ms}});

  // Decode ahead before the flush, so the gap between the old audio and the new is one render
  // period, not the decoding.
  const float volume = shared.volume.load(std::memory_order_relaxed);
  for (OutputFeed& feed : worker.feeds) {
    const std::size_t c = std::max<std::uint16_t>(feed.stream->channels, 1);
    const std::size_t n = kBlockFrames * c;
    const std::size_t ring = feed.stream->song_producer->capacity();
    const std::size_t limit = std::min(feed.pending_room, ring > n ? ring - n : 0);
    feed.pending.clear();
    feed.ahead_ended = false;
    while (limit >= n) {
      const std::size_t g = block_frames_for(feed, worker.loop_region);
      const std::span<float> block = std::span(feed.block).first(g * c);
      const BlockRead read = read_stretched_block(feed.tracks, g, block);
      scale(block, volume);
      feed.pending.insert(feed.pending.end(), block.begin(), block.end());
      if (read.finished) {
        feed.ahead_ended = true;
        break;
      }
      if (worker.loop_region && feed.tracks.position >= worker.loop_region->second.value) break;
      if (feed.pending.size() + n > limit) break;
    }
    take_failures(feed.tracks, faults);
  }
  report_all(shared, faults);

  if (!flush_outputs(worker.feeds)) audio_engine_reopen_outputs(worker, position);

  for (OutputFeed& feed : worker.feeds) {
    StreamCounters& counters = *feed.stream->counters;
    counters.reset(position.value);
    const std::size_t c = std::max<std::uint16_t>(feed.stream->channels, 1);
    const std::size_t room = feed.stream->song_producer->free_slots() / c * c;
    const std::size_t count = std::min(room, feed.pending.size());
    feed.stream->song_producer->push(std::span<const float>(feed.pending).first(count));
    counters.decoded.store(count / c, std::memory_order_relaxed);
    counters.decoded_to_end.store(feed.ahead_ended, std::memory_order_release);
    feed.pending.clear();
  }
  audio_engine_refill(worker);
  kiv_shared::log::debug(kTarget, "play head moved", {{"position", position.value}});
}

bool flush_outputs(std::vector<OutputFeed>& feeds) {
  std::vector<std::pair<const OutputFeed*, std::uint64_t>> asked;
  for (OutputFeed& feed : feeds) {
    if (feed.stream->song_producer->queued() == 0) continue;
    const std::uint64_t expected = feed.stream->counters->flush_request.fetch_add(1, std::memory_order_relaxed) + 1;
    asked.emplace_back(&feed, expected);
  }
  const auto deadline = Clock::now() + kFlushWait;
  for (const auto& [feed, expected] : asked) {
    // Acquire pairs with the render side's release: the dropped audio is gone from the ring.
    while (feed->stream->counters->flush_done.load(std::memory_order_acquire) != expected) {
      if (Clock::now() >= deadline) {
        kiv_shared::log::warn(kTarget, "the output callback did not answer a flush; reopening the stream",
                              {{"device", feed->stream->device.id.value}});
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

void audio_engine_reopen_outputs(WorkerState& worker, Frames position) {
  Shared& shared = *worker.shared;
  const PlatformDeadline deadline = worker.deadline();
  auto old = std::move(worker.feeds);
  worker.feeds.clear();
  std::vector<OutputFeed> reopened;
  for (OutputFeed& feed : old) {
    OutputStream& stream = *feed.stream;
    if (const auto waiting = stream.song_producer->queued(); waiting != 0)
      kiv_shared::log::debug(kTarget, "discarding queued audio",
                             {{"waiting", waiting}, {"device", stream.device.id.value}});
    std::optional<IdleReader> idle = std::move(stream.idle);
    stream.idle.reset();
    const kiv_core::AudioDeviceInfo device = stream.device;
    const std::uint32_t rate = stream.sample_rate;
    const std::uint16_t channels = stream.channels;
    feed.stream.reset();
    auto fresh = open_output_stream(worker.shared, worker.platform.host, device, rate, channels, deadline);
    if (!fresh) {
      report_audio_fault(shared, fresh.error().text());
      continue;
    }
    (*fresh)->counters->reset(position.value);
    (*fresh)->idle = std::move(idle);
    feed.stream = std::move(*fresh);
    reopened.push_back(std::move(feed));
  }
  old.clear();
  worker.feeds = std::move(reopened);
  std::vector<std::shared_ptr<StreamCounters>> counters;
  for (const OutputFeed& feed : worker.feeds) counters.push_back(feed.stream->counters);
  set_stream_counters(shared, std::move(counters));
}

void run_audio_worker(RequestReceiver requests, std::shared_ptr<Shared> shared, Platform platform) {
  kiv_shared::log::info(kTarget, "audio worker started");
  {
    WorkerState worker(std::move(shared), std::move(platform));
    for (;;) {
      auto received = requests.receive_for(kRefillWait);
      if (std::holds_alternative<RequestReceiver::Closed>(received)) break;
      if (auto* request = std::get_if<EngineRequest>(&received)) {
        if (std::holds_alternative<request::Shutdown>(*request)) break;
        // A request that fails by an exception is logged; the worker goes on with the next one (a
        // load's caller then reads "the audio engine has stopped").
        try {
          handle_request(worker, std::move(*request));
        } catch (const std::exception& e) {
          kiv_shared::log::error(kTarget, "an engine request failed", {{"error", e.what()}});
        } catch (...) {
          kiv_shared::log::error(kTarget, "an engine request failed");
        }
      }
      try {
        check_streams(worker);
        audio_engine_refill(worker);
      } catch (const std::exception& e) {
        kiv_shared::log::error(kTarget, "the outputs could not be refilled", {{"error", e.what()}});
      } catch (...) {
        kiv_shared::log::error(kTarget, "the outputs could not be refilled");
      }
    }
    kiv_shared::log::info(kTarget, "audio worker stopped");
  }
  // The outputs closed above (their render threads joined); requests still queued go with the
  // receiver.
}

}  // namespace kiv_audio
