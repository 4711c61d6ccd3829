#include "audio/request_channel.hpp"

namespace kiv_audio {

std::pair<RequestSender, RequestReceiver> make_request_channel(std::shared_ptr<WakeWord> wake) {
  auto state = std::make_shared<detail::ChannelState>(std::move(wake));
  return {RequestSender(state), RequestReceiver(state)};
}

RequestSender::~RequestSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->wake->wake();
}

bool RequestSender::post(EngineRequest request) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(request));
  }
  state_->wake->wake();
  return true;
}

RequestReceiver::~RequestReceiver() {
  if (!state_) return;
  std::deque<EngineRequest> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
  }
  // Released outside the lock: a dropped load's reply channel breaks here.
}

RequestReceiver::Received RequestReceiver::receive_for(std::chrono::nanoseconds limit) {
  std::uint32_t seen = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      EngineRequest request = std::move(state_->queue.front());
      state_->queue.pop_front();
      return request;
    }
    if (state_->sender_gone) return Closed{};
    // Read under the lock after looking at the queue: a post after this bumps the word, so the wait
    // below returns at once instead of missing it.
    seen = state_->wake->value();
  }
  state_->wake->wait(seen, limit);
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty()) {
    EngineRequest request = std::move(state_->queue.front());
    state_->queue.pop_front();
    return request;
  }
  if (state_->sender_gone) return Closed{};
  return TimedOut{};
}

}  // namespace kiv_audio
