#include "sondo/stream.hpp"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "shared/log.hpp"
#include "sondo/host.hpp"
#include "sondo/realtime.hpp"

namespace sondo {

namespace {
constexpr std::string_view kTarget = "sondo::stream";
}

namespace detail {

// What the caller's handle and the render thread share. The render thread holds a reference until
// it ends, so a handle dropped from inside a callback leaves everything in place until then.
class StreamShared final : public RenderContext {
 public:
  StreamShared(const RenderRequest& request, DataCallback data, ErrorCallback error,
               std::unique_ptr<RenderEngine> engine)
      : config_(request.config),
        format_(request.format),
        data_(std::move(data)),
        error_(std::move(error)),
        engine_(std::move(engine)),
        buffer_frames_(engine_->buffer_frames()),
        latency_ns_(engine_->initial_latency().count()) {}

  // Caller's thread.
  std::optional<StreamCommand> send(StreamCommand command) {
    std::lock_guard lock(queue_mutex_);
    if (closed_) return command;
    queue_.push_back(command);
    // Release: the render thread that sees the count also sees the queued command.
    pending_.fetch_add(1, std::memory_order_release);
    // The engine stays alive while the queue is open: the render thread closes the queue under this
    // lock before it destroys the engine.
    engine_->wake();
    return std::nullopt;
  }

  // Render thread, once run has returned.
  void close() noexcept {
    {
      std::lock_guard lock(queue_mutex_);
      closed_ = true;
    }
    engine_.reset();
    // The callbacks may own the caller's render state; they are released here, on the render
    // thread, after their last call.
    data_ = nullptr;
    error_ = nullptr;
  }

  RenderEngine& engine() noexcept { return *engine_; }

  // Caller's thread.
  void request_rewrite() noexcept {
    // Release: whatever the caller stored before asking is seen by the render thread that takes it.
    rewrite_.store(true, std::memory_order_release);
    std::lock_guard lock(queue_mutex_);
    if (!closed_) engine_->wake();
  }

  // Caller's thread.
  void request_fill(StreamTime until) noexcept {
    fill_until_ns_.store(until.since_origin.count(), std::memory_order_relaxed);
    std::lock_guard lock(queue_mutex_);
    if (!closed_) engine_->wake();
  }

  // RenderContext, render thread only.
  std::optional<StreamCommand> take_command() noexcept override {
    // Acquire pairs with the release in send: the lock is taken only when a command waits.
    if (pending_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return std::nullopt;
    auto command = queue_.front();
    queue_.pop_front();
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return command;
  }

  void render(std::span<std::byte> buffer, const RenderTimes& times) override {
    fill_silence(format_, buffer);
    RenderBuffer view(buffer.data(), buffer.size() / sample_size(format_), format_);
    if (data_) data_(view, times);
    where_taken_ = view.asked_where_taken();
    periods_.fetch_add(1, std::memory_order_relaxed);
  }

  void report(const HostError& error) override {
    std::lock_guard lock(error_mutex_);
    if (error_) error_(error);
  }

  void fail(const HostError& error) override {
    {
      std::lock_guard lock(queue_mutex_);
      closed_ = true;
    }
    report(error);
  }

  void count_underrun() noexcept override { underruns_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t underruns() const noexcept override { return underruns_.load(std::memory_order_relaxed); }
  bool take_rewrite() noexcept override {
    // Acquire pairs with the release in request_rewrite.
    if (!rewrite_.load(std::memory_order_relaxed)) return false;
    return rewrite_.exchange(false, std::memory_order_acquire);
  }
  bool take_where_taken() noexcept override { return std::exchange(where_taken_, false); }
  std::optional<StreamTime> take_fill() noexcept override {
    if (fill_until_ns_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    const std::int64_t until = fill_until_ns_.exchange(0, std::memory_order_relaxed);
    if (until == 0) return std::nullopt;
    return StreamTime{std::chrono::nanoseconds(until)};
  }
  void set_latency(std::chrono::nanoseconds latency) noexcept override {
    latency_ns_.store(latency.count(), std::memory_order_relaxed);
  }
  const OutputConfig& config() const noexcept override { return config_; }
  SampleFormat format() const noexcept override { return format_; }

  // Any thread.
  std::uint64_t periods() const noexcept { return periods_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds latency() const noexcept {
    return std::chrono::nanoseconds(latency_ns_.load(std::memory_order_relaxed));
  }
  std::uint32_t buffer_frames() const noexcept { return buffer_frames_; }

 private:
  const OutputConfig config_;
  const SampleFormat format_;
  DataCallback data_;
  ErrorCallback error_;
  std::mutex error_mutex_;

  std::mutex queue_mutex_;
  std::deque<StreamCommand> queue_;
  bool closed_ = false;
  std::atomic<std::uint32_t> pending_{0};
  std::atomic<bool> rewrite_{false};
  bool where_taken_ = false;  // render thread only
  std::atomic<std::int64_t> fill_until_ns_{0};  // 0: no fill asked for

  std::unique_ptr<RenderEngine> engine_;
  const std::uint32_t buffer_frames_;
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> periods_{0};
  std::atomic<std::int64_t> latency_ns_;
};

}  // namespace detail

namespace {

void render_thread_main(std::shared_ptr<detail::StreamShared> shared, const char* name, bool realtime) {
  ::pthread_setname_np(::pthread_self(), name);
  // Before the first period: a render thread that waits behind the other programs of a busy machine
  // is a gap the audience hears.
  if (realtime) make_thread_realtime(kRenderPriority, name);
  // Nothing may escape a thread body: a failure here ends this stream, never the program.
  try {
    shared->engine().run(*shared);
  } catch (const std::exception& e) {
    kiv_shared::log::error(kTarget, "the render thread stopped on an exception", {{"error", e.what()}});
    try {
      shared->fail(
          HostError::owned(OutputErrorKind::Unclassified, std::string("Audio thread failed: ") + e.what()));
    } catch (...) {
      kiv_shared::log::error(kTarget, "the error callback threw");
    }
  } catch (...) {
    kiv_shared::log::error(kTarget, "the render thread stopped on an exception");
    try {
      shared->fail(HostError::fixed(OutputErrorKind::Unclassified, "Audio thread failed"));
    } catch (...) {
      kiv_shared::log::error(kTarget, "the error callback threw");
    }
  }
  shared->close();
}

}  // namespace

Stream::Stream(std::shared_ptr<detail::StreamShared> shared, std::thread thread) noexcept
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

Stream::Stream(Stream&& other) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    drop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Stream::~Stream() {
  drop();
}

void Stream::drop() noexcept {
  if (!shared_) return;
  shared_->send(StreamCommand::Terminate);
  if (thread_.joinable()) {
    // Dropped from its own callback: the thread ends by itself once the callback returns.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  shared_.reset();
}

std::expected<void, HostError> Stream::play() {
  if (send_stream_command(*this, StreamCommand::Play))
    return std::unexpected(
        HostError::fixed(OutputErrorKind::ConfigInvalidated, "Stream command channel closed"));
  return {};
}

void Stream::rewrite() noexcept {
  if (shared_) shared_->request_rewrite();
}

void Stream::fill_to(StreamTime until) noexcept {
  if (shared_) shared_->request_fill(until);
}

RewriteTrigger Stream::rewrite_trigger() const noexcept {
  return RewriteTrigger(shared_);
}

void RewriteTrigger::rewrite() const noexcept {
  if (shared_) shared_->request_rewrite();
}

StreamTime Host::now() const {
  return steady_now();
}

StreamTime Host::steady_now() {
  return StreamTime{std::chrono::steady_clock::now().time_since_epoch()};
}

std::uint64_t Stream::underruns() const noexcept {
  return shared_ ? shared_->underruns() : 0;
}
std::chrono::nanoseconds Stream::latency() const noexcept {
  return shared_ ? shared_->latency() : std::chrono::nanoseconds(0);
}
std::uint32_t Stream::buffer_frames() const noexcept {
  return shared_ ? shared_->buffer_frames() : 0;
}
std::uint64_t Stream::periods() const noexcept {
  return shared_ ? shared_->periods() : 0;
}

std::optional<StreamCommand> send_stream_command(Stream& stream, StreamCommand command) {
  if (!stream.shared_) return command;
  return stream.shared_->send(command);
}

std::expected<Stream, HostError> build_output_stream(const Device& device, const OutputConfig& config,
                                                     SampleFormat format, DataCallback data_callback,
                                                     ErrorCallback error_callback,
                                                     std::optional<std::chrono::nanoseconds> timeout) {
  if (config.channels == 0)
    return std::unexpected(
        HostError::fixed(OutputErrorKind::InvalidArgument, "channel count must be at least 1"));
  if (config.sample_rate == 0)
    return std::unexpected(
        HostError::fixed(OutputErrorKind::InvalidArgument, "sample rate must be at least 1 Hz"));
  if (auto* fixed = std::get_if<FixedFrames>(&config.buffer); fixed && fixed->frames == 0)
    return std::unexpected(
        HostError::fixed(OutputErrorKind::InvalidArgument, "buffer size must be greater than 0"));

  if (device.data_flow() != DataFlow::Render)
    return std::unexpected(
        HostError::fixed(OutputErrorKind::OperationNotSupported, "Device does not support output"));

  RenderRequest request{config, format, timeout};
  auto engine = device.host()->open_render(device, request);
  if (!engine) return std::unexpected(std::move(engine.error()));

  auto shared = std::make_shared<detail::StreamShared>(request, std::move(data_callback),
                                                       std::move(error_callback), std::move(*engine));
  std::thread thread;
  try {
    thread = std::thread(render_thread_main, shared, device.host()->render_thread_name(),
                         device.host()->wants_realtime());
  } catch (const std::system_error& e) {
    return std::unexpected(HostError::owned(
        OutputErrorKind::ResourceLimit, "Failed to create audio thread: " + os_error_text(e.code().value())));
  }
  kiv_shared::log::debug(kTarget, "output stream built",
                         {{"host", device.host()->name()},
                          {"channels", config.channels},
                          {"rate", config.sample_rate},
                          {"buffer_frames", shared->buffer_frames()}});
  return Stream(std::move(shared), std::move(thread));
}

}  // namespace sondo
