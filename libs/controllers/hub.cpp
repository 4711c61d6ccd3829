#include "controllers/hub.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>

#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "controllers/jack_client.hpp"
#include "controllers/midi_worker.hpp"
#include "controllers/rtmidi_support.hpp"
#include "shared/log.hpp"

namespace kiv_controllers {
namespace {

namespace log = kiv_shared::log;
namespace ev = kiv_events;

constexpr std::string_view kTarget = "kiv_controllers::hub";
// A failing command or an overflowing queue is logged once, then at most this often.
constexpr auto kLogEvery = std::chrono::seconds(10);

void name_this_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace

// ---- MidiInput ---------------------------------------------------------------------------------

MidiInput::MidiInput(std::string port, std::shared_ptr<ControllerService> service)
    : port_(std::move(port)), service_(std::move(service)) {
  thread_ = std::jthread([this](std::stop_token stop) { deliver(std::move(stop)); });
}

MidiInput::~MidiInput() {
  thread_.request_stop();
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MidiInput::receive(std::span<const std::uint8_t> bytes) noexcept {
  // Nothing that could ever be a press is queued: a flood of system exclusive or clock costs the
  // input's thread nothing.
  if (bytes.empty() || bytes[0] >= 0xF0) return;
  const auto at = Clock::now();
  const auto head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= kQueue) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Slot& slot = slots_[head % kQueue];
  // The three bytes are all a press is read from; longer messages with a channel status are not
  // complete MIDI messages, and what follows the first three bytes is no part of the press.
  slot.size = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), slot.bytes.size()));
  for (std::size_t i = 0; i < slot.size; ++i) slot.bytes[i] = bytes[i];
  slot.at = at;
  head_.store(head + 1, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
}

void MidiInput::rtmidi_callback(double, std::vector<unsigned char>* message, void* context) noexcept {
  if (message == nullptr || context == nullptr) return;
  static_cast<MidiInput*>(context)->receive(std::span<const std::uint8_t>(message->data(), message->size()));
}

void MidiInput::deliver(std::stop_token stop) {
  name_this_thread("kiv-midi-in");
  for (;;) {
    const auto seen = wake_.load(std::memory_order_acquire);
    if (stop.stop_requested()) return;
    const auto tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) {
      wake_.wait(seen, std::memory_order_acquire);
      continue;
    }
    const Slot slot = slots_[tail % kQueue];
    tail_.store(tail + 1, std::memory_order_release);
    handle(slot);
  }
}

void MidiInput::handle(const Slot& slot) {
  // Nothing that escapes a command may end this port's input: it is logged, once and then at most
  // every ten seconds with the number of failures in between, and the next message is handled.
  try {
    service_->handle_midi_message(port_, std::span<const std::uint8_t>(slot.bytes.data(), slot.size),
                                  slot.at);
  } catch (...) {
    const auto error = exception_text(std::current_exception());
    try {
      const auto now = Clock::now();
      if (failures_++ == 0 || now - last_failure_log_ >= kLogEvery) {
        log::error(kTarget, "a MIDI message could not be handled",
                   {{"port", port_}, {"error", error}, {"failures", failures_}});
        last_failure_log_ = now;
      }
    } catch (...) {
    }
  }
  if (const auto dropped = dropped_.load(std::memory_order_relaxed); dropped != 0) {
    const auto now = Clock::now();
    if (last_drop_log_ == Clock::time_point{} || now - last_drop_log_ >= kLogEvery) {
      dropped_.fetch_sub(dropped, std::memory_order_relaxed);
      last_drop_log_ = now;
      try {
        log::warn(kTarget, "a controller sent more than could be handled; messages were dropped",
                  {{"port", port_}, {"dropped", dropped}});
      } catch (...) {
      }
    }
  }
}

// ---- The hub thread ----------------------------------------------------------------------------

struct MidiHub::Control {
  using Reach = std::expected<void, MidiError>;

  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool ended = false;
  std::chrono::milliseconds bound{2000};
  // The hub thread's last verdict, read by any thread. Only the pointer is copied under the lock,
  // so a reader never allocates there and never waits longer than the swap of a pointer; the hub
  // thread sets it between rescans, never while it waits on the MIDI worker.
  std::shared_ptr<const Reach> reach;

  // The hub thread: the verdict of the rescans so far. Once a stop is asked, nothing is set any
  // more: a stopped hub has no verdict.
  void tell(Reach verdict) {
    auto made = std::make_shared<const Reach>(std::move(verdict));
    std::lock_guard lock(mutex);
    if (!stop) reach = std::move(made);
  }
};

namespace {

// One open input port, whatever carries it. Destroying it closes the connection, after which no
// message reaches its `MidiInput` any more.
struct Connection {
  virtual ~Connection() = default;
};

// The hub's hold on one MIDI system: the listing of its input ports and the connections to them.
class InputSystem {
 public:
  virtual ~InputSystem() = default;
  // The input ports, or why the system cannot be reached in the musician's words, as
  // `PlatformMidiBackend::ports` says it (the system's own words go to the log). Making a system
  // throws with such words too.
  virtual std::expected<std::vector<MidiPortInfo>, std::string> list() = 0;
  // Opens `port` for `input`, looked up again by its identity: none (silently) when it is gone,
  // else the connection or the failure's text.
  virtual std::optional<std::expected<std::unique_ptr<Connection>, std::string>> open(
      const MidiPortInfo& port, MidiInput& input) = 0;
  // Whether the system went away under the hub (its server stopped): the hub then lets it go with
  // every connection and makes it anew.
  virtual bool gone() const { return false; }
};

// ---- ALSA (and any system RtMidi reaches): one RtMidi client per open port ------------------------

struct RtMidiConnection final : Connection {
  detail::Reported reported;
  std::unique_ptr<RtMidiIn> midi;
  ~RtMidiConnection() override { midi.reset(); }
};

class RtMidiInputs final : public InputSystem {
 public:
  explicit RtMidiInputs(MidiApi api) : api_(api) {
    try {
      lister_ = detail::make_rtmidi<RtMidiIn>(detail::kListingClient, reported_);
    } catch (...) {
      throw std::runtime_error(not_opened(exception_text(std::current_exception())));
    }
  }

  std::expected<std::vector<MidiPortInfo>, std::string> list() override {
    auto listed = detail::list_inputs(*lister_, reported_, api_);
    if (!listed) return std::unexpected(not_opened(std::move(listed.error())));
    return listed;
  }

  std::optional<std::expected<std::unique_ptr<Connection>, std::string>> open(const MidiPortInfo& port,
                                                                              MidiInput& input) override {
    using Result = std::expected<std::unique_ptr<Connection>, std::string>;
    auto open = std::make_unique<RtMidiConnection>();
    open->midi = detail::make_rtmidi<RtMidiIn>(detail::kInputClient, open->reported);
    auto& midi = *open->midi;
    const unsigned count = midi.getPortCount();
    if (auto error = open->reported.take(); error && count == 0)
      return Result(std::unexpected(std::move(*error)));
    std::optional<unsigned> index;
    for (unsigned i = 0; i < count && !index; ++i) {
      if (detail::port_text(midi.getPortName(i)) == port.id) index = i;
    }
    open->reported.take();
    if (!index) return std::nullopt;
    // Clock and active sensing never reach the program; system exclusive does, and the input drops
    // it.
    midi.ignoreTypes(false, true, true);
    midi.setCallback(&MidiInput::rtmidi_callback, &input);
    midi.openPort(*index, "input");
    if (auto error = open->reported.take(); error || !midi.isPortOpen())
      return Result(std::unexpected(error.value_or("invalid port")));
    return Result(std::move(open));
  }

 private:
  // Every rescan asks again, so the system's own words go to the log at debug level only.
  static std::string not_opened(std::string own) {
    log::debug(kTarget, "the ALSA sequencer could not be opened", {{"error", own}});
    return alsa_not_opened();
  }

  MidiApi api_;
  detail::Reported reported_;
  std::unique_ptr<RtMidiIn> lister_;
};

// ---- JACK: one client of our own for every open port ----------------------------------------------

// A JACK client wakes on every cycle of its server (every few milliseconds) for as long as it is
// active, so the hub keeps one client with one input port per controller rather than a client per
// controller. The process callback reads the ports the hub thread last published; a list the hub
// replaced is freed, and a port taken out is unregistered, only once a cycle has run without it.
// The client is made and let go through jack_client.hpp: when its server goes away, it may be let
// go before the hub drops it (another client opened meanwhile), and then nothing here touches it.
class JackInputs final : public InputSystem {
 public:
  JackInputs() {
    auto made = detail::JackClient::open(detail::kInputClient);
    if (!made) throw std::runtime_error(made.error());
    client_ = std::move(*made);
    if (jack_set_process_callback(client_->get(), &JackInputs::process, this) != 0)
      throw std::runtime_error("the JACK client could not be started");
  }
  ~JackInputs() override {
    // Closing a client ends its cycles first; only then does the list they read go.
    client_.reset();
    delete published_.load();
  }

  std::expected<std::vector<MidiPortInfo>, std::string> list() override {
    // As a new client would be told: the server is no longer there.
    if (gone()) return std::unexpected(detail::jack_refusal(JackServerFailed));
    std::vector<MidiPortInfo> out;
    for (const auto& p : detail::jack_midi_ports(client_->get(), true)) {
      std::string id = detail::port_text(p);
      std::string name = id;
      out.push_back(MidiPortInfo{std::move(id), std::move(name)});
    }
    return out;
  }

  std::optional<std::expected<std::unique_ptr<Connection>, std::string>> open(const MidiPortInfo& port,
                                                                              MidiInput& input) override {
    using Result = std::expected<std::unique_ptr<Connection>, std::string>;
    if (gone()) return Result(std::unexpected(detail::jack_refusal(JackServerFailed)));
    jack_client_t* client = client_->get();
    // The identity is the port's full name, unless it had to be made into text: then the listing
    // is searched for it.
    std::optional<std::string> source;
    if (jack_port_by_name(client, port.id.c_str())) {
      source = port.id;
    } else if (const char** ports =
                   jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput)) {
      for (const char** p = ports; *p && !source; ++p)
        if (detail::port_text(*p) == port.id) source = *p;
      jack_free(ports);
    }
    if (!source) return std::nullopt;
    // The client starts taking part in the server's cycles with its first controller, so that a
    // hub with nothing plugged in costs the server nothing.
    if (!active_) {
      if (jack_activate(client) != 0)
        return Result(std::unexpected(std::string("the JACK client could not be started")));
      active_ = true;
    }
    const std::string name = "input-" + std::to_string(++ports_made_);
    jack_port_t* ours = jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!ours) return Result(std::unexpected(std::string("JACK would not make a port for it")));
    if (const int rc = jack_connect(client, source->c_str(), jack_port_name(ours));
        rc != 0 && rc != EEXIST) {
      jack_port_unregister(client, ours);
      return Result(std::unexpected("JACK refused the connection (error " + std::to_string(rc) + ")"));
    }
    auto list = current();
    list.push_back({ours, &input});
    publish(std::move(list));
    return Result(std::make_unique<JackConnection>(*this, ours));
  }

  bool gone() const override { return client_->gone(); }

 private:
  struct Entry {
    jack_port_t* port;
    MidiInput* input;
  };
  using List = std::vector<Entry>;

  struct JackConnection final : Connection {
    JackConnection(JackInputs& system, jack_port_t* port) : system(system), port(port) {}
    ~JackConnection() override { system.close(port); }
    JackInputs& system;
    jack_port_t* port;
  };

  List current() const {
    const List* list = published_.load(std::memory_order_acquire);
    return list ? *list : List{};
  }

  // Hands the process callback a new list and frees the old one once no cycle can be reading it.
  void publish(List list) {
    const List* old = published_.exchange(new List(std::move(list)), std::memory_order_acq_rel);
    wait_for_cycle();
    delete old;
  }

  void close(jack_port_t* port) {
    auto list = current();
    std::erase_if(list, [port](const Entry& e) { return e.port == port; });
    publish(std::move(list));
    if (!gone()) jack_port_unregister(client_->get(), port);
  }

  // Waits until a whole cycle has begun and ended since the call; at most a second, and not at all
  // once the server is gone (no cycle will run again). Lists change only when a controller comes or
  // goes, so the wait looks every millisecond rather than have every cycle wake it.
  void wait_for_cycle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const std::uint32_t start = cycles_.load();
    while (static_cast<std::uint32_t>(cycles_.load() - start) < 2 && !gone() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  static int process(jack_nframes_t frames, void* self) {
    auto& inputs = *static_cast<JackInputs*>(self);
    // Odd while a cycle reads the list: a list swapped out is freed only after the count moved on
    // twice.
    inputs.cycles_.fetch_add(1);
    if (const List* list = inputs.published_.load(std::memory_order_acquire)) {
      for (const Entry& entry : *list) {
        void* buffer = jack_port_get_buffer(entry.port, frames);
        const jack_nframes_t events = jack_midi_get_event_count(buffer);
        for (jack_nframes_t i = 0; i < events; ++i) {
          jack_midi_event_t event;
          if (jack_midi_event_get(&event, buffer, i) != 0) continue;
          entry.input->receive(std::span<const std::uint8_t>(event.buffer, event.size));
        }
      }
    }
    inputs.cycles_.fetch_add(1);
    return 0;
  }

  std::unique_ptr<detail::JackClient> client_;
  std::atomic<const List*> published_{nullptr};
  // Moves on twice per cycle: at its start and at its end.
  std::atomic<std::uint32_t> cycles_{0};
  std::uint64_t ports_made_ = 0;
  bool active_ = false;
};

std::unique_ptr<InputSystem> make_input_system(MidiApi api) {
  if (api == MidiApi::Jack) return std::make_unique<JackInputs>();
  return std::make_unique<RtMidiInputs>(api);
}

// One open port: its connection goes before its input, so that no message arrives for an input
// that is gone.
struct OpenPort {
  MidiApi api;
  std::unique_ptr<MidiInput> input;
  std::unique_ptr<Connection> connection;
  ~OpenPort() { connection.reset(); }
};

using Table = std::unordered_map<std::string, std::unique_ptr<OpenPort>>;

// A listing that fails this many times in a row means the MIDI system is gone, and its ports with
// it; a single failure (a client that could not be made under load) leaves the open ports alone.
constexpr int kFailedListingsBeforeGone = 3;

class Hub {
 public:
  Hub(std::shared_ptr<ControllerService> service, ev::EventBus bus, std::vector<MidiApi> apis)
      : service_(std::move(service)), bus_(std::move(bus)), apis_(std::move(apis)) {}
  ~Hub() { close_all(); }

  // Every connection goes before the system that carries it; nothing is announced. The service
  // goes too: nothing can reach it afterwards, and the engine behind it then ends with its owner,
  // not on whichever thread lets go of the hub last.
  void close_all() {
    table_.clear();
    systems_.clear();
    service_.reset();
  }

  // The listing's own outcome, whatever the open ports became: success when a system listed its
  // ports.
  std::expected<void, MidiError> rescan() {
    auto listed = list();
    if (!listed && ++failed_listings_ < kFailedListingsBeforeGone) return std::unexpected(listed.error());
    if (listed) failed_listings_ = 0;
    const std::vector<MidiPortInfo> none;
    const auto& ports = listed ? listed->second : none;

    for (auto it = table_.begin(); it != table_.end();) {
      bool present = false;
      for (const auto& p : ports) present = present || p.id == it->first;
      if (present && it->second->api == listed->first) {
        ++it;
        continue;
      }
      it = disconnect(it);
    }
    if (!listed) return std::unexpected(listed.error());

    InputSystem& system = *systems_.at(listed->first);
    for (const auto& port : ports) {
      if (table_.contains(port.id)) continue;
      auto open = std::make_unique<OpenPort>();
      open->api = listed->first;
      std::optional<std::expected<std::unique_ptr<Connection>, std::string>> opened;
      try {
        open->input = std::make_unique<MidiInput>(port.id, service_);
        opened = system.open(port, *open->input);
      } catch (...) {
        opened = std::unexpected(exception_text(std::current_exception()));
      }
      if (!opened) continue;  // gone since the listing
      if (!*opened) {
        log::warn(kTarget, "could not connect to a controller",
                  {{"error", opened->error()}, {"name", port.name}});
        continue;
      }
      open->connection = std::move(**opened);
      log::info(kTarget, "controller connected", {{"port", port.id}, {"name", port.name}});
      bus_.publish(ev::ControllerConnected{kiv_shared::MidiPortId{port.id}, port.name});
      table_.emplace(port.id, std::move(open));
    }
    return {};
  }

 private:
  Table::iterator disconnect(Table::iterator it) {
    log::debug(kTarget, "controller disconnected", {{"port", it->first}});
    bus_.publish(ev::ControllerDisconnected{kiv_shared::MidiPortId{it->first}});
    return table_.erase(it);
  }

  // Lets a system go, with its connections first.
  void drop(MidiApi api) {
    for (auto it = table_.begin(); it != table_.end();)
      it = it->second->api == api ? disconnect(it) : std::next(it);
    systems_.erase(api);
  }

  // The ports of the first system that can be reached, with that system; when none can, the error
  // `PlatformMidiBackend::ports` answers, naming why each could not.
  std::expected<std::pair<MidiApi, std::vector<MidiPortInfo>>, MidiError> list() {
    std::vector<std::string> reasons;
    for (MidiApi api : apis_) {
      if (auto why = detail::unreachable_without_asking(api)) {
        reasons.push_back(std::move(*why));
        continue;
      }
      try {
        auto found = systems_.find(api);
        if (found != systems_.end() && found->second->gone()) {
          drop(api);
          found = systems_.end();
        }
        if (found == systems_.end()) found = systems_.emplace(api, make_input_system(api)).first;
        auto ports = found->second->list();
        if (ports) return std::pair{api, std::move(*ports)};
        reasons.push_back(std::move(ports.error()));
      } catch (...) {
        reasons.push_back(exception_text(std::current_exception()));
      }
      if (systems_.contains(api) && !has_connections(api)) systems_.erase(api);
    }
    return std::unexpected(MidiError::unreached(reasons));
  }

  bool has_connections(MidiApi api) const {
    for (const auto& [id, open] : table_)
      if (open->api == api) return true;
    return false;
  }

  std::shared_ptr<ControllerService> service_;
  ev::EventBus bus_;
  std::vector<MidiApi> apis_;
  // Declared before the table: destroyed after it.
  std::map<MidiApi, std::unique_ptr<InputSystem>> systems_;
  Table table_;
  int failed_listings_ = 0;
};

void midi_hub_thread(std::shared_ptr<MidiHub::Control> control, std::shared_ptr<ControllerService> service,
                     ev::EventBus bus, MidiHubOptions options) {
  name_this_thread("kiv-midi");
  log::info(kTarget, "MIDI hub started");
  MidiWorker& worker = options.worker ? *options.worker : MidiWorker::shared();
  const std::string unanswered = midi_did_not_answer(options.bound);
  // The hub's table and systems are touched on the worker alone, one call after the other.
  auto hub = std::make_shared<Hub>(std::move(service), std::move(bus), std::move(options.apis));
  bool failed_before = false;
  bool unanswered_before = false;
  // Rescans in a row that found no system, whether the listing failed or the worker did not
  // answer: the reach turns to a failure only at the count after which the hub lets the
  // controllers go, so that one listing lost under load never shows in the status bar.
  int failed_rescans = 0;
  std::optional<MidiHub::Control::Reach> told;
  for (;;) {
    {
      std::unique_lock lock(control->mutex);
      const auto deadline = std::chrono::steady_clock::now() + options.rescan_every;
      if (control->wake.wait_until(lock, deadline, [&] { return control->stop; })) break;
    }
    // A rescan that fails is logged once and tried again next time: the hub never ends by itself.
    using Listing = std::expected<void, MidiError>;
    auto done = worker.run<Listing>(options.bound, [hub] { return hub->rescan(); });
    Listing found;
    if (done) {
      unanswered_before = false;
      found = std::move(*done);
    } else if (done.error() == unanswered) {
      if (!unanswered_before)
        log::warn(kTarget, "the MIDI system did not answer; the hub asks again at every rescan",
                  {{"error", done.error()}});
      unanswered_before = true;
      found = std::unexpected(MidiError{MidiError::NoAnswer{options.bound}});
    } else {
      if (!failed_before) log::error(kTarget, "a MIDI rescan failed", {{"error", done.error()}});
      failed_before = true;
      found = std::unexpected(MidiError{MidiError::SystemUnreachable{std::move(done.error())}});
    }
    failed_rescans = found ? 0 : failed_rescans + 1;
    if (!found && failed_rescans < kFailedListingsBeforeGone) continue;
    if (told == found) continue;
    if (found) {
      log::info(kTarget, "a MIDI system answers");
    } else {
      log::info(kTarget, "no MIDI system answers", {{"error", found.error().text()}});
    }
    control->tell(found);
    told = std::move(found);
  }
  auto closed = worker.run<bool>(options.bound, [hub] {
    hub->close_all();
    return true;
  });
  if (!closed)
    log::warn(kTarget, "the MIDI system did not answer while the hub closed its controllers; they close when it does",
              {{"error", closed.error()}});
  // The last hold on the hub goes on the worker, after everything queued there.
  worker.post([hub = std::move(hub)]() mutable { hub.reset(); });
  log::info(kTarget, "MIDI hub stopped");
}

}  // namespace

MidiHub::MidiHub() = default;
MidiHub::MidiHub(MidiHub&&) noexcept = default;

MidiHub& MidiHub::operator=(MidiHub&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

MidiHub::~MidiHub() {
  stop();
}

bool MidiHub::running() const {
  return thread_.joinable();
}

std::optional<std::expected<void, MidiError>> MidiHub::reach() const {
  if (!control_) return std::nullopt;
  std::shared_ptr<const Control::Reach> last;
  {
    std::lock_guard lock(control_->mutex);
    last = control_->reach;
  }
  if (!last) return std::nullopt;
  return *last;
}

void MidiHub::stop() {
  if (!control_) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  bool ended = false;
  {
    std::unique_lock lock(control_->mutex);
    control_->stop = true;
    control_->reach.reset();
    control_->wake.notify_all();
    ended = control_->wake.wait_for(lock, 2 * control_->bound + std::chrono::seconds(1),
                                    [&] { return control_->ended; });
  }
  if (!thread_.joinable()) return;
  if (ended) {
    thread_.join();
  } else {
    // It holds only shared handles: it may end whenever it can, or never.
    log::warn(kTarget, "the MIDI hub did not end in time; it is left behind");
    thread_.detach();
  }
}

MidiHub start_midi_hub(std::shared_ptr<ControllerService> service, kiv_events::EventBus bus,
                       MidiHubOptions options) {
  MidiHub hub;
  hub.control_ = std::make_shared<MidiHub::Control>();
  hub.control_->bound = options.bound;
  try {
    hub.thread_ = std::thread([control = hub.control_, service = std::move(service), bus = std::move(bus),
                               options = std::move(options)]() mutable {
      try {
        midi_hub_thread(control, std::move(service), std::move(bus), std::move(options));
      } catch (...) {
        log::error(kTarget, "the MIDI hub failed", {{"error", exception_text(std::current_exception())}});
      }
      {
        std::lock_guard lock(control->mutex);
        control->ended = true;
      }
      control->wake.notify_all();
    });
  } catch (const std::system_error&) {
    log::warn(kTarget, "the MIDI hub thread could not be started; controllers will not respond");
  }
  return hub;
}

}  // namespace kiv_controllers
