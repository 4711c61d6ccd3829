/*
 * Turns the devices page's commands into calls on the application state's device service, and
 * writes what those calls change into the open library. A changing command reads its arguments,
 * passes the Show Mode check, then calls the service and answers with an id, null or an error
 * text. Nothing in that path touches a file: the DeviceSaver's own thread receives bus events,
 * asks the service for its current devices and cache data, and writes them. Signal drafts are read
 * as JSON first and validated separately, so that the Show Mode refusal can come between the two.
 */
#include "desktop/commands/devices.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <variant>

#include "bluetooth/list.hpp"
#include "desktop/runtime/threads.hpp"
#include "desktop/state.hpp"
#include "project/bluetooth_cache.hpp"
#include "project/devices.hpp"
#include "project/utf8.hpp"
#include "shared/document.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"
#include "shared/whole_file.hpp"

namespace kiv_desktop {

namespace {

namespace fs = std::filesystem;
namespace log = kiv_shared::log;
using kiv_bluetooth::DeviceService;
using kiv_bluetooth::PeripheralId;
using kiv_shared::DeviceId;
using kiv_shared::SignalId;

constexpr std::string_view kTarget = "kiv_desktop::devices";
// read_write_view casts an index into this array straight to a WriteView, so the order here must
// match that enum's values.
constexpr std::array<std::string_view, 2> kWriteViews = {"withoutResponse", "withResponse"};
// However many acknowledged sends a song's cues cause, the cache is rewritten for them at most this
// often.
constexpr auto kCacheSpacing = std::chrono::seconds(10);

// Tests ASCII ranges directly, so the locale has no say. parse_characteristic relies on this
// check: its digit arithmetic is right only for characters accepted here.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The Bluetooth base UUID with a 16-bit value in its place: 0000vvvv-0000-1000-8000-00805f9b34fb.
kiv_shared::Uuid short_uuid(std::uint16_t value) {
  // The dereference needs no test because the literal is a well-formed UUID. Bytes 2 and 3 are the
  // last two of the first group, high byte first: 0xfa02 puts 0xfa in byte 2 and 0x02 in byte 3,
  // giving 0000fa02-0000-1000-8000-00805f9b34fb.
  kiv_shared::Uuid u = *kiv_shared::Uuid::parse("00000000-0000-1000-8000-00805f9b34fb");
  u.bytes[2] = static_cast<std::uint8_t>(value >> 8);
  u.bytes[3] = static_cast<std::uint8_t>(value & 0xFF);
  return u;
}

std::string device_error_text(const kiv_bluetooth::DeviceError& e) {
  return e.text();
}

// Called after a key has been written, so exactly one value must follow in either case: the
// callback has to write one whole JSON value, and an empty optional becomes null.
template <class T>
void optional_value(json::Writer& w, const std::optional<T>& v, auto&& write) {
  if (v) {
    write(*v);
  } else {
    w.null();
  }
}

std::expected<DeviceId, std::string> read_device_id(const Args& args, std::string_view key = "deviceId") {
  return args.required(key, read_id<kiv_shared::DeviceTag>);
}

std::expected<SignalId, std::string> read_signal_id(const Args& args) {
  return args.required("signalId", read_id<kiv_shared::SignalTag>);
}

// Joins the service operations that return no value to the command answers: success is null, a
// device error becomes its text.
Answer answer_unit(std::expected<void, kiv_bluetooth::DeviceError> done) {
  if (!done) return std::unexpected(device_error_text(done.error()));
  return answer_null();
}

Answer answer_id(const kiv_shared::Uuid& id) {
  json::Writer w;
  w.uuid(id);
  return w.take();
}

}  // namespace

// ---- Arguments ----------------------------------------------------------------------------------

Read<kiv_core::WriteView> read_write_view(const json::Value& v) {
  // An unknown name is refused here, so the cast below only sees an index within the two entries
  // of kWriteViews.
  auto index = read_name(v, kWriteViews);
  if (!index) return std::unexpected(index.error());
  return static_cast<kiv_core::WriteView>(*index);
}

Read<ReplyDraft> read_reply_draft(const json::Value& v) {
  ReplyDraft r;
  // The fields are listed in the order of the array form, so reordering them changes what an array
  // means even though the object form, read by key, stays the same.
  auto ok = json::read_record(v, "ReplyView",
                              {json::field("characteristic", r.characteristic, json::read_string),
                               json::field("prefix", r.prefix, json::read_string)},
                              json::TooManyValues::FewerElementsInArray);
  if (!ok) return std::unexpected(ok.error());
  return r;
}

Read<SignalDraft> read_signal_draft(const json::Value& v) {
  SignalDraft d;
  // Only the JSON shape is judged here. Hex, UUIDs and names stay plain text until
  // validate_signal_draft, which lets a caller put the Show Mode check ahead of any complaint
  // about what was typed.
  auto ok = json::read_record(
      v, "SignalDraft",
      {json::optional_field("id", d.id, json::read_id<kiv_shared::SignalTag>),
       json::field("name", d.name, json::read_string),
       json::field("characteristic", d.characteristic, json::read_string),
       json::field("hex", d.hex, json::read_string), json::optional_field("write", d.write, read_write_view),
       json::optional_field("expect", d.expect, read_reply_draft),
       json::optional_field("leadMs", d.lead_ms)},
      json::TooManyValues::FewerElementsInArray);
  if (!ok) return std::unexpected(ok.error());
  return d;
}

// ---- Bodies -------------------------------------------------------------------------------------

std::expected<void, std::string> check_device_edit(const AppState& state, std::string_view label) {
  // The label goes into the refusal the user reads, so it should be a verb phrase such as "rename
  // a Bluetooth signal".
  if (auto allowed = state.engine->lockdown()->check(label); !allowed)
    return std::unexpected(allowed.error().text());
  return {};
}

// Tries the short form first and falls back to a full UUID. Surrounding whitespace is dropped
// before either attempt, and the error quotes the trimmed text.
std::expected<kiv_shared::Uuid, std::string> parse_characteristic(std::string_view text) {
  const auto trimmed = kiv_shared::trim_whitespace(text);
  std::string_view digits = trimmed;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The length limit applies to the trimmed text with its plus sign, while the digit test applies
  // to what follows the sign. A lone "+" has no digits left and therefore goes on to the full UUID
  // parser, as does empty text.
  if (trimmed.size() >= 1 && trimmed.size() <= 4 && !digits.empty() &&
      std::ranges::all_of(digits, is_hex_digit)) {
    std::uint16_t value = 0;
    for (char c : digits) {
      // Setting bit 0x20 folds upper case letters onto lower case, so 'F' and 'f' both give 15.
      // For "fa02" the value grows 0xf, 0xfa, 0xfa0, 0xfa02; at most four digits get here, so no
      // bits are lost from the 16.
      const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      value = static_cast<std::uint16_t>((value << 4) | d);
    }
    return short_uuid(value);
  }
  if (auto full = json::parse_uuid(trimmed)) return *full;
  return std::unexpected("\"" + std::string(trimmed) + "\" is not a characteristic");
}

// Stops at the first fault, so the order of the checks decides which message the editor shows. The
// bytes are parsed first but tested for emptiness only after the characteristic: a draft with no
// payload and a bad characteristic is told about the characteristic.
std::expected<kiv_core::Signal, std::string> validate_signal_draft(const SignalDraft& draft) {
  auto bytes = kiv_core::parse_hex(draft.hex);
  if (!bytes) return std::unexpected(bytes.error().message());
  auto characteristic = parse_characteristic(draft.characteristic);
  if (!characteristic) return std::unexpected(characteristic.error());
  if (bytes->empty())
    return std::unexpected(std::string(signal_draft_error_text(kiv_bluetooth::SignalDraftError::NoPayload)));
  const auto name = kiv_shared::trim_whitespace(draft.name);
  if (name.empty())
    return std::unexpected(std::string(signal_draft_error_text(kiv_bluetooth::SignalDraftError::Unnamed)));

  kiv_core::Signal signal;
  // A draft without an id is a new signal and gets a fresh id here. One with an id keeps it, which
  // is how an edit refers to the signal it came from.
  signal.id = draft.id.value_or(SignalId::generate());
  signal.name = std::string(name);
  signal.characteristic = *characteristic;
  signal.bytes = std::move(*bytes);
  signal.write = draft.write.value_or(kiv_core::WriteView::WithoutResponse);
  signal.lead_ms = draft.lead_ms;
  if (draft.expect) {
    // The reply's prefix is checked before its characteristic. Even when both parse, reply_match
    // can still refuse the pair, and its text is passed on like the other faults.
    auto prefix = kiv_core::parse_hex(draft.expect->prefix);
    if (!prefix) return std::unexpected(prefix.error().message());
    auto on = parse_characteristic(draft.expect->characteristic);
    if (!on) return std::unexpected(on.error());
    auto reply = kiv_bluetooth::reply_match(*on, std::move(*prefix));
    if (!reply) return std::unexpected(reply.error().text());
    // The signal is moved through expecting and assigned back, so whatever is set on it earlier
    // has to be in place before this call.
    signal = kiv_bluetooth::expecting(std::move(signal), std::move(*reply));
  }
  return signal;
}

namespace {

// The device and the editor's draft of a signal save or test: the refusal comes before the
// draft's faults.
std::expected<std::pair<DeviceId, kiv_core::Signal>, std::string> read_drafted_signal(
    const CommandContext& c, std::string_view label) {
  // The order is argument shape, Show Mode check, then draft contents. A call with a missing id or
  // malformed draft object is reported as such even in Show Mode, while bad hex in a well-formed
  // draft is hidden behind the refusal.
  auto device = read_device_id(c.args);
  if (!device) return std::unexpected(device.error());
  auto draft = c.args.required("draft", read_signal_draft);
  if (!draft) return std::unexpected(draft.error());
  if (auto ok = check_device_edit(*c.state, label); !ok) return std::unexpected(ok.error());
  auto signal = validate_signal_draft(*draft);
  if (!signal) return std::unexpected(signal.error());
  return std::pair{*device, std::move(*signal)};
}

}  // namespace

// Produces a draft's raw material and changes no state: the bytes are handed back as hex text, the
// same form in which the editor sends them again to save or test.
std::expected<LoadedSignal, std::string> load_signal_file(const fs::path& file) {
  auto contents = kiv_shared::read_whole_file(file, kLargestSignalFile);
  if (!contents) {
    // The size refusal arrives as EFBIG and gets a message of its own; other read errors use the
    // system's text. The "1 MiB" in the message is written out by hand and must follow
    // kLargestSignalFile if that changes.
    if (contents.error() == EFBIG)
      return std::unexpected(std::string("the file is larger than 1 MiB, too large to be a signal"));
    return std::unexpected(kiv_shared::os_error_text(contents.error()));
  }
  // The extension only when it is text: a name of other bytes can never say "bin".
  std::optional<std::string> extension;
  // extension() includes the dot, so ".bin" is passed on as "bin", and a name ending in a bare dot
  // counts as having no extension.
  if (const auto ext = file.extension().string(); ext.size() > 1 && kiv_project::is_valid_utf8(ext))
    extension = ext.substr(1);
  const kiv_core::Bytes bytes(contents->begin(), contents->end());
  auto read = kiv_core::signal_bytes_from_file(
      bytes, extension ? std::optional<std::string_view>(*extension) : std::nullopt);
  if (!read) return std::unexpected(read.error().message());
  LoadedSignal loaded;
  const auto stem = file.stem().string();
  // The name goes into a JSON answer and so must be valid UTF-8. An empty stem or one of other
  // bytes falls back to "Signal", while the contents are loaded all the same.
  loaded.name = !stem.empty() && kiv_project::is_valid_utf8(stem) ? stem : std::string("Signal");
  loaded.hex = kiv_core::format_hex(*read);
  // Counts the decoded bytes, not the file's size: a text file holding the four characters "fa02"
  // is one signal of 2 bytes.
  loaded.byte_count = read->size();
  return loaded;
}

// ---- JSON forms ---------------------------------------------------------------------------------

void write_device_views(json::Writer& w, const DeviceService& service,
                        const std::vector<kiv_bluetooth::DeviceViewData>& views) {
  w.begin_array();
  for (const auto& view : views) {
    w.begin_object();
    w.key("id").id(view.device.id);
    w.key("name").string(view.device.name);
    w.key("link").string(kiv_bluetooth::link_view_key(view.link));
    w.key("error").optional(view.error);
    w.key("lastSent").optional(view.last_sent);
    w.key("signals").begin_array();
    for (const auto& s : view.device.signals.signals) {
      w.begin_object();
      w.key("id").id(s.id);
      w.key("name").string(s.name);
      w.key("byteCount").unsigned_integer(s.bytes.size());
      w.key("characteristic").uuid(s.characteristic);
      w.key("write").string(kiv_core::write_view_key(s.write));
      w.key("expect");
      // The key is already written, so a signal that expects no reply still needs its null here.
      optional_value(w, s.expect, [&](const kiv_core::ReplyMatch& r) {
        w.begin_object();
        w.key("characteristic").uuid(r.characteristic);
        w.key("prefix").string(kiv_core::format_hex(r.prefix));
        w.end_object();
      });
      w.key("leadMs").optional(s.lead_ms);
      // Read with the service lock released, under the lead estimator's own.
      w.key("measuredLeadMs");
      // The cast drops any fraction of a millisecond, so a lead of 12.9 ms would be written as 12.
      optional_value(w, service.measured_lead(s.id), [&](kiv_bluetooth::Delay d) {
        w.unsigned_integer(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      });
      w.end_object();
    }
    w.end_array();
    w.key("characteristics").begin_array();
    for (const auto& c : view.characteristics) {
      w.begin_object();
      w.key("uuid").uuid(c.uuid);
      w.key("service").uuid(c.service);
      w.key("canWrite").boolean(c.can_write);
      w.key("canWriteWithoutResponse").boolean(c.can_write_without_response);
      w.key("canNotify").boolean(c.can_notify);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

void write_scan_view(json::Writer& w, const kiv_bluetooth::ScanState& scan) {
  w.begin_object();
  w.key("scanning").boolean(scan.scanning);
  w.key("heard").begin_array();
  for (const auto& e : scan.heard) {
    w.begin_object();
    w.key("peripheral").string(e.peripheral.text);
    w.key("name").optional(e.name);
    w.key("rssi").optional(e.rssi);
    w.key("deviceId").optional(e.device);
    w.end_object();
  }
  w.end_array();
  w.key("error").optional(scan.error);
  w.end_object();
}

void write_loaded_signal(json::Writer& w, const LoadedSignal& loaded) {
  w.begin_object();
  w.key("name").string(loaded.name);
  w.key("hex").string(loaded.hex);
  w.key("byteCount").unsigned_integer(loaded.byte_count);
  w.end_object();
}

// ---- The command table --------------------------------------------------------------------------

namespace {

// The run of a changing command on the devices: its Show Mode label, then the service operation.
template <class Body>
auto device_edit(std::string_view label, Body body) {
  return [label, body](const CommandContext& c) -> Answer { return body(c, label); };
}

}  // namespace

// Appends one entry per command, with the argument names listed in braces matching the keys its
// body reads. Changing commands read their arguments before the Show Mode check and call the
// service last, so a refused or malformed call leaves the devices untouched. Keep that order when
// adding one.
void add_device_commands(CommandTable& table) {
  table.push_back({"devices", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     const auto& service = *c.state->devices;
                     const auto views = service.device_views();
                     json::Writer w;
                     write_device_views(w, service, views);
                     return w.take();
                   }});
  table.push_back({"bluetooth_scan_state", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
         return answer_json(c.state->devices->scan_state(), write_scan_view);
       }});
  table.push_back({"bluetooth_scan", CommandMode::Sync, true, {}, device_edit("scan for Bluetooth devices",
                              [](const CommandContext& c, std::string_view label) -> Answer {
                                if (auto ok = check_device_edit(*c.state, label); !ok)
                                  return std::unexpected(ok.error());
                                // The answer is null whatever comes of the scan. What has been
                                // heard, and any scan error, are read through
                                // bluetooth_scan_state.
                                c.state->devices->scan();
                                return answer_null();
                              })});
  table.push_back({"device_add", CommandMode::Sync, true, {"peripheral"}, device_edit("add a Bluetooth device",
                              [](const CommandContext& c, std::string_view label) -> Answer {
                                auto peripheral = c.args.required("peripheral", read_text);
                                if (!peripheral) return std::unexpected(peripheral.error());
                                if (auto ok = check_device_edit(*c.state, label); !ok)
                                  return std::unexpected(ok.error());
                                auto id = c.state->devices->add_device(PeripheralId{std::move(*peripheral)});
                                if (!id) return std::unexpected(device_error_text(id.error()));
                                return answer_id(id->uuid);
                              })});
  // The three commands on one device that answer nothing.
  const auto on_device = [](std::expected<void, kiv_bluetooth::DeviceError> (DeviceService::*operation)(const DeviceId&)) {
    return [operation](const CommandContext& c, std::string_view label) -> Answer {
      auto device = read_device_id(c.args);
      if (!device) return std::unexpected(device.error());
      if (auto ok = check_device_edit(*c.state, label); !ok) return std::unexpected(ok.error());
      return answer_unit(((*c.state->devices).*operation)(*device));
    };
  };
  table.push_back({"device_forget", CommandMode::Sync, true, {"deviceId"},
                   device_edit("remove a Bluetooth device", on_device(&DeviceService::forget))});
  table.push_back({"device_connect", CommandMode::Sync, true, {"deviceId"},
                   device_edit("connect a Bluetooth device", on_device(&DeviceService::connect))});
  table.push_back({"device_disconnect", CommandMode::Sync, true, {"deviceId"},
                   device_edit("disconnect a Bluetooth device", on_device(&DeviceService::disconnect))});
  table.push_back({"device_replace", CommandMode::Sync, true, {"deviceId", "peripheral"}, device_edit("replace a Bluetooth device",
                              [](const CommandContext& c, std::string_view label) -> Answer {
                                auto device = read_device_id(c.args);
                                if (!device) return std::unexpected(device.error());
                                auto peripheral = c.args.required("peripheral", read_text);
                                if (!peripheral) return std::unexpected(peripheral.error());
                                if (auto ok = check_device_edit(*c.state, label); !ok)
                                  return std::unexpected(ok.error());
                                return answer_unit(c.state->devices->replace_device(
                                    *device, PeripheralId{std::move(*peripheral)}));
                              })});
  table.push_back({"device_signal_hex",
                   CommandMode::Sync,
                   true,
                   {"deviceId", "signalId"},
                   [](const CommandContext& c) -> Answer {
                     // This only reads, so it has no Show Mode check.
                     auto device = read_device_id(c.args);
                     if (!device) return std::unexpected(device.error());
                     auto signal = read_signal_id(c.args);
                     if (!signal) return std::unexpected(signal.error());
                     for (const auto& d : c.state->devices->devices()) {
                       if (d.id != *device) continue;
                       // The pointer leads into the list being looped over, so its bytes are
                       // formatted before the loop is left. A known device without this signal
                       // breaks out, and an unknown device runs the loop to its end; both answer
                       // null rather than an error.
                       const auto* found = kiv_bluetooth::find_signal(d.signals, *signal);
                       if (!found) break;
                       json::Writer w;
                       w.string(kiv_core::format_hex(found->bytes));
                       return w.take();
                     }
                     return answer_null();
                   }});
  // The editor's draft, saved or sent as a test; the refusal comes before the draft's faults.
  table.push_back({"device_signal_save", CommandMode::Sync, true, {"deviceId", "draft"}, device_edit("edit a Bluetooth signal",
                              [](const CommandContext& c, std::string_view label) -> Answer {
                                auto read = read_drafted_signal(c, label);
                                if (!read) return std::unexpected(read.error());
                                // Binds by reference so that the signal can be moved out of the
                                // result instead of copied.
                                auto& [device, signal] = *read;
                                auto id = c.state->devices->save_signal(device, std::move(signal));
                                if (!id) return std::unexpected(device_error_text(id.error()));
                                return answer_id(id->uuid);
                              })});
  table.push_back({"device_signal_test", CommandMode::Sync, true, {"deviceId", "draft"}, device_edit("test a Bluetooth signal",
                              [](const CommandContext& c, std::string_view label) -> Answer {
                                auto read = read_drafted_signal(c, label);
                                if (!read) return std::unexpected(read.error());
                                auto& [device, signal] = *read;
                                // The id is copied before the signal is moved away. It may have
                                // been generated during validation, so the answer is how the
                                // caller learns under which id the test was handed over; it does
                                // not say whether the test succeeded.
                                const auto id = signal.id;
                                c.state->devices->test_signal(device, std::move(signal));
                                return answer_id(id.uuid);
                              })});
  table.push_back({"device_signal_rename", CommandMode::Sync, true, {"deviceId", "signalId", "name"}, device_edit("rename a Bluetooth signal",
                              [](const CommandContext& c, std::string_view label) -> Answer {
                                auto device = read_device_id(c.args);
                                if (!device) return std::unexpected(device.error());
                                auto signal = read_signal_id(c.args);
                                if (!signal) return std::unexpected(signal.error());
                                auto name = c.args.required("name", read_text);
                                if (!name) return std::unexpected(name.error());
                                if (auto ok = check_device_edit(*c.state, label); !ok)
                                  return std::unexpected(ok.error());
                                return answer_unit(c.state->devices->rename_signal(*device, *signal, *name));
                              })});
  table.push_back({"device_signal_move", CommandMode::Sync, true, {"deviceId", "signalId", "index"}, device_edit("reorder Bluetooth signals",
                              [](const CommandContext& c, std::string_view label) -> Answer {
                                auto device = read_device_id(c.args);
                                if (!device) return std::unexpected(device.error());
                                auto signal = read_signal_id(c.args);
                                if (!signal) return std::unexpected(signal.error());
                                // Only the form of the number is checked here. Whether the
                                // position fits the device's list is left to move_signal, whose
                                // error becomes the answer.
                                auto index = c.args.required("index", read_whole<std::uint64_t>);
                                if (!index) return std::unexpected(index.error());
                                if (auto ok = check_device_edit(*c.state, label); !ok)
                                  return std::unexpected(ok.error());
                                return answer_unit(c.state->devices->move_signal(*device, *signal, *index));
                              })});
  table.push_back({"device_signal_delete", CommandMode::Sync, true, {"deviceId", "signalId"}, device_edit("delete a Bluetooth signal",
                              [](const CommandContext& c, std::string_view label) -> Answer {
                                auto device = read_device_id(c.args);
                                if (!device) return std::unexpected(device.error());
                                auto signal = read_signal_id(c.args);
                                if (!signal) return std::unexpected(signal.error());
                                if (auto ok = check_device_edit(*c.state, label); !ok)
                                  return std::unexpected(ok.error());
                                return answer_unit(c.state->devices->delete_signal(*device, *signal));
                              })});
  // The dialog and the file read can take as long as the user likes, so this entry is Async,
  // unlike the others.
  table.push_back({"device_signal_load_file", CommandMode::Async, true, {}, [](const CommandContext& c) -> Answer {
         // Loading changes nothing: no Show Mode check. No lock is held while the dialog
         // is open.
         auto dialogs = c.state->dialogs();
         // Having no dialogs to show and closing the dialog without a choice both answer null,
         // which the caller can tell apart from a file that failed to load.
         if (!dialogs) return answer_null();
         shell::OpenFileDialog dialog;
         dialog.title = "Load a signal";
         dialog.filters = {shell::FileFilter{"Signal", {"*.hex", "*.txt", "*.bin"}}};
         const auto chosen = dialogs->open(dialog);
         if (chosen.empty() || chosen.front().empty()) return answer_null();
         auto loaded = load_signal_file(chosen.front());
         if (!loaded) return std::unexpected(loaded.error());
         return answer_json(*loaded, write_loaded_signal);
       }});
}

// ---- The device saver ---------------------------------------------------------------------------

namespace {

// Empty while no library is open, in which case the saver has nowhere to write and its callers
// return early.
std::optional<kiv_project::ProjectPaths> library_location(const AppState& state) {
  auto root = state.library();
  if (!root) return std::nullopt;
  return kiv_project::ProjectPaths(std::move(*root));
}

// Whether anything stands at the path (a link that points nowhere counts).
bool something_at(const fs::path& path) {
  // symlink_status looks at the link itself instead of following it, and the error_code overload
  // keeps a failed lookup from throwing.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Both callers hold the saver's mutex_ and have checked that the service holds loaded devices.
// Failures are logged and go no further: unlike those of devices.json they are not kept as
// unsaved, so the next save simply tries again.
void save_bluetooth_cache(AppState& state, const kiv_project::ProjectPaths& paths) {
  kiv_project::BluetoothCache cache;
  for (auto& [device, peripheral] : state.devices->known_peripherals())
    cache.peripherals.emplace(device, peripheral.text);
  cache.leads = state.devices->cache_leads();
  // An empty cache does not create a file, but it does replace an existing one. Otherwise
  // peripherals of devices since removed would stay on disk.
  if (cache.peripherals.empty() && cache.leads.empty() && !something_at(paths.bluetooth_cache())) return;
  // Saved always, but a file that already holds exactly this is not written again: the many
  // announcements of links coming and going cost no writes.
  const auto on_disk = kiv_shared::read_whole_file(paths.bluetooth_cache());
  // Compares the whole text, so this depends on the document being written the same way each time
  // for the same cache. A file that is missing or cannot be read fails the test and goes on to be
  // written.
  if (on_disk && *on_disk == kiv_project::write_bluetooth_cache_document(cache)) return;
  // The one place the cache is replaced: a cache that could not be read at the opening (and counted
  // as empty) is kept aside first, and stays in place when it cannot be.
  if (auto kept = state.bluetooth_cache_guard.before_replacing(paths.bluetooth_cache()); !kept) {
    log::warn(kTarget, "the Bluetooth cache could not be saved", {{"error", kept.error()}});
    return;
  }
  if (auto written = kiv_project::write_bluetooth_cache(paths, cache); !written)
    log::warn(kTarget, "the Bluetooth cache could not be saved", {{"error", written.error().text()}});
}

}  // namespace

// An empty clock is replaced by the steady clock, so clock_ can be called without a test. Passing
// one lets a caller control the cache spacing.
DeviceSaver::DeviceSaver(std::shared_ptr<AppState> state, Clock clock)
    : state_(std::move(state)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void DeviceSaver::on_event(const kiv_events::Event& event) {
  if (std::holds_alternative<kiv_events::DevicesChanged>(event)) {
    save_devices();
    return;
  }
  const auto* sent = std::get_if<kiv_events::DeviceSignalSent>(&event);
  // A send without acknowledgement leads to no write.
  if (!sent || !sent->acknowledged) return;
  const auto now = clock_();
  // With saves spaced 10 s apart, a send at 0 s saves, one at 4 s is skipped and one at 10 s saves
  // again, since the comparison is strict. A skipped send sets no timer: its data waits for the
  // next save, be it from a later send or a device change, which does not look at the spacing.
  if (last_cache_save_ && now - *last_cache_save_ < kCacheSpacing) return;
  // Taken even when nothing is written: the spacing starts with the send.
  last_cache_save_ = now;
  save_cache();
}

void DeviceSaver::on_lagged() {
  save_devices();
}

void DeviceSaver::save_devices() {
  std::lock_guard lock(mutex_);
  save_devices_locked(true);
}

void DeviceSaver::save_unsaved() {
  std::lock_guard lock(mutex_);
  // Does nothing unless the last attempt failed, so it is cheap to call at any time. It passes
  // false because the failure was already published when the change was first saved.
  if (failure_) save_devices_locked(false);
}

std::vector<kiv_core::UnsavedDocument> DeviceSaver::unsaved() {
  std::lock_guard lock(mutex_);
  // The lock matters because another thread may ask while the saver is replacing the failure text;
  // the answer waits for a write in progress and then reflects its outcome.
  if (!failure_) return {};
  return {kiv_core::unsaved_document("the Bluetooth devices", *failure_)};
}

// Called with mutex_ held, and the event is published under it. The newest error replaces an
// earlier one, and the failure is recorded even when it is not told.
void DeviceSaver::failed(const std::string& error, bool tell) {
  if (tell) {
    log::warn(kTarget, "the Bluetooth devices could not be saved", {{"error", error}});
    state_->engine->events().publish(kiv_events::ProjectSaveFailed{error});
  }
  failure_ = error;
}

// The caller must hold mutex_, which covers the file writes as well as written_ and failure_, so
// two saves cannot overlap or finish out of order.
void DeviceSaver::save_devices_locked(bool tell) {
  const auto paths = library_location(*state_);
  if (!paths) return;
  auto saved = state_->devices->devices_to_save();
  // Before the opening installed this library's devices the service holds none of them: writing
  // then would put an empty or stale list over the musician's devices, and an empty cache over
  // theirs.
  if (!saved.loaded) return;
  // devices.json only once an edit came since the opening (the opening itself changed nothing on
  // disk), and only when that edit is not written yet. The cache below is saved always: lead
  // samples taken since the opening are in it even when no device was edited.
  const std::pair mark{saved.load, saved.edits};
  if (saved.edits == 0 || written_ == mark) {
    // Nothing to write to devices.json.
  } else if (!saved.devices.empty() || something_at(paths->devices_file())) {
    const auto unread = state_->unread_signals.get();
    // The guard must agree before the file is replaced; if it does not, nothing is written. On
    // either failure written_ keeps its old value, so the next announcement tries again even
    // without a new edit.
    auto kept = state_->devices_file_guard.before_replacing(paths->devices_file());
    if (!kept) {
      failed(kept.error(), tell);
    } else if (auto written = kiv_project::write_devices(paths->root(), saved.devices, unread); !written) {
      failed(written.error().text(), tell);
    } else {
      // Logged before the reset below, because failure_ is what tells a recovery from an ordinary
      // save.
      if (failure_)
        log::info(kTarget, "a change that could not be saved is on disk now",
                  {{"document", "the Bluetooth devices"}});
      failure_.reset();
      written_ = mark;
    }
  } else {
    // No devices and no file already agree, so this counts as saved without creating an empty
    // devices.json.
    failure_.reset();
    written_ = mark;
  }
  // Reached from every branch above, so a failed devices.json does not hold back the cache.
  save_bluetooth_cache(*state_, *paths);
}

void DeviceSaver::save_cache() {
  std::lock_guard lock(mutex_);
  const auto paths = library_location(*state_);
  // Applies the same loaded condition as the device save; the device list fetched with it is not
  // used here.
  if (!paths || !state_->devices->devices_to_save().loaded) return;
  save_bluetooth_cache(*state_, *paths);
}

void DeviceSaver::run(kiv_events::Subscription& subscription, std::stop_token stop) {
  for (;;) {
    // Waits for the next item or a stop. An error other than a lag ends the loop, and with it the
    // thread.
    auto next = subscription.recv(stop);
    try {
      if (next) {
        on_event(next->event);
      } else if (std::holds_alternative<kiv_events::Lagged>(next.error())) {
        on_lagged();
      } else {
        return;
      }
    } catch (const std::exception& e) {
      // One failed save never ends the saver: the next change writes everything again.
      log::error(kTarget, "the Bluetooth devices could not be saved", {{"error", e.what()}});
    }
  }
}

std::optional<std::jthread> start_device_saver(std::shared_ptr<AppState> state,
                                               kiv_events::Subscription subscription) {
  // Held by shared pointer so that the thread's callable can be copied while there is still one
  // subscription, which lives as long as the callable does.
  auto sub = std::make_shared<kiv_events::Subscription>(std::move(subscription));
  auto saver = std::make_shared<DeviceSaver>(state);
  // Registered before the thread starts, so a failure from its very first save can already be
  // found among the unsaved documents.
  state->unsaved->add(saver);
  auto started =
      start_thread("kiv-dev-saver", [saver, sub](std::stop_token stop) { saver->run(*sub, stop); });
  if (!started) {
    log::warn("kiv_desktop", "the Bluetooth devices will not be saved", {{"error", started.error()}});
    return std::nullopt;
  }
  // The caller must keep the returned thread for as long as changes should be saved: destroying a
  // std::jthread requests a stop and waits for the thread to finish, including a write in
  // progress.
  return std::move(*started);
}

}  // namespace kiv_desktop
