#include "controllers/hub.hpp"

#include <pthread.h>

#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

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

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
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
    service_->handle_midi_message(port_, std::span<const std::uint8_t>(slot.bytes.data(), slot.size), slot.at);
  } catch (...) {
    const auto error = what_of(std::current_exception());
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
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

namespace {

// One open input port: the RtMidi connection feeding its `MidiInput`. The connection goes first,
// so that no callback runs once the input is gone.
struct OpenPort {
  std::unique_ptr<MidiInput> input;
  detail::Reported reported;
  std::unique_ptr<RtMidiIn> connection;

  ~OpenPort() { connection.reset(); }
};

// The listing clients, one per MIDI system, kept between rescans so that a listing does not make
// and drop a client every second.
class Listers {
 public:
  explicit Listers(std::vector<MidiApi> apis) : apis_(std::move(apis)) {}

  struct Listed {
    MidiApi api;
    std::vector<MidiPortInfo> ports;
  };

  // The ports of the first system that can be reached; none when none can.
  std::optional<Listed> list() {
    for (MidiApi api : apis_) {
      if (detail::unreachable_without_asking(api)) continue;
      auto& lister = listers_[api];
      try {
        if (!lister.input) {
          lister.input = std::make_unique<RtMidiIn>(detail::rtmidi_api(api), detail::kListingClient);
          lister.reported.watch(*lister.input);
        }
        auto ports = detail::list_inputs(*lister.input, lister.reported, api);
        if (!ports) {
          lister.input.reset();
          continue;
        }
        // A client whose server went away lists nothing from then on: an empty listing is asked
        // again next time with a new client, so that a restarted server is found again.
        if (ports->empty()) lister.input.reset();
        return Listed{api, std::move(*ports)};
      } catch (...) {
        lister.input.reset();
      }
    }
    return std::nullopt;
  }

 private:
  struct Lister {
    detail::Reported reported;
    std::unique_ptr<RtMidiIn> input;
  };
  std::vector<MidiApi> apis_;
  std::map<MidiApi, Lister> listers_;
};

// Opens the port `id` of `api` for input, looked up again by its identity: none (silently) when
// it is gone, else the open port or the failure's text.
std::optional<std::expected<std::unique_ptr<OpenPort>, std::string>> open_port(
    MidiApi api, const MidiPortInfo& port, const std::shared_ptr<ControllerService>& service) {
  using Result = std::expected<std::unique_ptr<OpenPort>, std::string>;
  try {
    auto open = std::make_unique<OpenPort>();
    open->connection = std::make_unique<RtMidiIn>(detail::rtmidi_api(api), detail::kInputClient);
    open->reported.watch(*open->connection);
    auto& connection = *open->connection;
    const unsigned count = connection.getPortCount();
    if (auto error = open->reported.take(); error && count == 0) return Result(std::unexpected(std::move(*error)));
    std::optional<unsigned> index;
    for (unsigned i = 0; i < count && !index; ++i) {
      if (detail::port_text(connection.getPortName(i)) == port.id) index = i;
    }
    open->reported.take();
    if (!index) return std::nullopt;
    open->input = std::make_unique<MidiInput>(port.id, service);
    // Clock and active sensing never reach the program; system exclusive does, and is dropped
    // by the input.
    connection.ignoreTypes(false, true, true);
    connection.setCallback(&MidiInput::rtmidi_callback, open->input.get());
    connection.openPort(*index, "input");
    if (auto error = open->reported.take(); error || !connection.isPortOpen())
      return Result(std::unexpected(error.value_or("invalid port")));
    return Result(std::move(open));
  } catch (...) {
    return Result(std::unexpected(what_of(std::current_exception())));
  }
}

// A listing that fails this many times in a row means the MIDI system is gone, and its ports with
// it; a single failure (a client that could not be made under load) leaves the open ports alone.
constexpr int kFailedListingsBeforeGone = 3;

void rescan(Listers& listers, std::unordered_map<std::string, std::unique_ptr<OpenPort>>& table,
            const std::shared_ptr<ControllerService>& service, const ev::EventBus& bus, int& failed_listings) {
  auto listed = listers.list();
  if (!listed && ++failed_listings < kFailedListingsBeforeGone) return;
  if (listed) failed_listings = 0;
  const std::vector<MidiPortInfo> none;
  const auto& ports = listed ? listed->ports : none;

  for (auto it = table.begin(); it != table.end();) {
    bool present = false;
    for (const auto& p : ports) present = present || p.id == it->first;
    if (present) {
      ++it;
      continue;
    }
    log::debug(kTarget, "controller disconnected", {{"port", it->first}});
    bus.publish(ev::ControllerDisconnected{kiv_shared::MidiPortId{it->first}});
    it = table.erase(it);
  }

  if (!listed) return;
  for (const auto& port : ports) {
    if (table.contains(port.id)) continue;
    auto opened = open_port(listed->api, port, service);
    if (!opened) continue;  // gone since the listing
    if (!*opened) {
      log::warn(kTarget, "could not connect to a controller", {{"error", opened->error()}, {"name", port.name}});
      continue;
    }
    log::info(kTarget, "controller connected", {{"port", port.id}, {"name", port.name}});
    bus.publish(ev::ControllerConnected{kiv_shared::MidiPortId{port.id}, port.name});
    table.emplace(port.id, std::move(**opened));
  }
}

void midi_hub_thread(std::shared_ptr<MidiHub::Control> control, std::shared_ptr<ControllerService> service,
                     ev::EventBus bus, MidiHubOptions options) {
  name_this_thread("kiv-midi");
  log::info(kTarget, "MIDI hub started");
  Listers listers(options.apis);
  std::unordered_map<std::string, std::unique_ptr<OpenPort>> table;
  bool failed_before = false;
  int failed_listings = 0;
  for (;;) {
    {
      std::unique_lock lock(control->mutex);
      const auto deadline = std::chrono::steady_clock::now() + options.rescan_every;
      if (control->wake.wait_until(lock, deadline, [&] { return control->stop; })) break;
    }
    // A rescan that fails is logged once and tried again next time: the hub never ends by itself.
    try {
      rescan(listers, table, service, bus, failed_listings);
    } catch (...) {
      if (!failed_before) log::error(kTarget, "a MIDI rescan failed", {{"error", what_of(std::current_exception())}});
      failed_before = true;
    }
  }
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

void MidiHub::stop() {
  if (control_) {
    {
      std::lock_guard lock(control_->mutex);
      control_->stop = true;
    }
    control_->wake.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

MidiHub start_midi_hub(std::shared_ptr<ControllerService> service, kiv_events::EventBus bus,
                       MidiHubOptions options) {
  MidiHub hub;
  hub.control_ = std::make_shared<MidiHub::Control>();
  try {
    hub.thread_ = std::thread([control = hub.control_, service = std::move(service), bus = std::move(bus),
                               options = std::move(options)]() mutable {
      try {
        midi_hub_thread(std::move(control), std::move(service), std::move(bus), std::move(options));
      } catch (...) {
        log::error(kTarget, "the MIDI hub failed", {{"error", what_of(std::current_exception())}});
      }
    });
  } catch (const std::system_error&) {
    log::warn(kTarget, "the MIDI hub thread could not be started; controllers will not respond");
  }
  return hub;
}

}  // namespace kiv_controllers
