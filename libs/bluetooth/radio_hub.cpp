/*
 * Drives Bluetooth LE peripherals for the device service through one event loop. Service requests,
 * backend events, link outcomes, write reports and probes arrive on a single inbox, and the loop's
 * thread alone works on the peripheral records, awaited replies and writers. Scans, link attempts,
 * disconnections and writes run on detached threads; link attempts and writers report back through
 * the inbox, while a scan sends its result straight to the service. A tick expires unanswered
 * signals and starts due reconnects. Shutdown begins when the service's request queue ends and a
 * closing marker follows the last request into the inbox.
 */
#include "bluetooth/radio_hub.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bluetooth/ble_backend.hpp"
#include "bluetooth/bluez/platform.hpp"
#include "shared/log.hpp"
#include "shared/overloaded.hpp"

namespace kiv_bluetooth {

namespace {

namespace log = kiv_shared::log;
using kiv_shared::SignalId;
using kiv_shared::Uuid;
using time_point = HubClock::time_point;

constexpr std::string_view kTarget = "kiv_bluetooth::hub";
// The smallest chunk of a signal, whatever the link's MTU says.
constexpr std::size_t kSmallestChunk = 20;
// Notifications held back while the write they may answer is still under way, per peripheral: a
// device that floods notifications meanwhile loses the newest ones.
constexpr std::size_t kMostHeldNotifications = 64;

using kiv_shared::Overloaded;

class SteadyClock final : public HubClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// The one report of a link attempt.
struct LinkOutcome {
  PeripheralId peripheral;
  std::expected<Connection, BluetoothError> result;
};

// A writer's report of one signal: written in full, or the error that stopped it.
struct WriteDone {
  PeripheralId peripheral;
  SignalId signal;
  std::optional<kiv_core::ReplyMatch> expect;
  // Read just before the first chunk is written, so a measured delay covers the whole write as
  // well as the device's reaction.
  time_point sent_at;
  std::optional<BluetoothError> error;
  // The peripheral's generation when the signal was handed to the writer, not when the write
  // ended.
  std::uint64_t generation = 0;
};

// A request for the hub's records.
struct Probe {
  // Shared between the caller and the probe, so the loop can still answer after the caller has
  // given up waiting.
  std::shared_ptr<std::promise<HubView>> answer;
};

// The service's request queue ended.
struct Closed {};

using HubInput = std::variant<HubRequest, BackendEvent, LinkOutcome, WriteDone, Probe, Closed>;

// Carries all a writer needs for one signal. The chunk size and generation are fixed when the
// signal is accepted, so the writer's thread never reads the loop's records.
struct WriteJob {
  kiv_core::Signal signal;
  std::size_t chunk = kSmallestChunk;
  std::uint64_t generation = 0;
};

}  // namespace

// What the hub and every thread it starts share.
struct RadioHub::Runtime {
  std::shared_ptr<BlePlatform> platform;
  std::shared_ptr<HubClock> clock;

  // Guards the fields below it. Where the inbox queue's own lock is also needed, this one is taken
  // first.
  std::mutex mutex;
  std::condition_variable changed;
  int threads = 0;  // the hub's loop and every thread it started, while they run
  bool started = false;
  Sender<HubInput> inbox;  // empty until started, and again once the loop ended
};

namespace {

// Runs `body` on a thread of its own named `name`, counted in the runtime while it runs; false when
// no thread could be had.
template <class F>
bool spawn(const std::shared_ptr<RadioHub::Runtime>& runtime, const char* name, F body) {
  {
    // Counted before the thread exists, so `wait_ended` cannot miss one that was made but has not
    // yet run.
    std::lock_guard lock(runtime->mutex);
    ++runtime->threads;
  }
  // Lowers the count and wakes `wait_ended`. It runs on both ways out: at the end of the thread,
  // and when the thread could not be made.
  const auto finished = [runtime] {
    {
      std::lock_guard lock(runtime->mutex);
      --runtime->threads;
    }
    runtime->changed.notify_all();
  };
  try {
    // Linux limits a thread name to 15 characters; a longer one is refused and the thread keeps
    // its old name.
    std::thread([name, body = std::move(body), finished]() mutable {
      ::pthread_setname_np(::pthread_self(), name);
      // An exception that left the thread's function would terminate the whole program, so it is
      // logged here and the count still goes down.
      try {
        body();
      } catch (const std::exception& e) {
        log::error(kTarget, "a Bluetooth thread failed", {{"thread", name}, {"error", e.what()}});
      } catch (...) {
        log::error(kTarget, "a Bluetooth thread failed", {{"thread", name}});
      }
      finished();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    // No thread will lower the count that was raised above, so it is lowered here.
    finished();
    log::warn(kTarget, "a Bluetooth thread could not be started", {{"thread", name}, {"error", e.what()}});
    return false;
  }
}

// The loop's record of one peripheral, made by the first request that names it and kept until the
// loop is destroyed.
struct PeripheralLink {
  std::optional<Connection> connection;
  // When the next reconnect attempt is due; empty while an attempt runs.
  std::optional<time_point> retry_at;
  // Failed reconnects since the link last came up or dropped; it sets the wait before the next
  // one.
  std::uint32_t attempts = 0;
  // Whether the service wants the link up: set by Connect, cleared by Disconnect and by a failed
  // first attempt.
  bool wanted = false;
  // True from the start of an attempt until its outcome is handled. It holds each peripheral to
  // one attempt at a time.
  bool connecting = false;
  LinkView link = LinkView::Disconnected;
  // Raised by every Disconnect: a signal written for an older generation awaits no reply.
  std::uint64_t generation = 0;
};

// A signal that was written in full and whose reply is awaited, until a notification on its
// characteristic, the timeout or a Disconnect removes it.
struct PendingReply {
  PeripheralId peripheral;
  kiv_core::Bytes prefix;
  Uuid characteristic;
  time_point sent_at;
  SignalId signal;
};

// A peripheral's writer and the signals handed to it that it has not reported yet, oldest first.
struct Writer {
  Sender<WriteJob> jobs;
  struct InFlight {
    std::optional<Uuid> reply_on;  // the characteristic its reply is awaited on
    std::uint64_t generation = 0;
  };
  // In the same order as the job queue, so a finished write is always the front entry.
  std::deque<InFlight> in_flight;
  // Notifications that came before the report of the write they may answer; `on_write_done` plays
  // them back.
  std::deque<BackendEvent::Notification> held;
};

// The hub's state and its handlers. They need no lock because they all run on the loop's thread;
// other threads get copies or shared handles and answer through the inbox.
class Loop {
 public:
  Loop(std::shared_ptr<RadioHub::Runtime> runtime, HubEnds ends, Receiver<HubInput> inbox,
       Sender<HubInput> inbox_sender, std::shared_ptr<BleBackend> backend)
      : runtime_(std::move(runtime)),
        clock_(runtime_->clock),
        events_(std::move(ends.events)),
        leads_(std::move(ends.leads)),
        connections_(std::move(ends.connections)),
        inbox_(std::move(inbox)),
        to_hub_(std::move(inbox_sender)),
        backend_(std::move(backend)) {}

  void run() {
    // Makes the first tick due at once.
    next_tick_ = clock_->now();
    for (;;) {
      tick_if_due();
      std::optional<HubInput> input;
      // A manual clock does not advance with real time, so a timed wait would tell nothing. The
      // loop then sleeps until an input arrives and ticks around it.
      if (has_timed_work() && !clock_->manual()) {
        const auto wait = next_tick_ - clock_->now();
        // When the tick is already due, only what is queued is taken, without waiting. Finding
        // nothing is no end here: the loop goes round and ticks.
        input = wait > wait.zero() ? inbox_.recv_for(wait) : inbox_.try_recv();
        if (!input) continue;
      } else {
        // The loop holds a sender of its own, so this queue never runs out of senders. That is why
        // the end of the service comes as a `Closed` input.
        input = inbox_.recv();
        if (!input) break;
      }
      if (std::holds_alternative<Closed>(*input)) break;
      handle(std::move(*input));
    }
    end();
  }

 private:
  // ---- The loop ---------------------------------------------------------------------------------

  void tick_if_due() {
    const auto now = clock_->now();
    if (now < next_tick_) return;
    tick(now);
    // A late tick is not made up: the next one is a full tick later.
    next_tick_ = now + kTick;
  }

  // Whether the tick has anything to do: a reply awaited, or a dropped device waiting for its next
  // attempt. Otherwise the hub sleeps until something arrives.
  bool has_timed_work() const {
    if (!pending_.empty()) return true;
    return std::ranges::any_of(peripherals_, [](const auto& entry) {
      const auto& r = entry.second;
      return r.link == LinkView::Reconnecting && !r.connecting && r.retry_at.has_value();
    });
  }

  void handle(HubInput input) {
    // `run` stops at `Closed` before it gets here; its empty case is present because the visitor
    // must accept every alternative.
    std::visit(Overloaded{
                   [&](HubRequest& r) { on_request(std::move(r)); },
                   [&](BackendEvent& e) {
                     std::visit(Overloaded{
                                    [&](BackendEvent::Notification& n) { on_notification(std::move(n)); },
                                    [&](BackendEvent::Disconnected& d) { on_disconnected(d.peripheral); },
                                },
                                e.kind);
                   },
                   [&](LinkOutcome& o) { on_link_outcome(std::move(o)); },
                   [&](WriteDone& w) { on_write_done(std::move(w)); },
                   [&](Probe& p) {
                     // The tick at the top of the loop ran before this probe arrived. Ticking
                     // again lets a caller move a manual clock, ask for the view and see the
                     // effects.
                     tick_if_due();
                     p.answer->set_value(view());
                   },
                   [&](Closed&) {},
               },
               input);
  }

  // Dropping the writers drops their job senders, so each one drains its queue and then stops.
  // Closing the inbox makes later sends answer false, which also stops a pump that is still
  // forwarding.
  void end() {
    // Writers finish what they hold (failing fast once the backend is closed) and end.
    writers_.clear();
    backend_->close();
    inbox_.close();
    // With the inbox emptied, `RadioHub::view` answers none at once instead of waiting out its
    // bound.
    std::lock_guard lock(runtime_->mutex);
    runtime_->inbox = Sender<HubInput>();
  }

  void send_event(HubEvent event) { (void)events_.send(std::move(event)); }

  // ---- Requests --------------------------------------------------------------------------------

  void on_request(HubRequest request) {
    std::visit(Overloaded{
                   [&](HubRequest::Scan& s) { start_scan(s.duration); },
                   [&](HubRequest::Connect& c) { on_connect(c.peripheral); },
                   [&](HubRequest::Disconnect& d) { on_disconnect(d.peripheral); },
                   [&](HubRequest::Send& s) { on_send(std::move(s.peripheral), std::move(s.signal)); },
               },
               request.kind);
  }

  void start_scan(std::chrono::milliseconds duration) {
    // The scan's thread holds its own copy of the event sender and needs nothing from the loop's
    // records, so its result skips the inbox.
    const bool started = spawn(runtime_, "kiv-ble-scan", [backend = backend_, events = events_, duration] {
      auto hits = backend->scan_peripherals(duration);
      if (hits) {
        (void)events.send(HubEvent{HubEvent::ScanResults{std::move(*hits)}});
      } else {
        (void)events.send(HubEvent{HubEvent::ScanFailed{std::move(hits.error())}});
      }
    });
    // The service still gets an answer to its scan when no thread could be had.
    if (!started)
      send_event(HubEvent{HubEvent::ScanFailed{BluetoothError::platform("the scan could not be started")}});
  }

  // Starts an attempt unless the link is up or one is already running; in the latter case marking
  // it wanted is enough, as the outcome is then kept. A Connect while waiting to reconnect starts
  // an attempt now and shows Connecting.
  void on_connect(const PeripheralId& peripheral) {
    auto& record = peripherals_[peripheral];
    record.wanted = true;
    if (record.link != LinkView::Connected && !record.connecting) {
      set_link(peripheral, LinkView::Connecting);
      start_attempt(peripheral);
    }
  }

  // Forgets the link and everything awaited on it. A running attempt or write is not stopped: the
  // attempt's outcome finds `wanted` false, and the write's report finds an older generation.
  void on_disconnect(const PeripheralId& peripheral) {
    auto& record = peripherals_[peripheral];
    record.wanted = false;
    record.connection.reset();
    record.retry_at.reset();
    ++record.generation;
    // These signals leave without a `SignalSent` event.
    std::erase_if(pending_, [&](const PendingReply& p) { return p.peripheral == peripheral; });
    if (auto at = writers_.find(peripheral); at != writers_.end()) at->second.held.clear();
    set_link(peripheral, LinkView::Disconnected);
    // Asked of the backend even when the record holds no connection.
    disconnect_in_background(peripheral);
  }

  // Runs the backend call on its own thread so that the loop does not wait for it; its result is
  // ignored.
  void disconnect_in_background(const PeripheralId& peripheral) {
    (void)spawn(runtime_, "kiv-ble-drop",
                [backend = backend_, peripheral] { (void)backend->detached_peripheral_op(peripheral); });
  }

  // ---- Links -----------------------------------------------------------------------------------

  void start_attempt(const PeripheralId& peripheral) {
    // Marked before the thread starts, so neither a Connect nor a tick can start a second attempt
    // meanwhile.
    if (auto at = peripherals_.find(peripheral); at != peripherals_.end()) {
      at->second.connecting = true;
      at->second.retry_at.reset();
    }
    const bool started = spawn(runtime_, "kiv-ble-link", [backend = backend_, to_hub = to_hub_, peripheral] {
      auto result = backend->link_peripheral(peripheral);
      (void)to_hub.send(HubInput{LinkOutcome{peripheral, std::move(result)}});
    });
    // The hub counts on one outcome per attempt: one that never started has failed.
    if (!started)
      (void)to_hub_.send(HubInput{LinkOutcome{
          peripheral, std::unexpected(BluetoothError::platform("the link attempt could not be started"))}});
  }

  // Settles one attempt by three questions: whether it succeeded, whether the link is still
  // wanted, and whether it was a first connection or a reconnect.
  void on_link_outcome(LinkOutcome outcome) {
    const auto at = peripherals_.find(outcome.peripheral);
    if (at == peripherals_.end()) return;
    auto& record = at->second;
    record.connecting = false;
    if (outcome.result) {
      if (!record.wanted) {
        // Disconnected while the attempt ran: the link it made is not kept.
        disconnect_in_background(outcome.peripheral);
        return;
      }
      // Stored before `set_link`, which lists a peripheral in the shared table only when its
      // record has a connection.
      record.connection = std::move(*outcome.result);
      record.attempts = 0;
      set_link(outcome.peripheral, LinkView::Connected);
      return;
    }
    // A failed first connection is final: it is reported and not retried. Only a link that had
    // been up and dropped goes on to the waits below.
    if (record.link != LinkView::Reconnecting) {
      record.wanted = false;
      set_link(outcome.peripheral, LinkView::Disconnected);
      send_event(HubEvent{HubEvent::ConnectFailed{outcome.peripheral, std::move(outcome.result.error())}});
      return;
    }
    ++record.attempts;
    // The first failure waits 1 s, the second 2 s, the third and later ones 5 s, with no limit on
    // their number.
    const auto wait = record.attempts <= 2 ? std::chrono::seconds(record.attempts) : std::chrono::seconds(5);
    record.retry_at = clock_->now() + wait;
    log::debug(kTarget, "reconnect failed",
               {{"peripheral", outcome.peripheral.text},
                {"error", outcome.result.error().text()},
                {"attempts", record.attempts}});
  }

  // The backend lost the link. A wanted link that was up turns to Reconnecting; during Connecting
  // the state stays, since the running attempt will report its own outcome. Awaited replies are
  // left to be answered or to time out.
  void on_disconnected(const PeripheralId& peripheral) {
    const auto at = peripherals_.find(peripheral);
    if (at == peripherals_.end()) return;
    auto& record = at->second;
    record.connection.reset();
    if (!record.wanted) {
      set_link(peripheral, LinkView::Disconnected);
    } else if (record.link == LinkView::Connected) {
      record.attempts = 0;
      // Due immediately, so the next tick makes the first attempt without a wait.
      record.retry_at = clock_->now();
      set_link(peripheral, LinkView::Reconnecting);
    }
  }

  // The only writer of the connection table: it lists exactly the peripherals that are up with a
  // known connection. `LinkChanged` goes out only on a real change.
  void set_link(const PeripheralId& peripheral, LinkView link) {
    auto& record = peripherals_[peripheral];
    // The table changes before `LinkChanged` is sent, so a service reacting to Connected can
    // already find the connection there. It is updated even when the link state stays the same.
    connections_->with([&](auto& table) {
      if (link == LinkView::Connected && record.connection) {
        table.insert_or_assign(peripheral, *record.connection);
      } else {
        table.erase(peripheral);
      }
    });
    if (record.link == link) return;
    record.link = link;
    send_event(HubEvent{HubEvent::LinkChanged{peripheral, link}});
  }

  // Expires awaited replies first, then starts the reconnects that are due.
  void tick(time_point now) {
    while (!pending_.empty()) {
      const auto& front = pending_.front();
      const auto age = front.sent_at < now ? now - front.sent_at : time_point::duration::zero();
      // The list is ordered by write time, so the first reply still within its time means that all
      // behind it are too.
      if (age < kReplyTimeout) break;
      auto expired = std::move(pending_.front());
      pending_.pop_front();
      send_event(HubEvent{
          HubEvent::SignalSent{expired.peripheral, ReplyOutcome{ReplyOutcome::NoReply{}}, expired.signal}});
    }
    // The ids are collected first and attempted afterwards, because `start_attempt` changes the
    // very fields that this search tests.
    std::vector<PeripheralId> due;
    for (const auto& [peripheral, record] : peripherals_) {
      if (record.link == LinkView::Reconnecting && !record.connecting && record.retry_at &&
          *record.retry_at <= now)
        due.push_back(peripheral);
    }
    // The same order whatever the table's: by id.
    std::ranges::sort(due);
    for (const auto& peripheral : due) start_attempt(peripheral);
  }

  // ---- Signals ---------------------------------------------------------------------------------

  void on_send(PeripheralId peripheral, kiv_core::Signal signal) {
    const auto at = peripherals_.find(peripheral);
    if (at == peripherals_.end() || at->second.link != LinkView::Connected || !at->second.connection) {
      send_event(
          HubEvent{HubEvent::SignalFailed{peripheral, BluetoothError::not_connected(peripheral), signal.id}});
      return;
    }
    const auto& connection = *at->second.connection;
    // A characteristic that cannot be written is refused here, before a writer is started for it.
    if (auto found = writable_characteristic(connection.characteristics, signal.characteristic); !found) {
      send_event(HubEvent{HubEvent::SignalFailed{peripheral, found.error(), signal.id}});
      return;
    }
    const std::size_t mtu = connection.mtu;
    // A write request spends 3 bytes of the MTU on its header: an MTU of 247 gives chunks of 244,
    // and 23 gives 20. The test for more than 3 keeps the unsigned subtraction from wrapping round
    // to a huge chunk.
    const std::size_t chunk = std::max(kSmallestChunk, mtu > 3 ? mtu - 3 : 0);
    Writer* writer = writer_of(peripheral);
    if (!writer) {
      send_event(HubEvent{HubEvent::SignalFailed{
          peripheral, BluetoothError::platform("the write could not be started"), signal.id}});
      return;
    }
    std::optional<Uuid> reply_on;
    if (signal.expect) reply_on = signal.expect->characteristic;
    // One entry for each job, with or without an expected reply, so that each report removes
    // exactly its own.
    writer->in_flight.push_back({reply_on, at->second.generation});
    (void)writer->jobs.send(WriteJob{std::move(signal), chunk, at->second.generation});
  }

  // The peripheral's writer, started on its first signal.
  Writer* writer_of(const PeripheralId& peripheral) {
    // One writer per peripheral keeps its signals in order, while a slow device does not hold up
    // writes to the others.
    if (auto at = writers_.find(peripheral); at != writers_.end()) return &at->second;
    auto [jobs, work] = unbounded_queue<WriteJob>();
    auto queue = std::make_shared<Receiver<WriteJob>>(std::move(work));
    const bool started = spawn(runtime_, "kiv-ble-write",
                               [queue, backend = backend_, to_hub = to_hub_, clock = clock_, peripheral] {
                                 // Ends once the `Writer` entry is gone and the jobs already
                                 // queued are done.
                                 while (auto job = queue->recv())
                                   write_signal(*backend, *clock, to_hub, peripheral, std::move(*job));
                               });
    // Nothing is stored on failure, so the next signal to this peripheral tries again to start a
    // writer.
    if (!started) return nullptr;
    return &writers_.emplace(peripheral, Writer{std::move(jobs), {}, {}}).first->second;
  }

  // On the peripheral's writer: the signal's bytes in chunks, each awaited before the next.
  static void write_signal(BleBackend& backend, const HubClock& clock, const Sender<HubInput>& to_hub,
                           const PeripheralId& peripheral, WriteJob job) {
    WriteDone done{peripheral, job.signal.id, job.signal.expect, clock.now(), std::nullopt, job.generation};
    const auto& bytes = job.signal.bytes;
    // With 45 bytes and a chunk of 20 the writes are 20, 20 and 5. A signal without bytes writes
    // nothing and is reported as done.
    for (std::size_t offset = 0; offset < bytes.size(); offset += job.chunk) {
      const auto length = std::min(job.chunk, bytes.size() - offset);
      auto written = backend.write_chunk(peripheral, job.signal.characteristic,
                                         std::span(bytes).subspan(offset, length), job.signal.write);
      if (!written) {
        // The remaining chunks are not sent; the report carries the error of the chunk that
        // failed.
        done.error = std::move(written.error());
        break;
      }
    }
    (void)to_hub.send(HubInput{std::move(done)});
  }

  // Fails the signal, closes it as sent, or starts awaiting its reply. With a reply expected, a
  // signal sent in generation 0 whose Disconnect raised the record to 1 matches none of these and
  // ends without an event.
  void on_write_done(WriteDone done) {
    auto writer = writers_.find(done.peripheral);
    if (writer != writers_.end() && !writer->second.in_flight.empty()) writer->second.in_flight.pop_front();
    if (done.error) {
      send_event(HubEvent{HubEvent::SignalFailed{done.peripheral, std::move(*done.error), done.signal}});
    } else if (!done.expect) {
      send_event(HubEvent{
          HubEvent::SignalSent{done.peripheral, ReplyOutcome{ReplyOutcome::NotExpected{}}, done.signal}});
    } else if (const auto record = peripherals_.find(done.peripheral);
               record != peripherals_.end() && record->second.generation == done.generation) {
      // Oldest first: a signal whose write began earlier (on another device) may finish later.
      auto at = pending_.end();
      while (at != pending_.begin() && std::prev(at)->sent_at > done.sent_at) --at;
      // With writes begun at 10 and 30 already listed, one begun at 20 goes between them; equal
      // times keep their order of arrival. The expiry in `tick` relies on this order.
      pending_.insert(at, PendingReply{done.peripheral, std::move(done.expect->prefix),
                                       done.expect->characteristic, done.sent_at, done.signal});
    }
    // A Disconnect since the write began dropped its reply, as it drops every awaited reply.
    if (writer != writers_.end()) {
      // Taken out before the replay, because `on_notification` may hold a notification again for a
      // later signal that is still being written.
      auto held = std::move(writer->second.held);
      writer->second.held.clear();
      for (auto& n : held) on_notification(std::move(n));
    }
  }

  // Gives the notification to the oldest reply awaited on that peripheral and characteristic,
  // holds it for a write still under way, or drops it.
  void on_notification(BackendEvent::Notification n) {
    const auto at = std::ranges::find_if(pending_, [&](const PendingReply& p) {
      return p.peripheral == n.peripheral && p.characteristic == n.characteristic;
    });
    if (at == pending_.end()) {
      // A reply may come before its write is reported done: it waits for that report.
      if (auto writer = writers_.find(n.peripheral); writer != writers_.end()) {
        const auto record = peripherals_.find(n.peripheral);
        const std::uint64_t generation = record == peripherals_.end() ? 0 : record->second.generation;
        // A signal that expects no reply has an empty `reply_on`, which equals no characteristic.
        // The generation test leaves out writes begun before a Disconnect.
        const bool awaited = std::ranges::any_of(writer->second.in_flight, [&](const Writer::InFlight& f) {
          return f.reply_on == n.characteristic && f.generation == generation;
        });
        if (awaited && writer->second.held.size() < kMostHeldNotifications)
          writer->second.held.push_back(std::move(n));
      }
      return;
    }
    // Used up whether or not the bytes match: one notification settles one signal.
    auto reply = std::move(*at);
    pending_.erase(at);
    // The size is tested first because `std::equal` is given no end for the value; a value shorter
    // than the prefix would be read past its end.
    const bool matches = n.value.size() >= reply.prefix.size() &&
                         std::equal(reply.prefix.begin(), reply.prefix.end(), n.value.begin());
    if (!matches) {
      // A reply that does not match still counts as an answer, but it leaves no lead sample.
      send_event(HubEvent{HubEvent::SignalSent{
          reply.peripheral, ReplyOutcome{ReplyOutcome::Answered{std::move(n.value)}}, reply.signal}});
      return;
    }
    const auto now = clock_->now();
    // A delay is never negative, so a clock reading not later than the write counts as zero.
    const Delay delay =
        now > reply.sent_at ? std::chrono::duration_cast<Delay>(now - reply.sent_at) : Delay::zero();
    // Recorded before the event goes out, so a service that reads the median on `Confirmed`
    // already finds this sample in it.
    leads_->with([&](LeadEstimator& leads) { leads.record(reply.signal, delay); });
    send_event(HubEvent{
        HubEvent::SignalSent{reply.peripheral, ReplyOutcome{ReplyOutcome::Confirmed{delay}}, reply.signal}});
  }

  // A copy of the records made on the loop's thread, sorted by id because the table's own order is
  // unspecified.
  HubView view() const {
    HubView out;
    for (const auto& [peripheral, r] : peripherals_) {
      out.peripherals.push_back(PeripheralRecordView{peripheral, r.link, r.wanted, r.connecting,
                                                     r.connection.has_value(), r.attempts, r.retry_at});
    }
    std::ranges::sort(out.peripherals, {}, &PeripheralRecordView::peripheral);
    out.pending_replies = pending_.size();
    // Includes signals still queued behind the one being written.
    for (const auto& [peripheral, w] : writers_) out.signals_being_written += w.in_flight.size();
    return out;
  }

  const std::shared_ptr<RadioHub::Runtime> runtime_;
  const std::shared_ptr<HubClock> clock_;
  Sender<HubEvent> events_;
  std::shared_ptr<SharedLeads> leads_;
  std::shared_ptr<ConnectionTable> connections_;
  Receiver<HubInput> inbox_;
  // Copied into the link and writer threads, and used by the loop itself to report an attempt that
  // could not start.
  Sender<HubInput> to_hub_;
  std::shared_ptr<BleBackend> backend_;

  std::unordered_map<PeripheralId, PeripheralLink> peripherals_;
  std::deque<PendingReply> pending_;  // oldest write first
  std::unordered_map<PeripheralId, Writer> writers_;
  time_point next_tick_{};
};

}  // namespace

RadioHub::RadioHub(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

// Stops no thread: the starter and the running threads hold the runtime themselves, and the hub
// ends with the service's requests.
RadioHub::~RadioHub() = default;

std::shared_ptr<RadioHub> RadioHub::create(std::shared_ptr<BlePlatform> platform, RadioHubOptions options) {
  auto runtime = std::make_shared<Runtime>();
  runtime->platform = std::move(platform);
  // Falls back to the steady clock, which never jumps back when the system time is set.
  runtime->clock = options.clock ? std::move(options.clock) : std::make_shared<SteadyClock>();
  return std::shared_ptr<RadioHub>(new RadioHub(std::move(runtime)));
}

HubStarter RadioHub::starter() {
  return [runtime = runtime_](HubEnds ends) {
    auto [to_hub, inbox] = unbounded_queue<HubInput>();
    {
      std::lock_guard lock(runtime->mutex);
      // A runtime starts only once. The ends of a second start are destroyed on return, which
      // closes their request queue.
      if (runtime->started) return;
      runtime->started = true;
      runtime->inbox = to_hub;
    }
    auto backend = std::make_shared<BleBackend>(
        runtime->platform, [to_hub](BackendEvent event) { return to_hub.send(HubInput{std::move(event)}); });
    // The service's requests join the hub's one queue, in order; their end ends the hub.
    (void)spawn(runtime, "kiv-ble-pump", [requests = std::move(ends.requests), to_hub]() mutable {
      // Stops early when the inbox is closed; otherwise it forwards each request and posts
      // `Closed` behind the last one, so requests already queued are handled before the end.
      while (auto request = requests.recv()) {
        if (!to_hub.send(HubInput{std::move(*request)})) return;
      }
      (void)to_hub.send(HubInput{Closed{}});
    });
    // `requests` has already moved to the pump; the loop takes the events, leads and connections
    // from what is left of the ends.
    auto loop =
        std::make_shared<Loop>(runtime, std::move(ends), std::move(inbox), to_hub, std::move(backend));
    // Without a loop thread the inbox's receiver is destroyed, so the pump's next send fails and
    // the pump ends.
    if (!spawn(runtime, "kiv-ble-hub", [loop] { loop->run(); }))
      log::error(kTarget, "the Bluetooth hub could not be started; devices will not respond");
  };
}

// Asks the loop for a copy of its records and waits up to `bound`. None before the start, after
// the end, or when the loop does not answer in time.
std::optional<HubView> RadioHub::view(std::chrono::milliseconds bound) {
  Sender<HubInput> inbox;
  {
    std::lock_guard lock(runtime_->mutex);
    inbox = runtime_->inbox;
  }
  // Kept here as well as in the probe, so a probe dropped by a closing inbox leaves the promise
  // unbroken and the wait simply runs out.
  auto answer = std::make_shared<std::promise<HubView>>();
  auto future = answer->get_future();
  if (!inbox.send(HubInput{Probe{answer}})) return std::nullopt;
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

bool RadioHub::wait_ended(std::chrono::milliseconds bound) {
  std::unique_lock lock(runtime_->mutex);
  // A hub not yet started also has no threads, so the count alone would answer true too early.
  return runtime_->changed.wait_for(lock, bound, [&] { return runtime_->started && runtime_->threads == 0; });
}

HubStarter bluez_hub() {
  // The hub object goes at the end of this statement; the starter keeps the runtime alive.
  return RadioHub::create(bluez_platform())->starter();
}

}  // namespace kiv_bluetooth
