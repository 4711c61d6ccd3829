#include "bluetooth/bluez/platform.hpp"

#include <poll.h>
#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shared/log.hpp"

namespace kiv_bluetooth {

namespace {

using Clock = std::chrono::steady_clock;
using kiv_shared::Uuid;
using Props = std::map<std::string, sdbus::Variant>;

constexpr std::string_view kTarget = "kiv_bluetooth::bluez";
constexpr const char* kService = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kGattServiceIface = "org.bluez.GattService1";
constexpr const char* kCharacteristicIface = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kBusName = "org.freedesktop.DBus";
// The smallest ATT MTU, the link's until the peripheral agrees on more.
constexpr std::uint16_t kDefaultMtu = 23;
// A platform text is cut to this many bytes before it is shown.
constexpr std::size_t kLongestText = 200;
// What a waiting caller allows beyond a call's own bound, so that the bus's own time-out answers
// first when it can.
constexpr auto kGrace = std::chrono::milliseconds(50);

// ---- Values read from BlueZ's properties ----------------------------------------------------------

// "AA:BB:CC:DD:EE:FF" (either case) as a 48-bit number; none for anything else.
std::optional<std::uint64_t> parse_address(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// BlueZ's names of the characteristic properties, as the bits of the properties field.
std::uint8_t property_bits(const std::vector<std::string>& flags) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 8> kBits{{
      {"broadcast", 0x01},
      {"read", 0x02},
      {"write-without-response", 0x04},
      {"write", 0x08},
      {"notify", 0x10},
      {"indicate", 0x20},
      {"authenticated-signed-writes", 0x40},
      {"extended-properties", 0x80},
  }};
  std::uint8_t bits = 0;
  for (const auto& flag : flags) {
    for (const auto& [name, bit] : kBits) {
      if (flag == name) bits |= bit;
    }
  }
  return bits;
}

// A property of the expected D-Bus type; none when it is missing or of another type (BlueZ's
// objects are read as they come, never trusted to be well formed).
template <class T>
std::optional<T> prop(const Props& props, const char* key) {
  const auto at = props.find(key);
  if (at == props.end()) return std::nullopt;
  try {
    if (!at->second.containsValueOfType<T>()) return std::nullopt;
    return at->second.get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

std::string safe_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLongestText));
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    length = std::min(length, text.size() - i);
    if (out.size() + length > kLongestText) break;
    if (length == 1 && (lead < 0x20 || lead == 0x7F)) {
      out += ' ';
    } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += ' ';  // a C1 control
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// ---- The mirror of BlueZ's objects ----------------------------------------------------------------

struct AdapterObject {
  std::optional<bool> powered;
};

struct DeviceObject {
  std::string adapter;
  std::optional<std::uint64_t> address;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> services;
  bool connected = false;
  bool services_resolved = false;
};

struct ServiceObject {
  std::string device;
  std::optional<Uuid> uuid;
};

struct CharacteristicObject {
  std::string service;
  std::optional<Uuid> uuid;
  std::uint8_t properties = 0;
  std::optional<std::uint16_t> mtu;
};

struct Mirror {
  std::map<std::string, AdapterObject> adapters;
  std::map<std::string, DeviceObject> devices;
  std::map<std::string, ServiceObject> services;
  std::map<std::string, CharacteristicObject> characteristics;
};

void update_adapter(AdapterObject& a, const Props& changed, const std::vector<std::string>& invalidated) {
  if (auto v = prop<bool>(changed, "Powered")) a.powered = *v;
  if (listed(invalidated, "Powered")) a.powered.reset();
}

void update_device(const std::string& path, DeviceObject& d, const Props& changed,
                   const std::vector<std::string>& invalidated) {
  if (auto v = prop<sdbus::ObjectPath>(changed, "Adapter")) d.adapter = *v;
  if (d.adapter.empty()) {
    // Older stacks leave the property out: the adapter is the parent object.
    if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0)
      d.adapter = path.substr(0, slash);
  }
  if (auto v = prop<std::string>(changed, "Address")) d.address = parse_address(*v);
  if (auto v = prop<std::string>(changed, "Name")) d.name = *v;
  if (auto v = prop<std::int16_t>(changed, "RSSI")) d.rssi = *v;
  if (auto v = prop<std::vector<std::string>>(changed, "UUIDs")) {
    d.services.clear();
    for (const auto& text : *v) {
      if (auto u = Uuid::parse(text)) d.services.push_back(*u);
    }
  }
  if (auto v = prop<bool>(changed, "Connected")) d.connected = *v;
  if (auto v = prop<bool>(changed, "ServicesResolved")) d.services_resolved = *v;
  if (listed(invalidated, "Name")) d.name.reset();
  if (listed(invalidated, "RSSI")) d.rssi.reset();
  if (listed(invalidated, "UUIDs")) d.services.clear();
}

void update_service(ServiceObject& s, const Props& changed) {
  if (auto v = prop<sdbus::ObjectPath>(changed, "Device")) s.device = *v;
  if (auto v = prop<std::string>(changed, "UUID")) s.uuid = Uuid::parse(*v);
}

void update_characteristic(CharacteristicObject& c, const Props& changed,
                           const std::vector<std::string>& invalidated) {
  if (auto v = prop<sdbus::ObjectPath>(changed, "Service")) c.service = *v;
  if (auto v = prop<std::string>(changed, "UUID")) c.uuid = Uuid::parse(*v);
  if (auto v = prop<std::vector<std::string>>(changed, "Flags")) c.properties = property_bits(*v);
  if (auto v = prop<std::uint16_t>(changed, "MTU")) c.mtu = *v;
  if (listed(invalidated, "MTU")) c.mtu.reset();
}

bool under(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
         path[parent.size()] == '/';
}

PlatformFailure failure(PlatformFailure::Kind kind, std::string text) {
  return PlatformFailure{kind, std::move(text)};
}
PlatformFailure other(std::string text) {
  return failure(PlatformFailure::Kind::Other, std::move(text));
}

// ---- The platform ----------------------------------------------------------------------------------

struct Disconnected {
  std::string adapter;
  std::uint64_t address = 0;
};

struct Notified {
  std::string device;
  Uuid characteristic;
  kiv_core::Bytes value;
};

class Bluez : public std::enable_shared_from_this<Bluez> {
 public:
  Bluez(RadioBounds bounds, std::string bus_address)
      : bounds_(bounds),
        bus_address_(std::move(bus_address)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Bluez() {
    close();
    if (wake_ >= 0) ::close(wake_);
  }

  // ---- Callers' side (any thread but the bus thread) ----------------------------------------

  const RadioBounds& bounds() const { return bounds_; }

  // Runs `start` on the bus thread, which calls `done` once with the outcome; waits at most
  // `bound` (and a little more) for it.
  template <class T>
  PlatformResult<T> await(std::string_view what, std::chrono::milliseconds bound,
                          std::function<void(std::function<void(PlatformResult<T>)>)> start) {
    auto slot = std::make_shared<std::optional<PlatformResult<T>>>();
    auto self = shared_from_this();
    std::function<void(PlatformResult<T>)> done = [self, slot](PlatformResult<T> result) {
      {
        std::lock_guard lock(self->state_mutex_);
        if (!slot->has_value()) slot->emplace(std::move(result));
      }
      self->changed_.notify_all();
    };
    if (!post([start = std::move(start), done]() mutable { start(std::move(done)); }))
      return std::unexpected(other("Bluetooth is shutting down"));
    std::unique_lock lock(state_mutex_);
    changed_.wait_until(lock, Clock::now() + bound + kGrace, [&] { return slot->has_value() || closed_; });
    if (slot->has_value()) return std::move(**slot);
    if (closed_) return std::unexpected(other("Bluetooth is shutting down"));
    return std::unexpected(other(took_too_long(what, bound)));
  }

  // The mirror holds BlueZ's objects: at once when it does, else after reading them.
  PlatformResult<void> ready() {
    {
      std::lock_guard lock(state_mutex_);
      if (loaded_) return {};
      if (closed_) return std::unexpected(other("Bluetooth is shutting down"));
    }
    return await<void>("asking BlueZ for its objects", bounds_.call, [this](auto done) {
      if (loaded_) {
        done({});
        return;
      }
      load_waiters_.push_back(std::move(done));
      load();
    });
  }

  template <class F>
  decltype(auto) with_mirror(F&& f) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(mirror_);
  }

  // Waits until `predicate(mirror)` answers a value, at most `bound`.
  template <class T, class F>
  PlatformResult<T> wait_mirror(std::string_view what, std::chrono::milliseconds bound, F&& predicate) {
    std::unique_lock lock(state_mutex_);
    std::optional<PlatformResult<T>> answer;
    changed_.wait_until(lock, Clock::now() + bound, [&] {
      if (closed_) return true;
      answer = predicate(mirror_);
      return answer.has_value();
    });
    if (answer) return std::move(*answer);
    if (closed_) return std::unexpected(other("Bluetooth is shutting down"));
    return std::unexpected(other(took_too_long(what, bound)));
  }

  // A method call on one of BlueZ's objects; `fill` adds the arguments (on the bus thread). The
  // errors named in `success_errors` count as success; `on_success` runs on the bus thread when
  // it succeeded.
  PlatformResult<void> call(std::string what, std::chrono::milliseconds bound, std::string path,
                            const char* iface, const char* member,
                            std::function<void(sdbus::MethodCall&)> fill = {},
                            std::vector<std::string_view> success_errors = {},
                            std::function<void()> on_success = {}) {
    return await<void>(
        what, bound,
        [this, what, bound, path = std::move(path), iface, member, fill = std::move(fill),
         success_errors = std::move(success_errors), on_success = std::move(on_success)](auto done) {
          const auto started = Clock::now();
          send(path, iface, member, fill, bound,
               [done, what, bound, started, success_errors, on_success](sdbus::MethodReply*,
                                                                        const sdbus::Error* error) mutable {
                 if (error && std::ranges::find(success_errors, error->getName()) != success_errors.end())
                   error = nullptr;
                 auto outcome = outcome_of(error, what, bound, started);
                 if (outcome && on_success) on_success();
                 done(std::move(outcome));
               });
        });
  }

  // How a reply ended, as the caller sees it: a time-out of the bus's own is the call's.
  static PlatformResult<void> outcome_of(const sdbus::Error* error, std::string_view what,
                                         std::chrono::milliseconds bound, Clock::time_point started) {
    if (!error) return {};
    const auto& name = error->getName();
    if ((name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.NoReply") &&
        Clock::now() - started + std::chrono::milliseconds(5) >= bound)
      return std::unexpected(other(took_too_long(what, bound)));
    return std::unexpected(bus_failure(name, error->getMessage()));
  }

  std::uint64_t add_disconnection_watch(std::string adapter, std::function<void(std::uint64_t)> callback) {
    std::lock_guard lock(watch_mutex_);
    const auto id = next_watch_++;
    disconnection_watches_.emplace(id, DisconnectionWatch{std::move(adapter), std::move(callback)});
    return id;
  }
  std::uint64_t add_notification_watch(std::string device,
                                       std::function<void(const Uuid&, kiv_core::Bytes)> callback) {
    std::lock_guard lock(watch_mutex_);
    const auto id = next_watch_++;
    notification_watches_.emplace(id, NotificationWatch{std::move(device), std::move(callback)});
    return id;
  }
  void remove_watch(std::uint64_t id) {
    std::lock_guard lock(watch_mutex_);
    disconnection_watches_.erase(id);
    notification_watches_.erase(id);
  }

  // Counts the scans running on an adapter, so that overlapping scans share one discovery.
  // Bus thread only.
  std::map<std::string, int> discovery;

  void close() {
    {
      std::lock_guard lock(state_mutex_);
      if (closed_) return;
      closed_ = true;
    }
    changed_.notify_all();
    {
      std::lock_guard lock(post_mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  // ---- The bus thread ---------------------------------------------------------------------------

  // Sends a method call; `on_reply` is called once, on the bus thread, with the reply or the error.
  void send(const std::string& path, const char* iface, const char* member,
            const std::function<void(sdbus::MethodCall&)>& fill, std::chrono::milliseconds bound,
            std::function<void(sdbus::MethodReply*, const sdbus::Error*)> on_reply) {
    PlatformFailure why;
    if (!connect_bus(why)) {
      const sdbus::Error error(why.kind == PlatformFailure::Kind::NotPermitted
                                   ? "org.freedesktop.DBus.Error.AccessDenied"
                                   : "org.freedesktop.DBus.Error.ServiceUnknown",
                               why.text);
      on_reply(nullptr, &error);
      return;
    }
    const auto id = next_call_++;
    outstanding_.emplace(id, on_reply);
    try {
      auto& proxy = proxies_[path];
      if (!proxy) proxy = sdbus::createProxy(*connection_, kService, path);
      auto message = proxy->createMethodCall(iface, member);
      if (fill) fill(message);
      proxy->callMethod(
          message,
          [this, id](sdbus::MethodReply& reply, const sdbus::Error* error) {
            const auto at = outstanding_.find(id);
            if (at == outstanding_.end()) return;
            auto handler = std::move(at->second);
            outstanding_.erase(at);
            handler(error ? nullptr : &reply, error);
          },
          std::chrono::duration_cast<std::chrono::microseconds>(bound));
    } catch (const sdbus::Error& e) {
      const auto at = outstanding_.find(id);
      if (at != outstanding_.end()) {
        auto handler = std::move(at->second);
        outstanding_.erase(at);
        handler(nullptr, &e);
      }
    }
  }

  void mark_connected(const std::string& device) {
    {
      std::lock_guard lock(state_mutex_);
      if (auto at = mirror_.devices.find(device); at != mirror_.devices.end()) at->second.connected = true;
    }
    changed_.notify_all();
  }

 private:
  struct DisconnectionWatch {
    std::string adapter;
    std::function<void(std::uint64_t)> callback;
  };
  struct NotificationWatch {
    std::string device;
    std::function<void(const Uuid&, kiv_core::Bytes)> callback;
  };

  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(post_mutex_);
      if (stopping_) return false;
      tasks_.push_back(std::move(task));
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          tasks_.pop_back();
          return false;
        }
      }
    }
    wake();
    return true;
  }

  void wake() const {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "kiv-ble-bus");
    for (;;) {
      std::deque<std::function<void()>> tasks;
      bool stop = false;
      {
        std::lock_guard lock(post_mutex_);
        tasks.swap(tasks_);
        stop = stopping_;
      }
      if (stop) break;
      for (auto& task : tasks) {
        try {
          task();
        } catch (const std::exception& e) {
          kiv_shared::log::warn(kTarget, "a Bluetooth task failed", {{"error", e.what()}});
        }
      }
      int timeout = -1;
      std::array<pollfd, 2> fds{};
      fds[0] = {wake_, POLLIN, 0};
      nfds_t count = 1;
      if (connection_) {
        try {
          while (connection_ && connection_->processPendingRequest()) {
          }
          if (connection_) {
            const auto poll_data = connection_->getEventLoopPollData();
            fds[1] = {poll_data.fd, poll_data.events, 0};
            count = 2;
            timeout = poll_data.getPollTimeout();
          }
        } catch (const std::exception& e) {
          drop_bus("the connection to the system bus was lost");
          continue;
        }
      }
      {
        std::lock_guard lock(post_mutex_);
        if (!tasks_.empty() || stopping_) continue;
      }
      ::poll(fds.data(), count, timeout);
      if (fds[0].revents & POLLIN) {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto read = ::read(wake_, &value, sizeof value);
      }
    }
    drop_bus("Bluetooth is shutting down");
  }

  // Connects to the system bus and listens to BlueZ, unless that is done. Bus thread.
  bool connect_bus(PlatformFailure& why) {
    if (connection_) return true;
    try {
      connection_ = bus_address_.empty() ? sdbus::createSystemBusConnection()
                                         : sdbus::createSessionBusConnectionWithAddress(bus_address_);
      const std::string from = std::string("type='signal',sender='") + kService + "',";
      connection_->addMatch(
          from + "interface='" + kObjectManagerIface + "',member='InterfacesAdded'",
          [this](sdbus::Message& m) { guarded([&] { on_added(m); }); }, sdbus::floating_slot);
      connection_->addMatch(
          from + "interface='" + kObjectManagerIface + "',member='InterfacesRemoved'",
          [this](sdbus::Message& m) { guarded([&] { on_removed(m); }); }, sdbus::floating_slot);
      connection_->addMatch(
          from +
              "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path_namespace='/org/"
              "bluez'",
          [this](sdbus::Message& m) { guarded([&] { on_properties(m); }); }, sdbus::floating_slot);
      connection_->addMatch(
          std::string("type='signal',sender='") + kBusName + "',interface='" + kBusName +
              "',member='NameOwnerChanged',arg0='" + kService + "'",
          [this](sdbus::Message& m) { guarded([&] { on_owner(m); }); }, sdbus::floating_slot);
      return true;
    } catch (const sdbus::Error& e) {
      proxies_.clear();
      connection_.reset();
      // Without a system bus there is no Bluetooth to be had; a bus that refuses us is a matter
      // of permission.
      const bool refused = e.getName() == "org.freedesktop.DBus.Error.AccessDenied" ||
                           e.getName() == "System.Error.EPERM" || e.getName() == "System.Error.EACCES";
      why = failure(refused ? PlatformFailure::Kind::NotPermitted : PlatformFailure::Kind::NoAdapter,
                    safe_text(e.getMessage()));
      return false;
    }
  }

  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception&) {
      // A message of an unexpected form is dropped.
    }
  }

  // Reads BlueZ's objects into the mirror. Bus thread.
  void load() {
    if (loading_) return;
    loading_ = true;
    send("/", kObjectManagerIface, "GetManagedObjects", {}, bounds_.call,
         [this](sdbus::MethodReply* reply, const sdbus::Error* error) {
           loading_ = false;
           if (!reply) {
             finish_load(std::unexpected(bus_failure(error->getName(), error->getMessage())));
             return;
           }
           std::map<sdbus::ObjectPath, std::map<std::string, Props>> objects;
           try {
             *reply >> objects;
           } catch (const std::exception&) {
             finish_load(std::unexpected(other("BlueZ answered its object list in an unknown form")));
             return;
           }
           {
             std::lock_guard lock(state_mutex_);
             owner_ = reply->getSender();
             mirror_ = Mirror{};
             for (const auto& [path, interfaces] : objects) apply_interfaces(path, interfaces);
             loaded_ = true;
           }
           changed_.notify_all();
           finish_load({});
         });
  }

  void finish_load(PlatformResult<void> outcome) {
    auto waiters = std::move(load_waiters_);
    load_waiters_.clear();
    for (auto& done : waiters) done(outcome);
  }

  // State lock held.
  void apply_interfaces(const std::string& path, const std::map<std::string, Props>& interfaces) {
    for (const auto& [iface, props] : interfaces) {
      if (iface == kAdapterIface) {
        update_adapter(mirror_.adapters[path], props, {});
      } else if (iface == kDeviceIface) {
        update_device(path, mirror_.devices[path], props, {});
      } else if (iface == kGattServiceIface) {
        update_service(mirror_.services[path], props);
      } else if (iface == kCharacteristicIface) {
        update_characteristic(mirror_.characteristics[path], props, {});
      }
    }
  }

  // Only BlueZ itself is believed: the bus delivers a signal sent straight to us from anyone.
  bool from_bluez(const sdbus::Message& m) {
    std::lock_guard lock(state_mutex_);
    return loaded_ && !owner_.empty() && m.getSender() == owner_;
  }

  void on_added(sdbus::Message& m) {
    if (!from_bluez(m)) return;
    sdbus::ObjectPath path;
    std::map<std::string, Props> interfaces;
    m >> path >> interfaces;
    {
      std::lock_guard lock(state_mutex_);
      apply_interfaces(path, interfaces);
    }
    changed_.notify_all();
  }

  // State lock held: removes the object's interfaces (and, with an adapter or a device, what lies
  // beneath it), noting the links that went down with it.
  void remove_object(const std::string& path, const std::vector<std::string>& interfaces,
                     std::vector<Disconnected>& gone) {
    const auto drop_device = [&](const std::string& device) {
      const auto at = mirror_.devices.find(device);
      if (at == mirror_.devices.end()) return;
      if (at->second.connected && at->second.address)
        gone.push_back({at->second.adapter, *at->second.address});
      mirror_.devices.erase(at);
    };
    if (listed(interfaces, kAdapterIface)) {
      mirror_.adapters.erase(path);
      std::vector<std::string> devices;
      for (const auto& [p, d] : mirror_.devices) {
        if (under(p, path)) devices.push_back(p);
      }
      for (const auto& d : devices) drop_device(d);
      std::erase_if(mirror_.services, [&](const auto& entry) { return under(entry.first, path); });
      std::erase_if(mirror_.characteristics, [&](const auto& entry) { return under(entry.first, path); });
    }
    if (listed(interfaces, kDeviceIface)) {
      drop_device(path);
      std::erase_if(mirror_.services, [&](const auto& entry) { return under(entry.first, path); });
      std::erase_if(mirror_.characteristics, [&](const auto& entry) { return under(entry.first, path); });
    }
    if (listed(interfaces, kGattServiceIface)) mirror_.services.erase(path);
    if (listed(interfaces, kCharacteristicIface)) mirror_.characteristics.erase(path);
  }

  void on_removed(sdbus::Message& m) {
    if (!from_bluez(m)) return;
    sdbus::ObjectPath path;
    std::vector<std::string> interfaces;
    m >> path >> interfaces;
    std::vector<Disconnected> gone;
    {
      std::lock_guard lock(state_mutex_);
      remove_object(path, interfaces, gone);
    }
    changed_.notify_all();
    deliver(gone, {});
  }

  void on_properties(sdbus::Message& m) {
    if (!from_bluez(m)) return;
    const std::string path = m.getPath();
    std::string iface;
    Props changed;
    std::vector<std::string> invalidated;
    m >> iface >> changed >> invalidated;
    std::vector<Disconnected> gone;
    std::vector<Notified> notified;
    {
      std::lock_guard lock(state_mutex_);
      if (iface == kAdapterIface) {
        if (auto at = mirror_.adapters.find(path); at != mirror_.adapters.end())
          update_adapter(at->second, changed, invalidated);
      } else if (iface == kDeviceIface) {
        if (auto at = mirror_.devices.find(path); at != mirror_.devices.end()) {
          update_device(path, at->second, changed, invalidated);
          if (auto connected = prop<bool>(changed, "Connected");
              connected && !*connected && at->second.address)
            gone.push_back({at->second.adapter, *at->second.address});
        }
      } else if (iface == kGattServiceIface) {
        if (auto at = mirror_.services.find(path); at != mirror_.services.end())
          update_service(at->second, changed);
      } else if (iface == kCharacteristicIface) {
        if (auto at = mirror_.characteristics.find(path); at != mirror_.characteristics.end()) {
          update_characteristic(at->second, changed, invalidated);
          if (auto value = prop<std::vector<std::uint8_t>>(changed, "Value"); value && at->second.uuid) {
            if (auto service = mirror_.services.find(at->second.service); service != mirror_.services.end()) {
              if (value->size() > kLongestAttributeValue) value->resize(kLongestAttributeValue);
              notified.push_back({service->second.device, *at->second.uuid, std::move(*value)});
            }
          }
        }
      }
    }
    changed_.notify_all();
    deliver(gone, std::move(notified));
  }

  void on_owner(sdbus::Message& m) {
    if (m.getSender() != kBusName) return;
    std::string name;
    std::string from;
    std::string to;
    m >> name >> from >> to;
    if (name != kService) return;
    std::vector<Disconnected> gone;
    bool reload = false;
    {
      std::lock_guard lock(state_mutex_);
      if (to == owner_ && loaded_) return;
      // BlueZ left (or another process took its name): every link it held is gone with it.
      for (const auto& [path, d] : mirror_.devices) {
        if (d.connected && d.address) gone.push_back({d.adapter, *d.address});
      }
      mirror_ = Mirror{};
      loaded_ = false;
      owner_.clear();
      reload = !to.empty();
    }
    discovery.clear();
    changed_.notify_all();
    deliver(gone, {});
    // Read the new owner's objects at once, so that reconnections find them.
    if (reload) load();
  }

  void deliver(const std::vector<Disconnected>& gone, std::vector<Notified> notified) {
    if (gone.empty() && notified.empty()) return;
    std::lock_guard lock(watch_mutex_);
    for (const auto& g : gone) {
      for (const auto& [id, watch] : disconnection_watches_) {
        if (watch.adapter == g.adapter) watch.callback(g.address);
      }
    }
    for (auto& n : notified) {
      for (const auto& [id, watch] : notification_watches_) {
        if (watch.device == n.device) watch.callback(n.characteristic, n.value);
      }
    }
  }

  // The bus connection is gone (or the platform closes): every call in flight fails, BlueZ's links
  // count as down, and the next call connects again. Bus thread.
  void drop_bus(const std::string& why) {
    auto calls = std::move(outstanding_);
    outstanding_.clear();
    const sdbus::Error error("org.freedesktop.DBus.Error.Disconnected", why);
    for (auto& [id, handler] : calls) handler(nullptr, &error);
    loading_ = false;
    finish_load(std::unexpected(other(why)));
    std::vector<Disconnected> gone;
    {
      std::lock_guard lock(state_mutex_);
      for (const auto& [path, d] : mirror_.devices) {
        if (d.connected && d.address) gone.push_back({d.adapter, *d.address});
      }
      mirror_ = Mirror{};
      loaded_ = false;
      owner_.clear();
    }
    discovery.clear();
    changed_.notify_all();
    deliver(gone, {});
    proxies_.clear();
    connection_.reset();
  }

  const RadioBounds bounds_;
  const std::string bus_address_;
  const int wake_;

  // The state lock: the mirror, BlueZ's owner and every caller's wait.
  std::mutex state_mutex_;
  std::condition_variable changed_;
  Mirror mirror_;
  std::string owner_;
  bool loaded_ = false;
  bool closed_ = false;

  std::mutex watch_mutex_;  // held while a watch's callback runs
  std::map<std::uint64_t, DisconnectionWatch> disconnection_watches_;
  std::map<std::uint64_t, NotificationWatch> notification_watches_;
  std::uint64_t next_watch_ = 1;

  std::mutex post_mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;

  // Bus thread only.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::map<std::uint64_t, std::function<void(sdbus::MethodReply*, const sdbus::Error*)>> outstanding_;
  std::uint64_t next_call_ = 1;
  std::vector<std::function<void(PlatformResult<void>)>> load_waiters_;
  bool loading_ = false;
};

class BluezWatch final : public Watch {
 public:
  BluezWatch(std::shared_ptr<Bluez> bluez, std::uint64_t id) : bluez_(std::move(bluez)), id_(id) {}
  ~BluezWatch() override { bluez_->remove_watch(id_); }

 private:
  std::shared_ptr<Bluez> bluez_;
  std::uint64_t id_;
};

class BluezPlatform final : public BlePlatform {
 public:
  BluezPlatform(RadioBounds bounds, std::string bus_address)
      : bluez_(std::make_shared<Bluez>(bounds, std::move(bus_address))) {}
  ~BluezPlatform() override { bluez_->close(); }

  PlatformResult<std::vector<AdapterHandle>> adapters() override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    return bluez_->with_mirror([](const Mirror& m) {
      std::vector<AdapterHandle> out;
      for (const auto& [path, a] : m.adapters) out.push_back({path});
      // hci2 before hci10.
      std::ranges::sort(out, [](const AdapterHandle& x, const AdapterHandle& y) {
        return std::pair(x.path.size(), x.path) < std::pair(y.path.size(), y.path);
      });
      return out;
    });
  }

  bool adapter_present(const AdapterHandle& adapter) override {
    return bluez_->with_mirror([&](const Mirror& m) { return m.adapters.contains(adapter.path); });
  }

  PlatformResult<AdapterState> adapter_state(const AdapterHandle& adapter) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    return bluez_->with_mirror([&](const Mirror& m) -> PlatformResult<AdapterState> {
      const auto at = m.adapters.find(adapter.path);
      if (at == m.adapters.end())
        return std::unexpected(failure(PlatformFailure::Kind::NoAdapter, "the adapter is gone"));
      if (!at->second.powered) return AdapterState::Unknown;
      return *at->second.powered ? AdapterState::PoweredOn : AdapterState::PoweredOff;
    });
  }

  PlatformResult<std::unique_ptr<Watch>> watch_disconnections(
      const AdapterHandle& adapter, std::function<void(std::uint64_t)> on_disconnected) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    const auto id = bluez_->add_disconnection_watch(adapter.path, std::move(on_disconnected));
    return std::make_unique<BluezWatch>(bluez_, id);
  }

  PlatformResult<void> start_scan(const AdapterHandle& adapter) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    auto bluez = bluez_;
    const auto bound = bluez_->bounds().call;
    return bluez_->await<void>("starting the scan", bound, [bluez, bound, path = adapter.path](auto done) {
      if (++bluez->discovery[path] > 1) return done({});
      const auto sent = Clock::now();
      const auto failed = [bluez, path, done, bound, sent](const sdbus::Error& error) {
        --bluez->discovery[path];
        done(Bluez::outcome_of(&error, "starting the scan", bound, sent));
      };
      // Low energy only, and no filter by service: every advertising peripheral is heard.
      bluez->send(
          path, kAdapterIface, "SetDiscoveryFilter",
          [](sdbus::MethodCall& m) {
            m << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant("le")}};
          },
          bound,
          [bluez, path, bound, done, failed](sdbus::MethodReply*, const sdbus::Error* error) {
            if (error) return failed(*error);
            bluez->send(path, kAdapterIface, "StartDiscovery", {}, bound,
                        [done, failed](sdbus::MethodReply*, const sdbus::Error* started) {
                          // Discovering already (another program asked for it) is what a scan wants.
                          if (started && started->getName() != "org.bluez.Error.InProgress")
                            return failed(*started);
                          done({});
                        });
          });
    });
  }

  PlatformResult<void> stop_scan(const AdapterHandle& adapter) override {
    auto bluez = bluez_;
    const auto bound = bluez_->bounds().call;
    return bluez_->await<void>("stopping the scan", bound, [bluez, bound, path = adapter.path](auto done) {
      auto& running = bluez->discovery[path];
      // Another scan still runs, or BlueZ started afresh meanwhile and discovers nothing for us.
      if (running <= 0 || --running > 0) return done({});
      const auto sent = Clock::now();
      bluez->send(path, kAdapterIface, "StopDiscovery", {}, bound,
                  [done, bound, sent](sdbus::MethodReply*, const sdbus::Error* error) {
                    done(Bluez::outcome_of(error, "stopping the scan", bound, sent));
                  });
    });
  }

  PlatformResult<std::vector<PeripheralHandle>> peripherals(const AdapterHandle& adapter) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    return bluez_->with_mirror([&](const Mirror& m) {
      std::vector<PeripheralHandle> out;
      for (const auto& [path, d] : m.devices) {
        if (d.adapter == adapter.path && d.address) out.push_back({path, *d.address});
      }
      return out;
    });
  }

  PlatformResult<std::optional<PeripheralProperties>> properties(
      const PeripheralHandle& peripheral) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    return bluez_->with_mirror([&](const Mirror& m) -> std::optional<PeripheralProperties> {
      const auto at = m.devices.find(peripheral.path);
      if (at == m.devices.end()) return std::nullopt;
      return PeripheralProperties{at->second.services, at->second.name, at->second.rssi};
    });
  }

  PlatformResult<bool> is_connected(const PeripheralHandle& peripheral) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    return bluez_->with_mirror([&](const Mirror& m) {
      const auto at = m.devices.find(peripheral.path);
      return at != m.devices.end() && at->second.connected;
    });
  }

  PlatformResult<void> connect(const PeripheralHandle& peripheral) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    const auto bound = bluez_->bounds().connect;
    const auto started = Clock::now();
    auto bluez = bluez_;
    auto outcome =
        bluez_->await<void>("connecting", bound, [bluez, bound, path = peripheral.path](auto done) {
          const auto sent = Clock::now();
          bluez->send(path, kDeviceIface, "Connect", {}, bound,
                      [bluez, bound, path, sent, done](sdbus::MethodReply*, const sdbus::Error* error) {
                        if (error && error->getName() == "org.bluez.Error.AlreadyConnected") {
                          // BlueZ holds the link already, whatever its properties said last.
                          bluez->mark_connected(path);
                          return done({});
                        }
                        done(Bluez::outcome_of(error, "connecting", bound, sent));
                      });
        });
    if (!outcome && Clock::now() - started >= bound) {
      // Given up: the attempt is cancelled, so that the peripheral does not come up unwanted later.
      (void)bluez_->call("cancelling the connection", bluez_->bounds().call, peripheral.path, kDeviceIface,
                         "Disconnect");
    }
    return outcome;
  }

  PlatformResult<void> disconnect(const PeripheralHandle& peripheral) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    return bluez_->call("disconnecting", bluez_->bounds().call, peripheral.path, kDeviceIface, "Disconnect",
                        {}, {"org.bluez.Error.NotConnected", "org.freedesktop.DBus.Error.UnknownObject"});
  }

  PlatformResult<void> discover_services(const PeripheralHandle& peripheral) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    return bluez_->wait_mirror<void>(
        "finding the device's services", bluez_->bounds().services,
        [&](const Mirror& m) -> std::optional<PlatformResult<void>> {
          const auto at = m.devices.find(peripheral.path);
          if (at == m.devices.end())
            return PlatformResult<void>(std::unexpected(other("the device is gone")));
          if (at->second.services_resolved) return PlatformResult<void>{};
          return std::nullopt;
        });
  }

  PlatformResult<std::vector<CharacteristicHandle>> characteristics(
      const PeripheralHandle& peripheral) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    return bluez_->with_mirror([&](const Mirror& m) {
      std::vector<CharacteristicHandle> out;
      for (const auto& [path, c] : m.characteristics) {
        const auto service = m.services.find(c.service);
        if (!c.uuid || service == m.services.end() || service->second.device != peripheral.path ||
            !service->second.uuid)
          continue;
        out.push_back({path, *c.uuid, *service->second.uuid, c.properties});
      }
      return out;
    });
  }

  PlatformResult<std::uint16_t> mtu(const PeripheralHandle& peripheral) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    return bluez_->with_mirror([&](const Mirror& m) {
      std::optional<std::uint16_t> mtu;
      for (const auto& [path, c] : m.characteristics) {
        const auto service = m.services.find(c.service);
        if (!c.mtu || service == m.services.end() || service->second.device != peripheral.path) continue;
        mtu = std::max(mtu.value_or(0), *c.mtu);
      }
      return mtu.value_or(kDefaultMtu);
    });
  }

  PlatformResult<std::unique_ptr<Watch>> watch_notifications(
      const PeripheralHandle& peripheral,
      std::function<void(const Uuid&, kiv_core::Bytes)> on_notification) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    const auto id = bluez_->add_notification_watch(peripheral.path, std::move(on_notification));
    return std::make_unique<BluezWatch>(bluez_, id);
  }

  PlatformResult<void> subscribe(const CharacteristicHandle& characteristic) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    return bluez_->call("switching notifications on", bluez_->bounds().call, characteristic.path,
                        kCharacteristicIface, "StartNotify");
  }

  PlatformResult<void> write(const CharacteristicHandle& characteristic, std::span<const std::uint8_t> bytes,
                             kiv_core::WriteView mode) override {
    if (auto r = bluez_->ready(); !r) return std::unexpected(r.error());
    std::vector<std::uint8_t> value(bytes.begin(), bytes.end());
    const char* type = mode == kiv_core::WriteView::WithResponse ? "request" : "command";
    return bluez_->call(
        "the write", bluez_->bounds().write, characteristic.path, kCharacteristicIface, "WriteValue",
        [value = std::move(value), type](sdbus::MethodCall& m) {
          m << value << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string(type))}};
        });
  }

  void close() override { bluez_->close(); }

 private:
  std::shared_ptr<Bluez> bluez_;
};

}  // namespace

PlatformFailure bus_failure(std::string_view name, std::string_view message) {
  if (name == "org.bluez.Error.NotPermitted" || name == "org.freedesktop.DBus.Error.AccessDenied")
    return failure(PlatformFailure::Kind::NotPermitted, safe_text(message));
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner")
    return failure(PlatformFailure::Kind::NoAdapter, safe_text(message));
  return other(safe_text(message.empty() ? name : message));
}

std::shared_ptr<BlePlatform> bluez_platform(RadioBounds bounds, std::string bus_address) {
  return std::make_shared<BluezPlatform>(bounds, std::move(bus_address));
}

}  // namespace kiv_bluetooth
