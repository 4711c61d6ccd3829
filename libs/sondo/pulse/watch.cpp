#include "sondo/pulse/watch.hpp"

#include <pthread.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "shared/log.hpp"
#include "sondo/pulse/connection.hpp"

namespace sondo::pulse {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWatchTarget = "sondo::pulse::watch";
// How long one attempt to reach the server, or to have it take the subscription, may take.
constexpr auto kReachBound = 1000ms;
// After this long without a word the server is asked something; it has this long to answer.
constexpr auto kQuietAsk = 2000ms;
constexpr auto kAnswerBound = 1000ms;
constexpr auto kFirstRetry = 100ms;
constexpr auto kLongestRetry = 1000ms;

// What the server's callbacks touch, on the watch thread.
struct Heard {
  std::atomic<std::uint64_t>* changes = nullptr;
  Clock::time_point last{};
};

void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
  auto* heard = static_cast<Heard*>(userdata);
  heard->last = Clock::now();
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  // A sink or source that came, changed or went, or the server's defaults.
  if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE ||
      facility == PA_SUBSCRIPTION_EVENT_SERVER)
    heard->changes->fetch_add(1, std::memory_order_acq_rel);
}

void on_server_info(pa_context*, const pa_server_info*, void* userdata) {
  static_cast<Heard*>(userdata)->last = Clock::now();
}

}  // namespace

EndpointWatch::EndpointWatch(std::string server) : server_(std::move(server)) {
  thread_ = std::thread([this] { run(); });
}

EndpointWatch::~EndpointWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
    if (mainloop_) ::pa_mainloop_wakeup(static_cast<pa_mainloop*>(mainloop_));
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EndpointWatch::run() {
  ::pthread_setname_np(::pthread_self(), "sondo_watch");
  auto retry = kFirstRetry;
  bool reached = false;  // the server was reached last time (a loss counts once)
  bool told_away = false;
  while (!stopping_.load(std::memory_order_acquire)) {
    // Nothing may escape a thread body: a failure of the watch is a server out of reach.
    std::unique_ptr<Connection> connection;
    try {
      auto opened = Connection::open(server_, "TESKA watch", Clock::now() + kReachBound);
      if (opened) {
        connection = std::move(*opened);
        Heard heard{&changes_, Clock::now()};
        pa_context* context = connection->context();
        ::pa_context_set_subscribe_callback(context, on_event, &heard);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SERVER);
        if (connection->wait(::pa_context_subscribe(context, mask, nullptr, nullptr), Clock::now() + kReachBound) ==
            0) {
          retry = kFirstRetry;
          reached = true;
          told_away = false;
          changed();
          kiv_shared::log::debug(kWatchTarget, "following the sound server's interfaces");
          {
            std::lock_guard lock(mutex_);
            mainloop_ = connection->mainloop();
          }
          pa_operation* asked = nullptr;
          Clock::time_point asked_at{};
          while (!stopping_.load(std::memory_order_acquire)) {
            const auto until = asked ? asked_at + kAnswerBound : heard.last + kQuietAsk;
            if (!iterate(connection->mainloop(), until) || connection->failure()) break;
            const auto now = Clock::now();
            if (asked && ::pa_operation_get_state(asked) != PA_OPERATION_RUNNING) {
              ::pa_operation_unref(asked);
              asked = nullptr;
            }
            if (asked && now >= asked_at + kAnswerBound) {
              kiv_shared::log::debug(kWatchTarget, "the sound server stopped answering");
              break;
            }
            if (!asked && now >= heard.last + kQuietAsk) {
              asked = ::pa_context_get_server_info(context, on_server_info, &heard);
              asked_at = now;
              if (!asked) break;
            }
          }
          if (asked) {
            ::pa_operation_cancel(asked);
            ::pa_operation_unref(asked);
          }
          {
            std::lock_guard lock(mutex_);
            mainloop_ = nullptr;
          }
        }
        ::pa_context_set_subscribe_callback(context, nullptr, nullptr);
      }
    } catch (const std::exception& e) {
      kiv_shared::log::warn(kWatchTarget, "the sound server's interfaces could not be followed", {{"error", e.what()}});
    } catch (...) {
      kiv_shared::log::warn(kWatchTarget, "the sound server's interfaces could not be followed");
    }
    connection.reset();
    if (stopping_.load(std::memory_order_acquire)) break;
    if (reached) {
      // Lost, or gone silent: whoever lists now finds out which.
      reached = false;
      changed();
    }
    if (!told_away) {
      told_away = true;
      kiv_shared::log::debug(kWatchTarget, "the sound server cannot be reached; trying again");
    }
    std::unique_lock lock(mutex_);
    stopped_.wait_for(lock, retry, [this] { return stopping_.load(std::memory_order_acquire); });
    retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
  }
}

}  // namespace sondo::pulse
