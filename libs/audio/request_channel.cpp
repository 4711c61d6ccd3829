#include "audio/request_channel.hpp"

namespace kiv_audio {

std::pair<RequestSender, RequestReceiver> make_request_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {RequestSender(state), RequestReceiver(state)};
}

RequestSender::~RequestSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_gone = true;
  state_->arrived.notify_all();
}

bool RequestSender::post(EngineRequest request) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) return false;
  state_->queue.push_back(std::move(request));
  state_->arrived.notify_one();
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
  std::unique_lock lock(state_->mutex);
  const auto ready = [&] { return !state_->queue.empty() || state_->sender_gone; };
  // A deadline that cannot be represented waits without one.
  const auto now = std::chrono::steady_clock::now();
  if (limit > std::chrono::steady_clock::time_point::max() - now)
    state_->arrived.wait(lock, ready);
  else
    state_->arrived.wait_until(lock, now + limit, ready);
  if (!state_->queue.empty()) {
    EngineRequest request = std::move(state_->queue.front());
    state_->queue.pop_front();
    return request;
  }
  if (state_->sender_gone) return Closed{};
  return TimedOut{};
}

}  // namespace kiv_audio
