// The loaded song follows the interfaces the sound server lists. When the listing changes (an
// interface plugged in or pulled, a new default, a server come back with its interfaces one by one)
// the song's routing is planned again on the listing of now, and where the outputs it plays on
// differ from that plan they are moved in place: an output whose interface and name stay keeps its
// stream and plays on without a break, an output that must move opens on its interface and joins
// the song where the others are, and an output the plan no longer has closes. An interface of the
// song's that has gone is left to the stream's own failure, which stops playback and says so.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/routing_plan.hpp"
#include "audio/worker.hpp"
#include "shared/log.hpp"

namespace kiv_audio {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kRerouteTarget = "kiv_audio::sondo_engine";
// A burst of the server's news (a sink, its monitor source, a new default) is taken as one.
constexpr auto kListingSettles = 100ms;
// After a move that could not be made (an interface that would not open yet), tried again after
// this long, the wait doubling up to the longest.
constexpr auto kFirstRetry = 500ms;
constexpr auto kLongestRetry = 5000ms;
// The new audio of the outputs that play on starts this far before where they are, so that each
// finds its own place in it (as a change of level does).
constexpr double kRerouteLeadInSeconds = 0.02;
// How long outputs that stand where their sound stopped wait for another output of theirs still
// held before they come back without it (the streams of one host that runs again find so within a
// second of each other).
constexpr auto kRejoinWait = std::chrono::milliseconds(1500);
// How far ahead outputs that stood are brought back: time for a few of their hosts' accounts since
// they ran again (asked at a fast pace then) and for the rewrite that starts them.
constexpr std::int64_t kRejoinMarginNs = 60'000'000;
// The most of the song the output whose sound stopped first skips when outputs that stood come back
// from the furthest any was heard; where they stopped further apart, they come back from halfway
// between, or as near it as that allows: a little heard twice on one rather than much lost on another.
constexpr double kRejoinSkipSeconds = 0.015;

bool has_role(const OutputPlan& plan, TrackRole role) {
  return std::find(plan.roles.begin(), plan.roles.end(), role) != plan.roles.end();
}

// The routes of one feed's channels in the song's block, counted from its own first channel.
std::vector<ChannelRoute> routes_of(const ChannelMap& map, const OutputFeed& feed) {
  std::vector<ChannelRoute> out;
  const std::size_t end = feed.offset + feed.stream->channels;
  for (ChannelRoute route : map.routes)
    if (route.destination >= feed.offset && route.destination < end) {
      route.destination = static_cast<std::uint16_t>(route.destination - feed.offset);
      out.push_back(route);
    }
  return out;
}

// A stream of `feeds` that can carry `planned` as it is. Answers its index.
std::optional<std::size_t> stream_for(const std::vector<OutputFeed>& feeds, const std::vector<bool>& taken,
                                      const PlannedOutput& planned) {
  for (std::size_t i = 0; i < feeds.size(); ++i)
    if (!taken[i] && can_carry(*feeds[i].stream, planned)) return i;
  return std::nullopt;
}

// The song frame heard at `at` on a stream that plays on: its clock carried on at its rate, also
// past what it has been given so far (which ends a buffer ahead of what is heard).
std::uint64_t heard_at(const StreamCounters& counters, std::int64_t at) {
  const HeardClock::Reading r = counters.heard.read();
  if (counters.jumping() || at <= r.at_ns || !(r.rate > 0.0)) return counters.position_at(at);
  return r.song + static_cast<std::uint64_t>(std::llround(r.rate * static_cast<double>(at - r.at_ns)));
}

// The outputs that play on (`on` among them) carry on from where they are at the moment the
// switch can be made, each on its own: none moves. The new audio starts a little earlier than where
// `on` is heard now, so that each output that plays on finds its own place in it (as a change of
// level does) however its times settle meanwhile. The outputs marked joining land where `on` is
// heard by its own clock when they join (reckoned at `heard` for `at` until it has made the switch).
struct CarryOn {
  std::shared_ptr<StreamCounters> on;
  std::int64_t at = 0;
  std::uint64_t heard = 0;
  std::uint64_t from = 0;
};
CarryOn carry_on_from(const WorkerState& worker, const std::shared_ptr<StreamCounters>& on) {
  CarryOn c;
  c.on = on;
  c.at = start_time(worker);
  c.heard = heard_at(*on, c.at);
  const std::uint64_t now = std::min(c.heard, on->position_at(worker.shared->now_ns()));
  const auto lead_in = static_cast<std::uint64_t>(kRerouteLeadInSeconds * worker.tracks->sample_rate);
  c.from = now > lead_in ? now - lead_in : 0;
  return c;
}
void carry_on(WorkerState& worker, const CarryOn& c) {
  // (Before the switch is asked for: the output that leads tells its clock for it once it has made it.)
  for (const OutputFeed& feed : worker.feeds)
    feed.stream->counters->leads.store(feed.stream->counters == c.on, std::memory_order_relaxed);
  seek_track(*worker.tracks, c.from);
  switch_outputs(worker, c.from, true, c.at, false, c.heard);
}

std::string where_text(const std::vector<OutputFeed>& feeds) {
  std::string text;
  for (const OutputFeed& feed : feeds) {
    if (!text.empty()) text += ", ";
    text += feed.stream->counters->label + " on " + feed.stream->device.name;
  }
  return text;
}

// Plans the loaded song on `devices` and moves its outputs where the plan differs. False when a
// move could not be made (an output would not open): nothing changed, and it is tried again later.
bool reroute(WorkerState& worker, const std::vector<AudioDeviceInfo>& devices, const PlatformDeadline& deadline) {
  Shared& shared = *worker.shared;
  TrackSet& tracks = *worker.tracks;
  const LoadRequest& request = *worker.loaded;
  std::vector<TrackRole> roles;
  for (const TrackReader& t : tracks.tracks) roles.push_back(t.role);
  const auto plan = resolve_outputs(request.mix, roles, devices, shared.preferred.get());
  if (!plan) return true;
  const std::vector<PlannedOutput> wanted = planned_outputs(*plan, request.mix, tracks.tracks);
  if (wanted.empty()) return true;  // (a song with no track the plan places: it stays as it is)

  // What stays as it is: every planned output on a stream of the same place, in the same order,
  // with the same routes.
  std::vector<bool> taken(worker.feeds.size(), false);
  std::vector<std::optional<std::size_t>> kept;
  for (const PlannedOutput& planned : wanted) {
    kept.push_back(stream_for(worker.feeds, taken, planned));
    if (kept.back()) taken[*kept.back()] = true;
  }
  bool same = wanted.size() == worker.feeds.size();
  for (std::size_t k = 0; same && k < wanted.size(); ++k) {
    const OutputFeed& feed = worker.feeds[k];
    same = kept[k] == k && feed.pa_fallback == wanted[k].pa_fallback &&
           routes_of(tracks.channel_map, feed) ==
               plan_role_outputs(request.mix, wanted[k].device.id, feed.stream->channels, wanted[k].sources,
                                 wanted[k].pa_fallback)
                   .routes;
  }
  if (same) {
    set_routing_problems(shared, *plan);
    return true;
  }

  // The new outputs open first: until they all have, nothing the audience hears changes.
  std::vector<std::unique_ptr<OutputStream>> opened(wanted.size());
  const std::uint64_t idle_position = idle_heard(*worker.feeds.front().stream);
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    if (kept[k]) continue;
    // Nothing was heard on it yet: until the song is, its silence is no dropout.
    auto stream = open_output_stream(worker.shared, worker.platform.host, wanted[k].device, tracks.sample_rate,
                                     wanted[k].needed, wanted[k].label, deadline, true);
    if (!stream) {
      kiv_shared::log::warn(kRerouteTarget, "an output could not be moved to the interface listed now",
                            {{"output", wanted[k].label},
                             {"device", wanted[k].device.id.value},
                             kiv_shared::log::Field::display("error", stream.error().text())});
      return false;  // the streams opened so far close with `opened`
    }
    open_idle_sound(worker.idle_file, **stream, request.mix, wanted[k].pa_fallback, idle_position);
    opened[k] = std::move(*stream);
  }

  // Where the song is heard at the switch, on the outputs as they are: a jump asked for and not
  // made yet (a seek, a new song's start) is asked again where it goes.
  const std::shared_ptr<StreamCounters> first = worker.feeds.front().stream->counters;
  const bool jump_pending = first->jumping();
  const std::int64_t jump_at = first->switch_at_ns.load(std::memory_order_relaxed);

  const std::string before = where_text(worker.feeds);
  std::vector<OutputFeed> old = std::move(worker.feeds);
  worker.feeds.clear();
  std::vector<std::string> warnings;
  ChannelMap map;
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    OutputFeed feed;
    if (kept[k]) {
      feed = std::move(old[*kept[k]]);
      feed.stream->device = wanted[k].device;
    } else {
      feed.stream = std::move(opened[k]);
      feed.joining = true;
    }
    feed.mix = request.mix;
    feed.pa_fallback = wanted[k].pa_fallback;
    feed.offset = append_routes(map, request.mix, wanted[k], *feed.stream, warnings);
    worker.feeds.push_back(std::move(feed));
  }
  kiv_shared::log::info(kRerouteTarget, "the outputs follow the interfaces listed now",
                        {{"before", before}, {"now", where_text(worker.feeds)}});
  // What the audience heard on an output that closes breaks off there: a dropout, once. Its
  // dropouts are kept in the count.
  std::vector<std::shared_ptr<StreamCounters>> closed;
  for (OutputFeed& feed : old) {
    if (!feed.stream) continue;
    feed.stream->counters->break_off_song();
    keep_closed_underruns(shared, *feed.stream->counters);
    kiv_shared::log::info(kRerouteTarget, "the output stream was closed",
                          {{"device", feed.stream->device.id.value}, {"output", feed.stream->counters->label}});
    closed.push_back(feed.stream->counters);
  }
  old.clear();
  // Nothing they were given after this is heard: their place in the song holds where they closed.
  for (const auto& counters : closed) counters->stop_at(shared.now_ns());

  set_channel_map(tracks, std::move(map));
  size_mix_buffers(worker);
  publish_outputs(worker);
  // (After the outputs: a reader of the status that finds the routing mended finds them too.)
  set_routing_problems(shared, *plan);
  for (auto& text : warnings) report_audio_fault(shared, std::move(text));

  const bool none_kept = std::none_of(kept.begin(), kept.end(), [](const auto& k) { return k.has_value(); });
  if (jump_pending) {
    const std::uint64_t to = first->target_song.load(std::memory_order_relaxed);
    seek_track(tracks, to);
    switch_outputs(worker, to, false, jump_at, false);
  } else if (none_kept) {
    // Nothing plays on: the song stands where the outputs that closed were last heard, and starts
    // from there on the new ones once the host takes audio on every one (the break between was
    // counted as they closed), rather than running on unheard meanwhile.
    const std::uint64_t to = first->position_at(shared.now_ns());
    for (OutputFeed& feed : worker.feeds) feed.joining = false;
    seek_track(tracks, to);
    switch_outputs(worker, to, false, kAtOnce, false);
    if (shared.playing.load(std::memory_order_relaxed) || worker.start_due) start_song(worker);
  } else {
    // The outputs that play on carry on from where they are; the new ones join them there. Where
    // that is, an output that plays on tells (a closed one's clock runs out with what it was given).
    std::shared_ptr<StreamCounters> playing_on = first;
    for (std::size_t k = 0; k < wanted.size(); ++k)
      if (kept[k]) {
        playing_on = worker.feeds[k].stream->counters;
        break;
      }
    const CarryOn c = carry_on_from(worker, playing_on);
    kiv_shared::log::debug(kRerouteTarget, "the outputs carry on where they are",
                           {{"heard", c.heard}, {"from", c.from}, {"in_ms", (c.at - shared.now_ns()) / 1'000'000}});
    carry_on(worker, c);
  }
  audio_engine_refill(worker);
  return true;
}

// The interface that went away, looked for while no song has been opened since: listed again, it is
// handed out once, for the song to be opened on it as on an interface plugged in while stopped.
void look_for_the_lost(WorkerState& worker) {
  const auto devices = worker.backend.list_output_devices(worker.deadline());
  // A server that cannot be listed now tells again when it can.
  if (!devices || std::none_of(devices->begin(), devices->end(),
                               [&](const AudioDeviceInfo& d) { return d.id.value == *worker.gone; }))
    return;
  kiv_shared::log::info(kRerouteTarget, "the interface that went away is listed again",
                        {{"device", *worker.gone}});
  worker.shared->lost.with(
      [&](LostInterface& lost) { lost.back = std::exchange(worker.gone, std::nullopt); });
}

}  // namespace

std::vector<PlannedOutput> planned_outputs(const RoutePlan& plan, const MixSettings& mix,
                                           const std::vector<TrackReader>& tracks) {
  std::vector<PlannedOutput> out;
  for (const OutputPlan& entry : plan.outputs) {
    if (entry.roles.empty()) continue;
    PlannedOutput planned;
    for (const TrackReader& t : tracks)
      if (has_role(entry, t.role)) {
        planned.sources.push_back({t.role, t.channels});
        planned.roles.push_back(t.role);
      }
    if (planned.sources.empty()) continue;
    planned.device = entry.device;
    planned.pa_fallback = entry.pa_fallback;
    planned.needed = needed_output_channels(mix, planned.roles, entry.device.id);
    planned.label = output_label(mix, entry, &entry == &plan.outputs.front());
    out.push_back(std::move(planned));
  }
  return out;
}

bool can_carry(const OutputStream& stream, const PlannedOutput& planned) {
  return stream.device.id == planned.device.id && stream.counters->label == planned.label &&
         stream.channels >= std::min(planned.needed, planned.device.output_channels) &&
         !stream.flags->failed.load(std::memory_order_relaxed);
}

std::size_t append_routes(ChannelMap& map, const MixSettings& mix, const PlannedOutput& planned,
                          OutputStream& stream, std::vector<std::string>& warnings) {
  const std::size_t offset = map.output_channels;
  const std::uint16_t channels = stream.channels;
  const ChannelMap own = plan_role_outputs(mix, planned.device.id, channels, planned.sources, planned.pa_fallback);
  stream.counters->plays_nothing.store(own.routes.empty(), std::memory_order_relaxed);
  for (const RouteSource& s : planned.sources) {
    const bool expected = s.role == TrackRole::Backing || role_goes_to_monitors(mix, s.role);
    const bool routed = std::any_of(own.routes.begin(), own.routes.end(),
                                    [&](const ChannelRoute& r) { return r.role == s.role; });
    if (expected && !routed) warnings.push_back(role_without_output(s.role));
  }
  for (ChannelRoute route : own.routes) {
    route.destination = static_cast<std::uint16_t>(route.destination + offset);
    map.routes.push_back(route);
  }
  map.output_channels = static_cast<std::uint16_t>(offset + channels);
  return offset;
}

void size_mix_buffers(WorkerState& worker) {
  std::size_t widest = 1;
  for (const OutputFeed& feed : worker.feeds) widest = std::max<std::size_t>(widest, feed.stream->channels);
  const std::uint16_t block_channels = worker.tracks ? worker.tracks->channels : 0;
  worker.block.assign(kBlockFrames * std::max<std::uint16_t>(block_channels, 1), 0.0f);
  worker.share.assign(kBlockFrames * widest, 0.0f);
}

void set_routing_problems(Shared& shared, const RoutePlan& plan) {
  std::vector<kiv_core::RoutingNote> texts;
  for (const RoutingProblem& problem : plan.problems) texts.push_back({problem.mix(), problem.text()});
  shared.routing.with([&](auto& list) { list.swap(texts); });
}

void rejoin_outputs(WorkerState& worker) {
  Shared& shared = *worker.shared;
  // The outputs that stand where their sound stopped and have not been asked to come back (or were
  // asked by a switch another one overtook).
  std::vector<bool> stands(worker.feeds.size(), false);
  bool any = false, held = false;
  for (std::size_t k = 0; k < worker.feeds.size(); ++k) {
    const StreamCounters& c = *worker.feeds[k].stream->counters;
    // Acquire: where it stands (its heard clock) and the return it stands for are seen.
    stands[k] = c.rejoining.load(std::memory_order_acquire) && !c.switching();
    any = any || stands[k];
    held = held || c.held.load(std::memory_order_relaxed);
  }
  if (!any || !worker.tracks) {
    worker.rejoin_due.reset();
    return;
  }
  const auto now = SteadyClock::now();
  if (held) {
    if (!worker.rejoin_due) worker.rejoin_due = now + kRejoinWait;
    if (now < *worker.rejoin_due) return;
  }
  worker.rejoin_due.reset();
  TrackSet& tracks = *worker.tracks;
  std::uint64_t furthest = 0;
  std::optional<std::uint64_t> earliest;
  std::string where;
  std::optional<std::size_t> playing_on;  // an output that plays on (its host kept what it held)
  for (std::size_t k = 0; k < worker.feeds.size(); ++k) {
    OutputFeed& feed = worker.feeds[k];
    const StreamCounters& c = *feed.stream->counters;
    if (!stands[k]) {
      // (Acquire, held first: one that is no longer held is seen standing if it stands.)
      if (!playing_on && !c.held.load(std::memory_order_acquire) && !c.rejoining.load(std::memory_order_relaxed))
        playing_on = k;
      continue;
    }
    feed.rejoins = c.rejoins_wanted.load(std::memory_order_relaxed);
    // Where it stands: its heard clock's song frame (it runs no more; its moment may lie ahead, where
    // its host heard it stop, so the clock is not read at a moment).
    const std::uint64_t stood = c.heard.read().song;
    furthest = std::max(furthest, stood);
    earliest = std::min(earliest.value_or(stood), stood);
    if (!where.empty()) where += ", ";
    where += c.label + " at " + std::to_string(stood);
  }

  if (!playing_on) {
    // None plays on: the song goes on from the furthest any output was heard (see
    // kRejoinSkipSeconds for outputs that stopped far apart), on every output at one moment, in the play state of then: a moment far enough ahead for each output to make it on
    // time (its host's fresh accounts since it ran again included), where an output that still
    // makes it late skips what it is late by, in step with the others. An output still held makes
    // the same jump when it runs again, and then joins them.
    const std::int64_t at = std::max(start_time(worker), shared.now_ns() + kRejoinMarginNs);
    const auto skip_most = static_cast<std::uint64_t>(kRejoinSkipSeconds * tracks.sample_rate);
    std::uint64_t from = furthest;
    if (earliest && furthest - *earliest > skip_most)
      from = std::max(*earliest + skip_most, *earliest + (furthest - *earliest) / 2);
    kiv_shared::log::info(kRerouteTarget, "the outputs come back together where their sound stopped",
                          {{"from", from}, {"stood", where}, {"in_ms", (at - shared.now_ns()) / 1'000'000}});
    seek_track(tracks, from);
    switch_outputs(worker, from, false, at, false);
  } else {
    // They join the outputs that play on, where those are.
    const std::shared_ptr<StreamCounters> on = worker.feeds[*playing_on].stream->counters;
    for (std::size_t k = 0; k < worker.feeds.size(); ++k)
      if (stands[k]) worker.feeds[k].joining = true;
    const CarryOn c = carry_on_from(worker, on);
    kiv_shared::log::info(kRerouteTarget, "the outputs join the ones that play on",
                          {{"heard", c.heard}, {"stood", where}, {"in_ms", (c.at - shared.now_ns()) / 1'000'000}});
    carry_on(worker, c);
  }
  audio_engine_refill(worker);
}

void audio_engine_follow_listing(WorkerState& worker) {
  if (!worker.platform.host) return;
  const auto changes = worker.platform.host->endpoint_changes();
  if (!changes) return;
  const auto now = SteadyClock::now();
  if (changes != worker.listing_seen) {
    worker.listing_seen = changes;
    worker.listing_due = now + kListingSettles;
    worker.listing_retry = std::chrono::milliseconds(0);
    return;
  }
  if (!worker.listing_due || now < *worker.listing_due) return;
  worker.listing_due.reset();
  if (worker.gone && !worker.loaded) return look_for_the_lost(worker);
  if (!worker.tracks || worker.feeds.empty() || !worker.loaded) return;

  const PlatformDeadline deadline = worker.deadline();
  auto devices = worker.backend.list_output_devices(deadline);
  // A server that cannot be listed now is the streams' own failure to tell.
  if (!devices) return;
  // An interface of the song's that has gone is the lost-interface path's: its stream's failure
  // stops playback and says so.
  for (const OutputFeed& feed : worker.feeds)
    if (std::none_of(devices->begin(), devices->end(),
                     [&](const AudioDeviceInfo& d) { return d.id == feed.stream->device.id; }))
      return;
  if (reroute(worker, *devices, deadline)) {
    worker.listing_retry = std::chrono::milliseconds(0);
    return;
  }
  worker.listing_retry = std::clamp<std::chrono::milliseconds>(worker.listing_retry * 2, kFirstRetry, kLongestRetry);
  worker.listing_due = now + worker.listing_retry;
}

}  // namespace kiv_audio
