#include "sondo/pulse/watch.hpp"

#include <pthread.h>
#include <pulse/def.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "shared/log.hpp"
#include "sondo/pulse/connection.hpp"
#include "sondo/pulse/pulse_host.hpp"

namespace sondo::pulse {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWatchTarget = "sondo::pulse::watch";
// How long one attempt to reach the server, or to have it take the subscription, may take.
constexpr auto kReachBound = 1000ms;
// After this long without a word the server is asked something (one small answer, a few times a
// second); it has kAnswerBound to answer. Together they tell a server that stopped answering
// within a second and a quarter.
constexpr auto kQuietAsk = 250ms;
constexpr auto kAnswerBound = kSilentAfter;
constexpr auto kFirstRetry = 100ms;
constexpr auto kLongestRetry = 1000ms;
// While the server is silent the loop waits for its answer, waking this often at least (a stop
// wakes it anyway).
constexpr auto kSilentLook = 1000ms;

// What the server's callbacks touch, on the watch thread.
struct Heard {
  bool news = false;  // a sink or source came, changed or went, or the defaults changed
  Clock::time_point last{};
  // The last question ended without the server's answer: the client library gave up waiting (after
  // half a minute), which says nothing of a server that may still stand still.
  bool gave_up = false;
};

void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
  auto* heard = static_cast<Heard*>(userdata);
  heard->last = Clock::now();
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE ||
      facility == PA_SUBSCRIPTION_EVENT_SERVER)
    heard->news = true;
}

void on_answer(pa_context* context, const pa_server_info* info, void* userdata) {
  auto* heard = static_cast<Heard*>(userdata);
  heard->gave_up = !info && ::pa_context_errno(context) == PA_ERR_TIMEOUT;
  if (!heard->gave_up) heard->last = Clock::now();
}

// One listing under way: the defaults, the sinks and the sources, asked together on the connection
// (the server answers them in order).
struct ListingQuery {
  InfoQuery sinks;
  InfoQuery sources;
  std::string default_sink;
  std::string default_source;
  bool defaults_done = false;
  int defaults_error = 0;
  std::vector<pa_operation*> operations;

  // With the properties a description is made from.
  ListingQuery() { sinks.with_properties = sources.with_properties = true; }
  ListingQuery(const ListingQuery&) = delete;
  ListingQuery& operator=(const ListingQuery&) = delete;
  // Stops what is still under way: no callback of it runs afterwards.
  ~ListingQuery() {
    for (auto* operation : operations) {
      if (::pa_operation_get_state(operation) == PA_OPERATION_RUNNING) ::pa_operation_cancel(operation);
      ::pa_operation_unref(operation);
    }
  }

  bool done() const { return defaults_done && sinks.done && sources.done; }
  int error() const { return defaults_error ? defaults_error : sinks.error ? sinks.error : sources.error; }
};

void on_defaults(pa_context* context, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ListingQuery*>(userdata);
  if (info) {
    query->default_sink = info->default_sink_name ? info->default_sink_name : "";
    query->default_source = info->default_source_name ? info->default_source_name : "";
  } else {
    query->defaults_error = ::pa_context_errno(context) ? ::pa_context_errno(context) : PA_ERR_UNKNOWN;
  }
  query->defaults_done = true;
}

// Asks for a whole listing; none when the connection would not take the questions.
std::unique_ptr<ListingQuery> ask_listing(pa_context* context) {
  auto query = std::make_unique<ListingQuery>();
  for (auto* operation : {::pa_context_get_server_info(context, on_defaults, query.get()),
                          ::pa_context_get_sink_info_list(context, on_sink, &query->sinks),
                          ::pa_context_get_source_info_list(context, on_source, &query->sources)}) {
    if (!operation) return nullptr;
    query->operations.push_back(operation);
  }
  return query;
}

}  // namespace

EndpointWatch::EndpointWatch(std::string server, ServerSilence& silence)
    : server_(std::move(server)), silence_(silence) {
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

WatchedServer EndpointWatch::server() const {
  std::lock_guard lock(known_mutex_);
  return known_;
}

void EndpointWatch::learned(WatchedServer now) {
  {
    std::lock_guard lock(known_mutex_);
    known_ = std::move(now);
  }
  // After the store: whoever sees the count move reads what moved it.
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

void EndpointWatch::listed(std::shared_ptr<const ServerListing> listing) {
  if (server().reach != WatchedServer::Reach::Answering) {
    silence_.note(0);
    kiv_shared::log::debug(kWatchTarget, "following the sound server's interfaces");
  }
  learned({WatchedServer::Reach::Answering, std::move(listing), 0});
}

void EndpointWatch::answers(bool answering) {
  auto now = server();
  const auto reach = answering ? WatchedServer::Reach::Answering : WatchedServer::Reach::Silent;
  if (now.reach == reach) return;
  // The host's other callers give a silent server a short bound only, until it answers.
  silence_.note(answering ? 0 : PA_ERR_TIMEOUT);
  kiv_shared::log::debug(kWatchTarget,
                         answering ? "the sound server answers again" : "the sound server stopped answering");
  now.reach = reach;
  learned(std::move(now));
}

void EndpointWatch::unreachable(int code) {
  // A server that took the connection and said nothing within the bound is there but silent: its
  // interfaces are as it last told. Any other failure is a server away, with nothing listed.
  if (code == PA_ERR_TIMEOUT) return answers(false);
  if (server().reach == WatchedServer::Reach::Away) return;
  silence_.note(code);
  learned({WatchedServer::Reach::Away, nullptr, code});
}

void EndpointWatch::run() {
  ::pthread_setname_np(::pthread_self(), "sondo_watch");
  auto retry = kFirstRetry;
  bool told_away = false;
  while (!stopping_.load(std::memory_order_acquire)) {
    Followed followed;
    // Nothing may escape a thread body: a failure of the watch is a server out of reach.
    try {
      auto started = Connection::start(server_, "TESKA watch");
      if (started)
        followed = reach(**started);
      else
        followed.code = started.error();
    } catch (const std::exception& e) {
      followed.code = PA_ERR_INTERNAL;
      kiv_shared::log::warn(kWatchTarget, "the sound server's interfaces could not be followed",
                            {{"error", e.what()}});
    } catch (...) {
      followed.code = PA_ERR_INTERNAL;
      kiv_shared::log::warn(kWatchTarget, "the sound server's interfaces could not be followed");
    }
    if (stopping_.load(std::memory_order_acquire)) break;
    if (followed.reached) {
      retry = kFirstRetry;
      told_away = false;
    }
    unreachable(followed.code);
    if (!told_away) {
      told_away = true;
      kiv_shared::log::debug(kWatchTarget, "the sound server cannot be reached; trying again");
    }
    std::unique_lock lock(mutex_);
    stopped_.wait_for(lock, retry, [this] { return stopping_.load(std::memory_order_acquire); });
    retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
  }
}

EndpointWatch::Followed EndpointWatch::reach(Connection& connection) {
  {
    std::lock_guard lock(mutex_);
    mainloop_ = connection.mainloop();
  }
  const auto up = [&connection] { return connection.ready(); };
  int code = connection.run_until(Clock::now() + kReachBound, up);
  if (code == PA_ERR_TIMEOUT) {
    // The server took the connection and says nothing: it is there, but silent. This same attempt is
    // waited on: a server that runs again answers it at once, and a stopped server's queue of
    // connections is not filled with new attempts until it refuses them as if it were gone.
    answers(false);
    while (code == PA_ERR_TIMEOUT && !stopping_.load(std::memory_order_acquire))
      code = connection.run_until(Clock::now() + kSilentLook, up);
  }
  Followed followed;
  if (code == 0 && !stopping_.load(std::memory_order_acquire))
    followed = follow(connection);
  else
    followed.code = code;
  {
    std::lock_guard lock(mutex_);
    mainloop_ = nullptr;
  }
  return followed;
}

EndpointWatch::Followed EndpointWatch::follow(Connection& connection) {
  Followed out;
  Heard heard{false, Clock::now()};
  pa_context* context = connection.context();
  ::pa_context_set_subscribe_callback(context, on_event, &heard);
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
  out.code =
      connection.wait(::pa_context_subscribe(context, mask, nullptr, nullptr), Clock::now() + kReachBound);
  if (out.code != 0) {
    ::pa_context_set_subscribe_callback(context, nullptr, nullptr);
    return out;
  }
  std::unique_ptr<ListingQuery> listing;
  bool stale = true;  // listed at once
  pa_operation* asked = nullptr;
  Clock::time_point asked_at{};
  bool silent = false;
  while (!stopping_.load(std::memory_order_acquire)) {
    // One listing at a time; news that comes meanwhile is listed once it is in.
    if (stale && !listing) {
      listing = ask_listing(context);
      if (!listing) {
        out.code = connection.last_error();
        break;
      }
      stale = false;
    }
    const auto until = !asked   ? heard.last + kQuietAsk
                       : silent ? Clock::now() + kSilentLook
                                : asked_at + kAnswerBound;
    if (!iterate(connection.mainloop(), until)) {
      out.code = PA_ERR_INTERNAL;
      break;
    }
    if (const int code = connection.failure()) {
      out.code = code;
      break;
    }
    const auto now = Clock::now();
    if (std::exchange(heard.news, false)) stale = true;
    if (listing && listing->done()) {
      heard.last = now;
      if (const int code = listing->error()) {
        // Listed again at the next news; until then what was listed last stands.
        kiv_shared::log::debug(kWatchTarget, "the sound server would not list its interfaces",
                               {{"code", code}});
      } else {
        auto known = std::make_shared<ServerListing>();
        known->sinks = std::move(listing->sinks.found);
        known->sources = std::move(listing->sources.found);
        known->default_sink = std::move(listing->default_sink);
        known->default_source = std::move(listing->default_source);
        out.reached = true;
        listed(std::move(known));
      }
      listing.reset();
    }
    if (asked && ::pa_operation_get_state(asked) != PA_OPERATION_RUNNING) {
      ::pa_operation_unref(asked);
      asked = nullptr;
      if (std::exchange(heard.gave_up, false)) {
        // Given up on, not answered: the server is asked again at once, silent as it was.
        heard.last = now - kQuietAsk;
      } else if (std::exchange(silent, false)) {
        // What it held back comes now; it is listed again all the same.
        stale = true;
        answers(true);
      }
    }
    if (asked && !silent && now >= asked_at + kAnswerBound) {
      silent = true;
      answers(false);
    }
    if (!asked && now >= heard.last + kQuietAsk) {
      asked = ::pa_context_get_server_info(context, on_answer, &heard);
      asked_at = now;
      if (!asked) {
        out.code = connection.last_error();
        break;
      }
    }
  }
  if (asked) {
    ::pa_operation_cancel(asked);
    ::pa_operation_unref(asked);
  }
  listing.reset();
  ::pa_context_set_subscribe_callback(context, nullptr, nullptr);
  return out;
}

}  // namespace sondo::pulse
