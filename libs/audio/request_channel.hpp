// The unbounded first-in, first-out channel from the engine front (any thread) to the audio worker.
// Posting never waits beyond a short lock; the worker receives with a time limit. The worker sleeps
// on the engine's wake word, so a render thread that wants its buffer refilled wakes it too (the
// receive then answers TimedOut).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "audio/engine_shared.hpp"

namespace kiv_audio {

namespace detail {
struct ChannelState {
  explicit ChannelState(std::shared_ptr<WakeWord> wake_) : wake(std::move(wake_)) {}
  std::mutex mutex;
  std::shared_ptr<WakeWord> wake;
  std::deque<EngineRequest> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class RequestSender;
class RequestReceiver;

// The channel, whose receiver sleeps on `wake`.
std::pair<RequestSender, RequestReceiver> make_request_channel(std::shared_ptr<WakeWord> wake);

// The front's end. Dropping it lets the receiver see the channel closed once it is empty.
class RequestSender {
 public:
  RequestSender(RequestSender&&) noexcept = default;
  RequestSender& operator=(RequestSender&&) noexcept = default;
  ~RequestSender();

  // False when the receiver is gone; the request is then dropped.
  bool post(EngineRequest request);

 private:
  friend // The channel, whose receiver sleeps on `wake`.
std::pair<RequestSender, RequestReceiver> make_request_channel(std::shared_ptr<WakeWord> wake);
  explicit RequestSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

// The worker's end. Dropping it closes the channel: later posts fail, and requests still queued are
// dropped unanswered (a waiting load then reads Stopped).
class RequestReceiver {
 public:
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&&) noexcept = default;
  ~RequestReceiver();

  struct TimedOut {};
  struct Closed {};
  using Received = std::variant<EngineRequest, TimedOut, Closed>;

  // The next request, waiting at most `limit`; TimedOut also when woken without a request.
  Received receive_for(std::chrono::nanoseconds limit);

 private:
  friend // The channel, whose receiver sleeps on `wake`.
std::pair<RequestSender, RequestReceiver> make_request_channel(std::shared_ptr<WakeWord> wake);
  explicit RequestReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace kiv_audio
