// The Bluetooth device and signal commands of the devices page and the signal editor, and the
// device saver that writes what they change into the library.
//
// The commands keep no state: each works on the one device service of the application state.
// Every command that changes something first passes the Show Mode gate with its own operation
// label; the reading commands (the device list, the scan state, a signal's bytes, loading a signal
// file) do not. No command writes a file: the service announces `DevicesChanged`, and the device
// saver, a bus listener, writes devices.json with the signal byte files and the Bluetooth cache.
// Sending a saved signal is no command of this module: it is the musician's `SendDeviceSignal` or
// `NextDeviceSignal`, through `engine_dispatch`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bluetooth/service.hpp"
#include "core/unsaved.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "events/bus.hpp"
#include "project/project_paths.hpp"
#include "shared/ids.hpp"
#include "shared/json.hpp"

namespace kiv_desktop {

class AppState;

// ---- Arguments ----------------------------------------------------------------------------------

// A reply as the editor sends it: both texts exactly as typed.
struct ReplyDraft {
  std::string characteristic;
  std::string prefix;  // hex text
};

// A signal as the editor sends it for saving or testing; the texts exactly as typed.
struct SignalDraft {
  std::optional<kiv_shared::SignalId> id;
  std::string name;
  std::string characteristic;  // a full UUID, or a 16-bit short form such as "fa02"
  std::string hex;
  std::optional<kiv_core::WriteView> write;
  std::optional<ReplyDraft> expect;
  std::optional<std::uint32_t> lead_ms;
};

// "withoutResponse", "withResponse", or the one-member object form holding null.
Read<kiv_core::WriteView> read_write_view(const json::Value& v);
// {"characteristic", "prefix"}, or the two texts as an array.
Read<ReplyDraft> read_reply_draft(const json::Value& v);
// The editor's draft: an object by key (other keys skipped) or an array of the seven values in
// order, the last three optional.
Read<SignalDraft> read_signal_draft(const json::Value& v);

// ---- Bodies (the main thread; the file dialog's on a worker) ---------------------------------

// Nothing while Show Mode is off; else "{label} is locked because Show Mode is active".
std::expected<void, std::string> check_device_edit(const AppState& state, std::string_view label);
// A 16-bit short UUID (one to four hex digits, an optional leading "+") in the Bluetooth base
// UUID, or a full UUID in any standard text form; else the trimmed text in double quotes followed
// by " is not a characteristic".
std::expected<kiv_shared::Uuid, std::string> parse_characteristic(std::string_view text);
// The signal a draft makes, or the text of its first fault: the hex, the characteristic, the bytes,
// the name, then the expected reply's prefix and characteristic.
std::expected<kiv_core::Signal, std::string> validate_signal_draft(const SignalDraft& draft);

// A signal file's name, bytes as hex text and byte count; the path is never part of it.
struct LoadedSignal {
  std::string name;
  std::string hex;
  std::uint64_t byte_count = 0;
};

// The largest signal file the editor loads. A signal goes out over a link of a few hundred bytes a
// packet; a bigger file is a wrong choice, and is never read into memory whole.
inline constexpr std::uint64_t kLargestSignalFile = 1024 * 1024;

// The signal file as the editor loads it: read whole (a file above `kLargestSignalFile` is refused
// unread), taken raw for a ".bin" extension in any case, else read as hex text.
std::expected<LoadedSignal, std::string> load_signal_file(const std::filesystem::path& file);

// ---- JSON forms ---------------------------------------------------------------------------------

// The `devices` answer: each device with its signals (measured leads read afterwards) and the
// characteristics of its live connection.
void write_device_views(json::Writer& writer, const kiv_bluetooth::DeviceService& service,
                        const std::vector<kiv_bluetooth::DeviceViewData>& views);
void write_scan_view(json::Writer& writer, const kiv_bluetooth::ScanState& scan);
void write_loaded_signal(json::Writer& writer, const LoadedSignal& loaded);

// devices, bluetooth_scan_state, bluetooth_scan, device_add, device_forget, device_connect,
// device_replace, device_disconnect, device_signal_hex, device_signal_save, device_signal_test,
// device_signal_rename, device_signal_move, device_signal_delete, device_signal_load_file.
void add_device_commands(CommandTable& table);

// ---- The device saver ---------------------------------------------------------------------------

// Writes the saved devices and the Bluetooth cache into the open library, from the bus:
//   `DevicesChanged`, or a lag of its subscription (a lost envelope may have been one): devices.json
//   with the signal byte files, then the cache; and an acknowledged `DeviceSignalSent`: the cache
//   alone, at most once every 10 s (the instant is taken even when nothing is written).
// It writes nothing until the device service holds the devices of the library that is open, writes
// nothing for the opening's own announcement, and writes devices.json only when the saved devices
// changed since it was read or last written: a save that runs early or late can never put an empty
// or stale list over the musician's devices. Failed writes are logged; a devices.json that could not
// be written after a change is also published as `ProjectSaveFailed`, and stays unsaved: it is
// written again on the catch-up and at the close until it is on disk.
class DeviceSaver : public kiv_core::DocumentKeeper {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DeviceSaver(std::shared_ptr<AppState> state, Clock clock = {});

  // The events it acts on: its subscription is best made for these, so that nothing else wakes it.
  static kiv_events::EventKinds events() {
    return kiv_events::event_kinds<kiv_events::DevicesChanged, kiv_events::DeviceSignalSent>();
  }

  // One item of the saver's subscription, handled to its end (the writes included).
  void on_event(const kiv_events::Event& event);
  void on_lagged();

  // devices.json and the cache, when there is something of this library's to write.
  void save_devices();
  // The cache alone (for an acknowledged send).
  void save_cache();

  // devices.json while its last write failed, from any thread.
  void save_unsaved() override;
  std::vector<kiv_core::UnsavedDocument> unsaved() override;

  // Reads the subscription until the bus ends or a stop is requested: the listener thread's body.
  void run(kiv_events::Subscription& subscription, std::stop_token stop);

 private:
  std::shared_ptr<AppState> state_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_cache_save_;
  // One write at a time: the saver's thread and the catch-up. Guards what follows.
  std::mutex mutex_;
  // The opening and the edit count last written to devices.json.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> written_;
  // Why devices.json could not be written last time; none while it is on disk.
  std::optional<std::string> failure_;

  // `tell`: publish a failure of devices.json (a change's write, not the catch-up's).
  void save_devices_locked(bool tell);
  void failed(const std::string& error, bool tell);
};

// Starts "kiv-dev-saver" on the subscription. None when the thread could not be started (logged).
std::optional<std::jthread> start_device_saver(std::shared_ptr<AppState> state,
                                               kiv_events::Subscription subscription);

}  // namespace kiv_desktop
